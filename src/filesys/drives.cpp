/*
 * Keeps a table of 26 drive slots filled from environment variables and answers every question
 * about roots, the current DOS directory and disk space from it. Table() fills it on first use
 * through ReloadDrives, which also opens one descriptor per mapped root. The working directory is
 * matched against the roots to find the current drive, and that result in turn resolves drive
 * number 0 in the space queries. Pointers handed out by RootHolding and DriveRootOf lead into this
 * table, so a reload ends their use. The descriptors for measuring free space live outside the
 * table and survive a reload.
 */
#include "filesys/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text_helpers.h"
#include "filesys/host_calls.h"
#include "filesys/host_paths.h"

extern char** environ;

namespace boxmend::filesys {
namespace {

// The drive variables, read once: they do not change during a run. While a run holds it,
// the working directory too.
struct DriveTable {
  bool loaded = false;
  std::array<std::optional<std::string>, 26> roots;
  std::array<DriveRootDir, 26> root_dirs;
  // These point into root_dirs of the one static table, so a copied DriveTable would still point
  // at the original's entries.
  std::vector<const DriveRootDir*> mapped;  // the root_dirs of the mapped drives
  std::optional<std::string> held_working_directory;
};

DriveTable drive_table;

// Descriptors to measure free space through, by drive letter; -1 for none.
std::array<int, 26> free_space_descriptors = [] {
  std::array<int, 26> none;
  // A zero-filled array would name descriptor 0, which is a valid one, for every drive.
  none.fill(-1);
  return none;
}();

const DriveTable& Table() {
  if (!drive_table.loaded) ReloadDrives();
  return drive_table;
}

// The size check keeps a lone "/": "/srv/c//" becomes "/srv/c", while "///" becomes "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string NormalisedRoot(const std::string& value) {
  char resolved[PATH_MAX];
  // A root that does not exist stays as it is written: nothing will be found on that drive.
  return WithoutTrailingSlashes(Host().real_path(value.c_str(), resolved) != nullptr ? resolved
                                                                                     : value);
}

void CloseRootDirs() {
  for (DriveRootDir& root : drive_table.root_dirs) {
    if (root.fd >= 0) Host().close(root.fd);
    // Resetting the entry sets fd back to -1, so a second call cannot close a descriptor number
    // that has since been reused.
    root = DriveRootDir{};
  }
}

// Turns a DOS drive number into its letter: 0 asks where the working directory lies, 3 gives 'A' +
// 2, which is C. A letter that comes back for 1 to 26 need not be mapped, so callers still check
// for a root.
std::optional<char> LetterOfDrive(int drive) {
  if (drive == 0) {
    std::optional<CurrentPlace> place = CurrentPlaceOf();
    if (!place) return std::nullopt;
    return place->drive;
  }
  if (drive < 1 || drive > 26) return std::nullopt;
  return static_cast<char>('A' + drive - 1);
}

// A decimal byte count; nullopt for anything else, so a mistyped variable is ignored.
std::optional<std::uint64_t> ParseBytes(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(*c - '0');
    // Tested before multiplying, so value never wraps. After 1844674407370955161 a digit 5 still
    // fits and gives exactly UINT64_MAX, while a digit 6 answers UINT64_MAX as a ceiling.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void ReloadDrives() {
  // The descriptors must be closed before the table is replaced, since their numbers are stored
  // nowhere else. The replacement also drops a held working directory, which is then asked afresh.
  CloseRootDirs();
  drive_table = DriveTable{};
  drive_table.loaded = true;
  bool any = false;
  std::array<std::string, 26> spelled;
  for (int i = 0; i < 26; ++i) {
    std::string name = "BOXMEND_DRIVE_";
    name += static_cast<char>('A' + i);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') continue;
    drive_table.roots[i] = NormalisedRoot(value);
    spelled[i] = WithoutTrailingSlashes(value);
    any = true;
  }
  if (!any) drive_table.roots['C' - 'A'] = "/";
  // Each root is opened once: every name on the drive is resolved beneath this descriptor.
  for (int i = 0; i < 26; ++i) {
    if (!drive_table.roots[i]) continue;
    DriveRootDir& root = drive_table.root_dirs[i];
    root.path = *drive_table.roots[i];
    root.spelled = spelled[i].empty() ? root.path : spelled[i];
    // O_PATH gives a descriptor for resolving names only, not for reading the directory. A root
    // that is missing or not a directory fails here, yet the drive stays mapped with no usable
    // descriptor.
    root.fd = Host().open_at(AT_FDCWD, root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    drive_table.mapped.push_back(&root);
  }
}

const DriveRootDir* RootHolding(std::string_view host_path) {
  const DriveRootDir* best = nullptr;
  for (const DriveRootDir* root : Table().mapped) {
    if (!IsAtOrBelow(host_path, root->path)) continue;
    // All roots that hold the same path are prefixes of it, so the longest is the deepest:
    // /srv/c/data wins over /srv/c for /srv/c/data/x. Of two equal roots the lower letter stays,
    // as in CurrentPlaceOf.
    if (best == nullptr || root->path.size() > best->path.size()) best = root;
  }
  return best;
}

std::vector<DriveSettingProblem> DriveSettingProblems() {
  using Kind = DriveSettingProblem::Kind;
  std::vector<DriveSettingProblem> problems;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    const std::string_view setting(*variable);
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(setting.substr(0, equals));
    const std::string value(setting.substr(equals + 1));
    const bool drive = name.rfind("BOXMEND_DRIVE_", 0) == 0;
    const bool free = name.rfind("BOXMEND_FREE_", 0) == 0;
    if (!drive && !free) continue;
    // 14 and 13 are the lengths of the two prefixes, so what remains should be a single letter.
    const std::string_view letter = std::string_view(name).substr(drive ? 14 : 13);
    std::optional<Kind> kind;
    struct stat info;
    // This test comes first because the later branches read letter[0], which needs exactly one
    // character. The stat result is likewise read only in the branch after a successful stat, and
    // that stat follows links, so a link to a directory is a valid root.
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
      kind = Kind::kNoSuchDrive;
    } else if (drive && value.empty()) {
      kind = Kind::kEmptyRoot;
    } else if (drive && Host().stat_at(AT_FDCWD, value.c_str(), &info, 0) != 0) {
      kind = Kind::kMissingRoot;
    } else if (drive && !S_ISDIR(info.st_mode)) {
      kind = Kind::kRootNotDirectory;
    } else if (free && !ParseBytes(value.c_str())) {
      kind = Kind::kNotBytes;
    } else if (free && !DriveRoot(letter[0])) {
      kind = Kind::kFreeOfNoDrive;
    }
    if (kind) problems.push_back(DriveSettingProblem{*kind, name, value});
  }
  return problems;
}

