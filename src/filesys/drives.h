// The mapped drives: BOXMEND_DRIVE_<X>=<host directory> makes that directory drive X:.
// With no drive variable at all, C: is the host root. BOXMEND_FREE_<X>=<bytes> fixes what
// the free-space query of drive X answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::filesys {

// Reads the drive variables from the environment again (they are read once at first use).
void ReloadDrives();

// A variable of ours that cannot be used as it is set. The layer itself passes over such a
// variable; the run refuses to start with one, so that a typing error is seen.
struct DriveSettingProblem {
  enum class Kind {
    kNoSuchDrive,       // BOXMEND_DRIVE_ or BOXMEND_FREE_ not followed by one letter A to Z
    kEmptyRoot,         // BOXMEND_DRIVE_<X> set to nothing
    kMissingRoot,       // BOXMEND_DRIVE_<X> names a directory that does not exist
    kRootNotDirectory,  // BOXMEND_DRIVE_<X> names something that is not a directory
    kNotBytes,          // BOXMEND_FREE_<X> is not a decimal number of bytes
    kFreeOfNoDrive,     // BOXMEND_FREE_<X> for a drive that is not mapped
  } kind;
  std::string name;   // the variable's name
  std::string value;  // its value as set
};
// Every such variable in the environment, in the environment's order.
std::vector<DriveSettingProblem> DriveSettingProblems();

// The root of a mapped drive as the layer resolves names beneath it: opened once as a
// directory descriptor when the drive variables are read, and its host path, canonical
// (every link in it resolved) and as the variable spells it. Inside the layer only.
struct DriveRootDir {
  int fd = -1;  // O_PATH descriptor of the root; -1 when it could not be opened
  std::string path;     // canonical, no trailing '/' unless it is "/"
  std::string spelled;  // as the variable gives it, trailing '/' removed
};
// The root of the deepest mapped drive whose root holds host_path (a host path the layer
// built from that root); nullptr when none does. Good until the drive variables are read
// again.
const DriveRootDir* RootHolding(std::string_view host_path);

// The host root of drive letter (either case); nullopt for a drive that is not mapped.
std::optional<std::string> DriveRoot(char letter);
// The same without a copy; nullptr for a drive that is not mapped. Good until the drive
// variables are read again.
const std::string* DriveRootOf(char letter);

// The current DOS drive and directory with exactly one trailing backslash ("C:\",
// "C:\MAVO\POP\"), from the host working directory: the drive whose root holds it (the
// deepest root when roots nest), the path below it upper-cased and joined with '\'.
// Empty when the working directory lies outside every drive root.
std::string CurrentDirectory();

// The number of the current drive (1 A:, 2 B:, 3 C:, ...); 0 when the working directory lies
// outside every drive root.
int CurrentDriveNumber();

// The host working directory (for the message that names it when it is outside every drive).
std::string HostWorkingDirectory();

// While one is alive (a run), the host working directory is asked once, when it begins: the
// program never changes it. A rename by the layer of a directory that holds it lets it go
// (LetGoWorkingDirectoryAt), and it is asked afresh from then on. Outside a hold every
// question asks the host.
class WorkingDirectoryHold {
 public:
  WorkingDirectoryHold();
  ~WorkingDirectoryHold();
  WorkingDirectoryHold(const WorkingDirectoryHold&) = delete;
  WorkingDirectoryHold& operator=(const WorkingDirectoryHold&) = delete;
};

// The layer moved host_path: a held working directory at or below it is let go.
void LetGoWorkingDirectoryAt(const std::string& host_path);

// Free bytes of a drive (0 the current drive, 1 A:, 2 B:, 3 C:, ...): BOXMEND_FREE_<X> when
// set, else the available space of the file system that holds the drive's root (measured
// through the descriptor given for it, when one is); 0 for a drive that is not mapped.
std::uint64_t DriveFreeBytes(int drive);
// The size of the file system that holds the drive's root; 0 for a drive that is not mapped.
std::uint64_t DriveSizeBytes(int drive);
// True when BOXMEND_FREE_<X> fixes what DriveFreeBytes answers for drive.
bool DriveFreeFixed(int drive);

// The free space of drive letter is measured through descriptor (a preview's, of the real
// root, opened before the root was overlaid) rather than at the root's path; -1 goes back to
// the path. The descriptor stays the caller's. Kept when the drive variables are read again.
void MeasureFreeSpaceThrough(char letter, int descriptor);

// Where the host working directory lies: its drive, that drive's host root and the working
// directory itself. nullopt when it lies outside every drive root.
struct CurrentPlace {
  char drive = 0;
  std::string root;      // host root of the drive, no trailing '/' unless it is "/"
  std::string host_dir;  // the host working directory
};
std::optional<CurrentPlace> CurrentPlaceOf();

}  // namespace boxmend::filesys
