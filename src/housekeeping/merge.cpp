#include "housekeeping/merge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/console.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/file_info.h"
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

// Where appending starts: at a DOS end-of-file mark near the end, which the appended mail
// writes over, or at the end.
std::uint64_t AppendPosition(filesys::DosFile& file) {
  const std::uint64_t length = file.Length();
  const std::uint64_t tail = std::min(length, kMarkSearch);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  file.Seek(length - tail);
  bytes.resize(file.Read(bytes.data(), bytes.size()));
  const std::size_t mark = bytes.find(kEndOfFileMark);
  return mark == std::string::npos ? length : length - tail + mark;
}

void Append(const std::string& source, const std::string& destination) {
  filesys::DosFile from = filesys::DosFile::Open(source, filesys::DosFile::Access::kRead);
  messages::ResetReader();
  filesys::DosFile to = filesys::DosFile::Open(destination, filesys::DosFile::Access::kReadWrite);
  to.Seek(AppendPosition(to));
  to.Write("\n");
  while (!messages::beof(from)) to.Write(messages::bgetline(from));
  from.Close();
  to.Sync();
  to.Close();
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
  driver::VerboseLine("  Appending " + source + " to " + destination);
  Append(source, destination);
  if (!filesys::EraseFile(source)) {
    driver::PrintLine("  + Error: Unable to remove duplicate file " + source);
    driver::PrintLine("    (This will cause mail to be duplicated in user mailbox!)");
  }
  if (destination.size() >= 3 &&
      filesys::UpperAscii(std::string_view(destination).substr(destination.size() - 3)) == "BSY" &&
      !filesys::Box(filesys::kBoxUnlock, destination)) {
    driver::PrintLine("  + Error: Unable to unlock mailbox " + destination);
  }
  return true;
}

}  // namespace boxmend::housekeeping
