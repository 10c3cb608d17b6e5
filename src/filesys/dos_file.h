// An open file: raw byte access by position, as DOS handles give it. Failures throw
// DosFailure (the internal-error handler reports them). Writes are buffered inside the
// object and reach the file at the latest at Flush, Sync, Close or a read or seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/file_lease.h"
#include "filesys/file_stamp.h"

namespace boxmend::filesys {

class DosFile {
 public:
  // kAppend: read and write, every write made at the end of the file as it is at that moment
  // (O_APPEND), so that nothing another writer appended meanwhile is written over. A write of
  // zero bytes still cuts the file at the position.
  enum class Access { kRead, kReadWrite, kAppend };

  // Opens an existing regular file. Write access to a read-only file, or to a file with
  // more than one hard link, is refused (5); so is any access through a symbolic link (in the
  // file's place or on the way to it) whose target lies outside the drive that holds the
  // link: the name is opened beneath the drive's root (resolve_beneath.h). FIFOs, sockets and
  // devices are refused without waiting. A file that another program holds under a lease of
  // its own (a file server's) is refused as a sharing violation (32, kRefusedOpenElsewhere);
  // the holder is told, and a later open may find it free.
  static DosFile Open(std::string_view dos_path, Access access);
  // Creates the file, or truncates an existing one (refused for a read-only file, for a file
  // with more than one hard link, and for a symbolic link, which is never followed), for
  // reading and writing. A new
  // file gets the name exactly as the program spells it; an existing one (any case) is reused.
  static DosFile Create(std::string_view dos_path);
  // Create for a copy beside a mailbox (NAME.BAK, NAME.WRK): a new file's host name follows
  // the mailbox's host spelling as KeptSpelling says ("alice.bsy" gives "alice.bak").
  static DosFile CreateBeside(std::string_view dos_path, std::string_view mailbox_path);

  // Open kAppend, and a new file made (exclusively, spelled as the program spells it) when
  // there is none: as the mail server opens a mailbox to deliver into it. A file that another
  // writer makes in between is opened, never emptied.
  static DosFile OpenOrMakeForAppend(std::string_view dos_path);

  DosFile(DosFile&& other) noexcept;
  DosFile& operator=(DosFile&& other) noexcept;
  DosFile(const DosFile&) = delete;
  DosFile& operator=(const DosFile&) = delete;
  ~DosFile();  // closes; buffered bytes are written on a best-effort basis

  // Reads up to count bytes at the position and advances it; fewer (0 at the end) near the end.
  std::size_t Read(char* buffer, std::size_t count);
  // The same at position at, leaving the position as it is.
  std::size_t ReadAt(std::uint64_t at, char* buffer, std::size_t count);
  // Writes all bytes at the position and advances it. No bytes at all set the file's length
  // to the position, cutting off what lies after it (as a DOS write of zero bytes does).
  void Write(std::string_view bytes);
  std::uint64_t Position() const { return position_; }
  // Any position, also past the end (a later write there extends the file).
  void Seek(std::uint64_t position);
  // The file's length. Until the file is read, written or sought, that is the length its
  // open (Open) or the last Length found: nothing of the program's has happened to the file
  // since, and a change by another program in that moment cannot be told from one made
  // right after it.
  std::uint64_t Length();
  // Back to the start, for the file to be read again from there, its length asked anew.
  void Rewind();
  void Flush();
  // Writes the buffer and flushes the file and its directory to the disk.
  void Sync();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return dos_path_; }
  // The stamp of the file that Open opened, as the open found it, before anything was read
  // (nullopt for a file made by Create).
  const std::optional<FileStamp>& OpenedStamp() const { return opened_; }

  // The write lease through this handle (file_lease.h): taken before the file is changed,
  // appended to or replaced. Where the file system gives none, the run says so once
  // ("* Warning: file leases are not available on drive C:; ...", base::PrintLineOnce: the
  // first in the report's order) and the change goes on
  // without it. The lease is held until the change is complete and flushed. While it is
  // held, Read and Write check it every so often (kLeaseCheckEvery) and throw LeaseBroken
  // once another program has opened the file; so does every later Read and Write, until
  // EndLeaseWatch, which lets the way back (the undo) read and write as it must. The lease
  // stays until ReleaseLease or Close, so an opener waits until the change is given up.
  // After it, Length() asks the host again: a writer may have appended and let go of the
  // file between the open and the lease.
  LeaseTake TakeLease();
  bool Leased() const { return leased_; }
  // kGone when no lease was taken.
  LeaseState Lease() const;
  // True when the lease is held and no open of the file has begun since: asked right before
  // a step that cannot be undone.
  bool LeaseSole() const;
  void EndLeaseWatch() { lease_watched_ = false; }
  void ReleaseLease();
  // For a file erased under its lease that a program reached after all (its open had found
  // the name just before it went): lets the lease go, so that the program goes on, and waits
  // until it has closed the file again (the lease can be taken once more), kLateWriterWait at
  // the most. What it wrote can then be read here. True when it closed it in time.
  bool AwaitOthersClosed();

 private:
  // A kept file copies the busy file's bytes and takes its owner through the descriptor.
  friend class KeptFile;
  friend int HostDescriptorOf(const DosFile& file);

  DosFile(int fd, std::string dos_path, bool writable);
  // Throws LeaseBroken when the lease is watched and found broken (checked when due).
  void CheckLease();
  // count bytes reached the file: every few mebibytes their writing to the disk is started.
  void NoteWritten(std::size_t count);
  int fd_ = -1;
  bool writable_ = false;
  std::string dos_path_;
  std::string host_dir_;
  std::string host_path_;  // the file's host path, as it was opened
  std::uint64_t position_ = 0;
  std::string pending_;           // bytes written but not yet at the file
  std::uint64_t pending_at_ = 0;  // file position of pending_[0]
  std::uint64_t unsent_ = 0;      // bytes written since their writing to the disk was started
  std::optional<FileStamp> opened_;  // the file as Open found it
  // The length last found, while nothing was read, written or sought since.
  std::optional<std::uint64_t> known_length_;
  bool appending_ = false;     // opened kAppend
  bool leased_ = false;        // TakeLease took a lease, not let go since
  bool lease_watched_ = false;         // Read and Write check it
  bool lease_broken_ = false;          // a check found it broken
  std::int64_t lease_checked_ns_ = 0;  // when it was last checked (monotonic)
};

// How long AwaitOthersClosed waits: a delivery takes a moment, not this long.
inline constexpr int kLateWriterWaitMs = 10'000;

// How often Read and Write of a leased file check the lease: far within any break time the
// kernel gives an opener, and too seldom to cost anything against the reads themselves.
inline constexpr std::int64_t kLeaseCheckEvery = 50'000'000;  // nanoseconds

// For the layer's own units (the traits of a file replaced while it is held open): the host
// descriptor of an open file, -1 when it is closed.
int HostDescriptorOf(const DosFile& file);

// A write past the host's file-size limit (ulimit -f) fails as a full disk does, instead of
// ending the program by a signal in the middle of a copy.
void LetWritesFailAtSizeLimit();

}  // namespace boxmend::filesys
