// Mail kept outside the store. With BOXMEND_KEEP=<host directory> every message a run takes
// out of a mailbox is appended, byte for byte as it stood, to a kept mailbox in a tree of the
// run's own below that directory, which mirrors the store:
//   KEEP/<run start, UTC>/<drive letter>/<the mailbox's DOS path>
//   e.g. KEEP/20261225T225522Z/C/MAVO/POP/JOHN.FLD
// Appending a kept file to its mailbox gives back a valid mailbox. The run's tree is made at
// its first kept byte, mode 0700, with an empty restore log (kept_tree.h) that marks it as a
// kept run of ours; each kept file is mode 0600 and, where the run may give it, has the
// mailbox's owner and group. Every directory is reached from the keep directory as it was
// opened at the start, one component at a time, never through a symbolic link.
//
// A kept file that cannot be written throws KeepFailure, which says why in words: the caller
// leaves its mailbox as it was and the run goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::filesys {

class DosFile;

// Why kept mail could not be written or read, in words for the report ("no space left on the
// keep disk"), with the host call that failed and its host path for the debug line.
struct KeepFailure {
  std::string reason;
  std::string host_call;
  std::string host_path;
};

// A keep variable that cannot be used as it is set. The run refuses to start with one.
struct KeepSettingProblem {
  enum class Kind {
    kMissing,          // BOXMEND_KEEP names nothing that exists
    kNotDirectory,     // BOXMEND_KEEP names something that is not a directory
    kLink,             // BOXMEND_KEEP is a symbolic link
    kUnusable,         // BOXMEND_KEEP cannot be opened (reason says why)
    kBadDays,          // BOXMEND_KEEP_DAYS is not a whole number of days
    kDaysWithoutKeep,  // BOXMEND_KEEP_DAYS is set, BOXMEND_KEEP is not
  } kind;
  std::string name;    // the variable's name
  std::string value;   // its value as set
  std::string reason;  // kUnusable: why, in words
};

// The days a kept run is kept when BOXMEND_KEEP_DAYS is not set.
inline constexpr std::int64_t kDefaultKeepDays = 7;

// Reads BOXMEND_KEEP and BOXMEND_KEEP_DAYS anew, opens the keep directory, and takes now as
// the run's start, which names the run's tree. An empty BOXMEND_KEEP keeps nothing, as an
// unset one; an empty BOXMEND_KEEP_DAYS is the default.
void ReloadKeepSettings();
// Every problem of the keep variables, BOXMEND_KEEP's first; empty when they can be used.
std::vector<KeepSettingProblem> KeepSettingProblems();
// True when the run keeps what it takes out: BOXMEND_KEEP names a usable directory.
bool KeepActive();
// The keep directory as set and with its links resolved; empty without keeping.
const std::string& KeepDirectorySetting();
const std::string& KeepDirectory();
// The days a kept run is kept (0: for ever).
std::int64_t KeepDays();
// The run's start in seconds since the epoch, and the name its tree gets ("20261225T225522Z").
std::int64_t KeepRunStart();
std::string KeptRunNameOf(std::int64_t seconds_since_epoch);
// The start that a kept run's name gives, in seconds since the epoch; nullopt for a name that
// is not one of a kept run ("20261225T225522Z", or with "-2" and so on after it when two runs
// started in the same second).
std::optional<std::int64_t> KeptRunStartOf(std::string_view name);

// The separator line that bytes which are no message get in a kept file, so that it stays a
// mailbox: a "From " line dated the run's start (UTC), with an LF.
std::string KeptStraySeparator();

// The first of the DOS directories (mailbox directories) that holds the keep directory, or
// is it, with the links of both resolved; nullopt when none does.
std::optional<std::string> KeepDirectoryInside(const std::vector<std::string>& dos_directories);

// The place in a kept run's tree of a mailbox's DOS path, as the program spells it: its drive
// letter and its directories and name joined with '/' ("C:\MAVO\POP\JOHN.FLD" and, with the
// current directory C:\MAVO\, "POP\JOHN.FLD" both give "C/MAVO/POP/JOHN.FLD"). "." and ".."
// are taken as DOS takes them, never above the drive's root. nullopt for a path that names no
// file (empty, a drive or directory, a network path) or without a drive where the current
// directory gives none.
std::optional<std::string> KeptPathOf(std::string_view dos_path, std::string_view current_directory);
// The DOS path of a place in a kept run's tree: "C/MAVO/POP/JOHN.FLD" gives
// "C:\MAVO\POP\JOHN.FLD".
std::string DosPathOfKept(std::string_view kept_path);

// The kept file of one mailbox in this run's tree. Nothing is made until the first bytes are
// appended; the file then is made, with every directory it needs, each on the disk at once.
// A kept file already there (an earlier rewrite of the mailbox in this run) is appended to.
class KeptFile {
 public:
  // mailbox_dos_path: the mailbox, as the program spells it. source: the busy file the bytes
  // come from, which gives a new kept file its owner and group; it stays open while bytes
  // are appended.
  KeptFile(std::string_view mailbox_dos_path, const DosFile& source);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Appends count bytes of the source from offset from, exactly as they are in the file.
  // Throws KeepFailure; a source that ends short throws DosFailure (it must not shrink).
  void AppendFrom(std::uint64_t from, std::uint64_t count);
  // Appends bytes that are not the source's (a separator line made for bytes that had none).
  void Append(std::string_view bytes);
  // Starts the writing of what was appended, without waiting for it, so that a flush of
  // another file made meanwhile takes it along; a failure shows at Sync.
  void StartSync();
  // Puts the file on the disk. Throws KeepFailure.
  void Sync();
  // Gives back what this object appended: the file is cut back to its length before the
  // first byte (a file this object made is erased) and that is put on the disk. False when
  // that failed; the file then still holds mail that its mailbox holds too.
  bool CutBack() noexcept;

  // True once the file is open; what this object appended so far; where that starts.
  bool made() const { return fd_ >= 0; }
  std::uint64_t appended() const { return length_ - start_; }
  std::uint64_t start() const { return start_; }
  // The kept file's host path ("" until it is made), and the name of the run's tree.
  const std::string& host_path() const { return host_path_; }

 private:
  void Make();
  void Written(std::uint64_t count);

  std::string kept_path_;  // below the run's tree; empty when the mailbox path names no file
  const DosFile& source_;
  std::string host_path_;
  int fd_ = -1;
  int dir_fd_ = -1;       // the directory that holds the file
  bool created_ = false;  // this object made the file
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t unsent_ = 0;  // bytes written since their writing to the disk was started
};

// For kept_tree.cpp: the descriptor of the keep directory as it was opened at the start (-1
// without keeping), and of this run's tree, made when asked first, by whichever thread asks
// (throws KeepFailure).
int KeepDirectoryFd();
int KeptRunFd();
// For kept_tree.cpp: a host errno value in words for the report.
std::string KeepReasonOf(int host_errno);
// The name of the restore log in a kept run's tree; its presence marks the tree as ours.
inline constexpr const char* kRestoreLogName = "restore.log";

}  // namespace boxmend::filesys
