/*
 * Turns a merge record into one attribute value and back, and keeps that value on an open file
 * through the host calls. A successful set or removal is followed by a flush, so it is on the disk
 * before the caller goes on. Reading answers a failed host call and a malformed value alike, with
 * no record.
 */
#include "filesys/merge_record.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include "filesys/dos_failure.h"
#include "filesys/host_calls.h"

namespace boxmend::filesys {
namespace {

constexpr const char* kRecordName = "user.boxmend.merge";
constexpr std::string_view kVersion = "1";
// The tail is at most the search window of the end-of-file mark; the value is never larger
// than this.
constexpr std::size_t kLargestValue = 4096;

// Reads one decimal number followed by the character end; false when there is none.
bool TakeNumber(std::string_view& text, char end, std::uint64_t& number) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(first, last, number);
  // The end of the text is tested before *stop is read, as the digits may run up to it. A number
  // too large for 64 bits is an error too.
  if (error != std::errc() || stop == first || stop == last || *stop != end) return false;
  text.remove_prefix(static_cast<std::size_t>(stop - first) + 1);
  return true;
}

void Flush(DosFile& file) {
  if (Host().sync(HostDescriptorOf(file)) != 0) {
    throw DosFailure("write", file.Path(), DosErrorOf(errno), {}, "fsync", {});
  }
}

}  // namespace

std::string EncodeMergeRecord(const MergeRecord& record) {
  return std::string(kVersion) + " " + std::to_string(record.length) + " " +
         std::to_string(record.append_at) + " " + std::to_string(record.lead.size()) + "\n" +
         record.lead + record.tail;
}

std::optional<MergeRecord> DecodeMergeRecord(std::string_view value) {
  // The blank is compared with the version, so a value starting "12 " is not taken for version 1.
  if (value.substr(0, kVersion.size() + 1) != std::string(kVersion) + " ") return std::nullopt;
  value.remove_prefix(kVersion.size() + 1);
  MergeRecord record;
  std::uint64_t lead = 0;
  if (!TakeNumber(value, ' ', record.length) || !TakeNumber(value, ' ', record.append_at) ||
      !TakeNumber(value, '\n', lead)) {
    return std::nullopt;
  }
  // The first and third tests keep the subtractions below from wrapping. With length 100,
  // append_at 99 and lead 64, exactly 65 bytes must follow the line: 64 of lead and 1 of tail.
  if (record.append_at > record.length || lead > record.append_at || lead > value.size() ||
      record.length - record.append_at != value.size() - lead) {
    return std::nullopt;
  }
  record.lead = std::string(value.substr(0, lead));
  record.tail = std::string(value.substr(lead));
  return record;
}

bool WriteMergeRecord(DosFile& source, const MergeRecord& record) {
  const std::string value = EncodeMergeRecord(record);
  // Flags of 0 set the attribute whether or not the source already carries one.
  if (Host().set_attr_fd(HostDescriptorOf(source), kRecordName, value.data(), value.size(), 0) !=
      0) {
    return false;
  }
  Flush(source);
  return true;
}

std::optional<MergeRecord> ReadMergeRecord(const DosFile& file) {
  std::vector<char> value(kLargestValue);
  const ssize_t got =
      Host().get_attr_fd(HostDescriptorOf(file), kRecordName, value.data(), value.size());
  if (got < 0) return std::nullopt;
  return DecodeMergeRecord(std::string_view(value.data(), static_cast<std::size_t>(got)));
}

void ClearMergeRecord(DosFile& file) {
  if (Host().remove_attr_fd(HostDescriptorOf(file), kRecordName) != 0) return;
  Flush(file);
}

}  // namespace boxmend::filesys
