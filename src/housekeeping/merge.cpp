#include "housekeeping/merge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "filesys/change_journal.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_stamp.h"
#include "filesys/mailbox_state.h"
#include "filesys/removal.h"
#include "messages/line_reader.h"
#include "messages/message_dates.h"

namespace boxmend::housekeeping {
namespace {

constexpr char kEndOfFileMark = 0x1A;
constexpr std::uint64_t kMarkSearch = 256;

// The day number of an existing file's date; nullopt when the file is missing.
std::optional<std::int32_t> FileDay(std::string_view path) {
  if (!filesys::FileInfo(path)) return std::nullopt;
  return messages::DayNumber(messages::DateStamp(filesys::FileInformation.date));
}

// The destination as it was before the append: its length, and the bytes from where the
// append starts to the end, which the append writes over.
struct Before {
  std::uint64_t length = 0;
  std::uint64_t append_at = 0;
  std::string overwritten;
};

// Where appending starts: at a DOS end-of-file mark near the end, which the appended mail
// writes over, or at the end.
Before AppendPosition(filesys::DosFile& file) {
  Before before;
  before.length = file.Length();
  const std::uint64_t tail = std::min(before.length, kMarkSearch);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  file.Seek(before.length - tail);
  bytes.resize(file.Read(bytes.data(), bytes.size()));
  const std::size_t mark = bytes.find(kEndOfFileMark);
  before.append_at = mark == std::string::npos ? before.length : before.length - tail + mark;
  if (mark != std::string::npos) before.overwritten = bytes.substr(mark);
  return before;
}

// Puts the destination back as it was before the append: the bytes written over, then the
// old length (a write of zero bytes there), on the disk before the caller goes on.
void Undo(filesys::DosFile& to, const Before& before) {
  to.Seek(before.append_at);
  if (!before.overwritten.empty()) to.Write(before.overwritten);
  to.Seek(before.length);
  to.Write("");
  to.Sync();
}

// Undoes an append through the destination opened again: after a failed close, or when
// the source changed while it was read (a writer that held it open appended to it).
void UndoAppend(const std::string& destination, const Before& before) {
  filesys::DosFile to = filesys::DosFile::Open(destination, filesys::DosFile::Access::kReadWrite);
  Undo(to, before);
  to.Close();
}

// Appends the source to the destination and flushes it to the disk. A failure part way
// (a full disk, a file-size limit, a line too long for the memory) undoes the append before
// it is passed on, so that the next run does not merge a second time what went over before
// the failure.
Before Append(const std::string& source, const std::string& destination) {
  filesys::DosFile from = filesys::DosFile::Open(source, filesys::DosFile::Access::kRead);
  messages::ResetReader();
  filesys::DosFile to = filesys::DosFile::Open(destination, filesys::DosFile::Access::kReadWrite);
  const Before before = AppendPosition(to);
  try {
    to.Seek(before.append_at);
    to.Write("\n");
    while (!messages::beof(from)) {
      const std::string line = messages::bgetline(from);
      if (!line.empty()) to.Write(line);
    }
    to.Sync();
    from.Close();
    to.Close();
  } catch (...) {
    // A failed close has let the descriptor go: the destination is opened again to undo.
    if (to.IsOpen()) {
      Undo(to, before);
    } else {
      UndoAppend(destination, before);
    }
    throw;
  }
  return before;
}

// The drive number of a full DOS path (3 for C:), else of the current directory.
int DriveOf(std::string_view path) {
  const std::string where =
      path.size() >= 2 && path[1] == ':' ? std::string(path) : filesys::CurrentDirectory();
  if (where.empty()) return 0;
  const char letter = static_cast<char>(filesys::UpperAscii(where.substr(0, 1))[0]);
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 0;
}

}  // namespace

bool MergeDuplicate(std::string_view busy_path, std::string_view folder_path) {
  const std::optional<std::int32_t> busy_day = FileDay(busy_path);
  if (!busy_day) return false;
  const std::optional<std::int32_t> folder_day = FileDay(folder_path);
  if (!folder_day) return false;
  const bool busy_later = *busy_day > *folder_day;
  const std::string source(busy_later ? busy_path : folder_path);
  const std::string destination(busy_later ? folder_path : busy_path);
  // The append needs room for all of the source; a merge that could not finish is undone,
  // but one that cannot start is not begun.
  if (!filesys::FileInfo(source)) return false;
  if (filesys::DiskFree(DriveOf(destination)) < filesys::InfoSize() + 1) {
    base::PrintLine("  * Not enough free disk space to merge mailbox " + destination);
    return true;
  }
  const std::optional<filesys::FileStamp> read_stamp = filesys::StampOf(source);
  base::VerboseLine("  Appending " + source + " to " + destination);
  const Before before = Append(source, destination);
  // Mail that a writer added to the source while it was read is not in the destination:
  // the source must stay, and so the append goes.
  if (filesys::StampOf(source) != read_stamp) {
    UndoAppend(destination, before);
    base::PrintLine("  + Error: " + source +
                      " changed while it was merged; both files left"
                      " as they were");
    return true;
  }
  filesys::JournalRecord("merged", destination)
      .From(source)
      .SizeBefore(before.length)
      .SizeNow("size_after")
      .Write();
  if (!filesys::EraseFile(source)) {
    base::PrintLine("  + Error: Unable to remove duplicate file " + source);
    base::PrintLine("    (This will cause mail to be duplicated in user mailbox!)");
  }
  if (destination.size() >= 3 &&
      filesys::UpperAscii(std::string_view(destination).substr(destination.size() - 3)) == "BSY" &&
      !filesys::Box(filesys::kBoxUnlock, destination)) {
    base::PrintLine("  + Error: Unable to unlock mailbox " + destination);
  }
  return true;
}

}  // namespace boxmend::housekeeping
