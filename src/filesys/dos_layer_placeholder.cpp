// Placeholder definitions until the DOS layer lands; each moves to its unit's source.
#include <stdexcept>

#include "filesys/directory_search.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/mailbox_state.h"
#include "filesys/removal.h"

namespace boxmend::filesys {
// The argument is ignored, so every error number maps to kDosAccessDenied.
int DosErrorOf(int) { return kDosAccessDenied; }
// The base class is initialised before the members, so the message is joined from c and p while
// both still hold their text; only then are they moved into call and path. "open" and "C:\X" give
// the message "open C:\X".
DosFailure::DosFailure(std::string c, std::string p, int e)
    : std::runtime_error(c + " " + p), call(std::move(c)), path(std::move(p)), dos_error(e) {}
std::string UpperAscii(std::string_view t) { return std::string(t); }
bool HasWildcard(std::string_view) { return false; }
bool MatchesWildcard(std::string_view, std::string_view) { return false; }
bool IsDosName(std::string_view) { return false; }
std::optional<std::uint8_t> ParseDosAttrib(std::string_view) { return std::nullopt; }
void ReloadDrives() {}
std::optional<std::string> DriveRoot(char) { return std::nullopt; }
std::string CurrentDirectory() { return "C:\\"; }
std::string HostWorkingDirectory() { return "/"; }
std::uint64_t DriveFreeBytes(int) { return 0; }
std::optional<SplitPath> SplitDosPath(std::string_view) { return std::nullopt; }
std::optional<std::string> HostPathOf(std::string_view) { return std::nullopt; }
std::optional<std::string> FindHostName(const std::string&, std::string_view) { return std::nullopt; }
void NoteEntryAdded(const std::string&, const std::string&) {}
void NoteEntryRemoved(const std::string&, const std::string&) {}
void ForgetDirectoryIndex() {}
std::vector<DirEntry> DirectorySearch(std::string_view, std::uint8_t) { return {}; }
std::optional<DirEntry> EntryOf(std::string_view) { return std::nullopt; }
// Failure comes back as the return value here and in the three functions below, whereas
// DosFile::Open and Create throw DosFailure.
int DosDelete(std::string_view) { return kDosAccessDenied; }
int DosRename(std::string_view, std::string_view) { return kDosAccessDenied; }
int DosMakeDir(std::string_view) { return kDosAccessDenied; }
int DosRemoveDir(std::string_view) { return kDosAccessDenied; }
// Throws before any object is built, so a caller never holds a DosFile from here. The path is
// copied because DosFailure keeps its own string.
DosFile DosFile::Open(std::string_view p, Access) { throw DosFailure("open", std::string(p), 2); }
DosFile DosFile::Create(std::string_view p) { throw DosFailure("create", std::string(p), 5); }
// Takes nothing from the source: the new object has the header's defaults, so fd_ is -1 and
// IsOpen() is false.
DosFile::DosFile(DosFile&&) noexcept {}
DosFile& DosFile::operator=(DosFile&&) noexcept { return *this; }
DosFile::~DosFile() {}
// 0 is the end-of-file answer, so a loop that reads until 0 stops at once; buffer is left
// untouched.
std::size_t DosFile::Read(char*, std::size_t) { return 0; }
void DosFile::Write(std::string_view) {}
// Position() reports this value back; it is not checked against Length(), as positions past the
// end are allowed.
void DosFile::Seek(std::uint64_t p) { position_ = p; }
std::uint64_t DosFile::Length() { return 0; }
void DosFile::Flush() {}
void DosFile::Sync() {}
void DosFile::Close() {}
FileInfoRecord FileInformation;
bool FileInfo(std::string_view) { return false; }
bool InfoIsDirectory() { return false; }
std::uint64_t InfoSize() { return 0; }
std::uint64_t DiskFree(int) { return 0; }
bool EraseFile(std::string_view) { return false; }
bool DelTree(std::string_view) { return false; }
void RemoveDir(std::string_view) {}
bool RenameFile(std::string_view, std::string_view) { return false; }
bool MakePath(std::string_view) { return false; }
// Swaps the last three characters of p for e and keeps the dot, so e comes without one:
// "ALICE.FLD" and "BSY" give "ALICE.BSY".
std::string Companion(std::string_view p, std::string_view e) {
  // Under three characters the unsigned subtraction would wrap and keep all of p; the guard keeps
  // none, so the result is e alone.
  std::string s(p.substr(0, p.size() < 3 ? 0 : p.size() - 3));
  return s.append(e);
}
bool Box(int, std::string_view) { return false; }
}  // namespace boxmend::filesys