std::optional<std::string> DriveRoot(char letter) {
  const std::string* root = DriveRootOf(letter);
  if (root == nullptr) return std::nullopt;
  return *root;
}

const std::string* DriveRootOf(char letter) {
  letter = base::UpperAsciiChar(letter);
  if (letter < 'A' || letter > 'Z') return nullptr;
  const std::optional<std::string>& root = Table().roots[letter - 'A'];
  return root ? &*root : nullptr;
}

WorkingDirectoryHold::WorkingDirectoryHold() {
  // The table must be loaded before the directory is stored, because a first load replaces the
  // whole table and would wipe the held value. The reset that follows makes HostWorkingDirectory
  // ask the host rather than return an older hold.
  Table();
  drive_table.held_working_directory.reset();
  std::string cwd = HostWorkingDirectory();
  // One that cannot be asked for now is asked again each time, as without a hold.
  if (!cwd.empty()) drive_table.held_working_directory = std::move(cwd);
}

WorkingDirectoryHold::~WorkingDirectoryHold() { drive_table.held_working_directory.reset(); }

void LetGoWorkingDirectoryAt(const std::string& host_path) {
  const std::optional<std::string>& held = drive_table.held_working_directory;
  if (held && IsAtOrBelow(*held, host_path)) drive_table.held_working_directory.reset();
}

