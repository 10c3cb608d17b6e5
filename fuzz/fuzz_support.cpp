/*
 * Gives the fuzz targets one directory per process that stands in for drive C:, plus a frame
 * around each mailbox case. StartMailboxCase resets the run state, writes the mailbox and starts
 * the journal; the target then runs its step, and CheckedMailbox ends the journal and inspects
 * what is left on disk. The file helpers find their root through ScratchDrive, so the first of
 * them to be called sets up the drive.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"

namespace boxmend::fuzzing {

const std::string& ScratchDrive() {
  static const std::string root = [] {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/boxmend-fuzz-XXXXXX";
    std::string made = ::mkdtemp(pattern);
    ::setenv("BOXMEND_DRIVE_C", made.c_str(), 1);
    ::setenv("BOXMEND_FREE_C", "1000000000000", 1);
    ::setenv("TZ", "UTC", 1);
    std::filesystem::current_path(made);
    filesys::ReloadDrives();
    return made;
  }();
  return root;
}

void WriteScratch(std::string_view relative, std::string_view bytes) {
  std::filesystem::path path = std::filesystem::path(ScratchDrive()) / std::string(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The file was written past filesys, so its directory index is dropped once the stream is
  // closed.
  filesys::ForgetDirectoryIndex();
}

std::string ReadScratch(std::string_view relative) {
  std::ifstream in(std::filesystem::path(ScratchDrive()) / std::string(relative),
                   std::ios::binary);
  std::ostringstream bytes;
  // A missing file inserts no characters, which leaves the result empty.
  bytes << in.rdbuf();
  return bytes.str();
}

bool ScratchExists(std::string_view relative) {
  return std::filesystem::exists(std::filesystem::path(ScratchDrive()) / std::string(relative));
}

void ClearScratchDir(std::string_view relative) {
  std::error_code ignored;
  std::filesystem::path dir = std::filesystem::path(ScratchDrive()) / std::string(relative);
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir, ignored);
  filesys::ForgetDirectoryIndex();
}

void QuietConsole() {
  // Static because the console keeps pointers to both buffers after this call returns.
  static std::string sink;
  static std::string errors;
  // No case waits for a person at the terminal: the question about leftover words is
  // never asked.
  static const bool away = [] {
    const int fd = ::open("/dev/null", O_RDONLY);
    return fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  }();
  (void)away;
  sink.clear();
  errors.clear();
  base::SetConsoleCapture(&sink);
  base::SetStandardErrorCapture(&errors);
}

void StartMailboxCase(std::uint8_t mode, std::string_view mailbox) {
  base::Options = base::RunOptions{};
  // Mode 0x80 gives Debug without Verbose; the low six bits stay free for the target.
  base::Options.Verbose = (mode & 0x40) != 0;
  base::Options.Debug = (mode & 0x80) != 0;
  base::ResetInternalErrors();
  ClearScratchDir("POP");
  WriteScratch("POP/BOX.FLD", mailbox);
  // A journal of the case alone, outside the drive's mailboxes: each record is written.
  const std::string journal = ScratchDrive() + "/journal.jsonl";
  ::unlink(journal.c_str());
  ::setenv("BOXMEND_JOURNAL", journal.c_str(), 1);
  if (filesys::StartRunJournal()) __builtin_trap();
}

std::string CheckedMailbox(bool changed, std::string_view before) {
  filesys::EndRunJournal();
  if (!ScratchExists("POP/BOX.FLD")) __builtin_trap();
  if (ScratchExists("POP/BOX.BSY") || ScratchExists("POP/BOX.BAK")) __builtin_trap();
  std::string after = ReadScratch("POP/BOX.FLD");
  // A reported change skips this comparison; the caller can check the returned bytes further.
  if (!changed && after != before) __builtin_trap();
  return after;
}

}  // namespace boxmend::fuzzing