std::string HostWorkingDirectory() {
  if (drive_table.held_working_directory) return *drive_table.held_working_directory;
  // Asked afresh otherwise: a chdir between two calls is seen at once. A path that fits
  // (nearly all) costs no allocation beyond the answer.
  char fits[PATH_MAX];
  if (Host().working_directory(fits, sizeof fits) != nullptr) return std::string(fits);
  // ERANGE means only that the buffer was too small, so a larger one is tried and doubled until
  // the path fits. Any other error gives an empty string, which callers take as no current place.
  if (errno != ERANGE) return std::string();
  std::vector<char> buffer(2 * PATH_MAX);
  while (Host().working_directory(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::optional<CurrentPlace> CurrentPlaceOf() {
  std::string cwd = HostWorkingDirectory();
  if (cwd.empty()) return std::nullopt;
  const DriveTable& table = Table();
  std::optional<CurrentPlace> best;
  for (int i = 0; i < 26; ++i) {
    const std::optional<std::string>& root = table.roots[i];
    if (!root || !IsAtOrBelow(cwd, *root)) continue;
    // Nested roots: the deepest one names the drive.
    if (best && best->root.size() >= root->size()) continue;
    best = CurrentPlace{static_cast<char>('A' + i), *root, cwd};
  }
  return best;
}

// Builds the DOS form from the part of the working directory below the drive's root. With root
// /srv/c on C: and working directory /srv/c/Mavo/pop, the rest "/Mavo/pop" becomes "C:\MAVO\POP\".
std::string CurrentDirectory() {
  std::optional<CurrentPlace> place = CurrentPlaceOf();
  if (!place) return std::string();
  std::string dos = std::string(1, place->drive) + ":\\";
  // For the root "/" the one slash is skipped; for other roots the rest begins with a slash, which
  // the loop drops because dos already ends in a backslash.
  std::string below = place->host_dir.substr(place->root == "/" ? 1 : place->root.size());
  for (char c : below) {
    if (c == '/') {
      if (dos.back() != '\\') dos += '\\';
    } else {
      dos += base::UpperAsciiChar(c);
    }
  }
  if (dos.back() != '\\') dos += '\\';
  return dos;
}

int CurrentDriveNumber() {
  const std::optional<CurrentPlace> place = CurrentPlaceOf();
  return place ? place->drive - 'A' + 1 : 0;
}

namespace {

// What BOXMEND_FREE_<letter> fixes the drive's free bytes at; nullopt when it is not set.
std::optional<std::uint64_t> FixedFreeBytes(char letter) {
  std::string name = "BOXMEND_FREE_";
  name += letter;
  return ParseBytes(std::getenv(name.c_str()));
}

}  // namespace

bool DriveFreeFixed(int drive) {
  const std::optional<char> letter = LetterOfDrive(drive);
  // A byte count set for an unmapped drive does not count, which matches DriveFreeBytes: it checks
  // the root before it looks at the variable. A fixed value of 0 does count as fixed.
  return letter && DriveRoot(*letter) && FixedFreeBytes(*letter).has_value();
}

std::uint64_t DriveSizeBytes(int drive) {
  const std::optional<char> letter = LetterOfDrive(drive);
  if (!letter) return 0;
  const std::optional<std::string> root = DriveRoot(*letter);
  struct statvfs info;
  if (!root || Host().file_system_of(root->c_str(), &info) != 0) return 0;
  // Block counts are in units of f_frsize; f_bsize stands in when a file system reports no
  // fragment size.
  const std::uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // The division tests for overflow without causing one, and a product too large for 64 bits is
  // answered as UINT64_MAX.
  if (fragment != 0 && info.f_blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return static_cast<std::uint64_t>(info.f_blocks) * fragment;
}

std::uint64_t DriveFreeBytes(int drive) {
  std::optional<char> letter = LetterOfDrive(drive);
  if (!letter) return 0;
  std::optional<std::string> root = DriveRoot(*letter);
  if (!root) return 0;
  if (std::optional<std::uint64_t> fixed = FixedFreeBytes(*letter)) return *fixed;
  struct statvfs info;
  const int descriptor = free_space_descriptors[*letter - 'A'];
  if ((descriptor >= 0 ? Host().file_system_of_fd(descriptor, &info)
                       : Host().file_system_of(root->c_str(), &info)) != 0) {
    return 0;
  }
  // f_bavail counts the blocks open to unprivileged users, so space reserved for the superuser is
  // left out.
  std::uint64_t blocks = info.f_bavail;
  std::uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (fragment != 0 && blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return blocks * fragment;
}

void MeasureFreeSpaceThrough(char letter, int descriptor) {
  letter = base::UpperAsciiChar(letter);
  // Other characters are ignored, which keeps the index within 0 to 25.
  if (letter >= 'A' && letter <= 'Z') free_space_descriptors[letter - 'A'] = descriptor;
}

}  // namespace boxmend::filesys
