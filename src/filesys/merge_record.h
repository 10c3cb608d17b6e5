// The record a merge leaves on its source before it appends: where the destination ended, so
// that a run that finds it knows which bytes of the destination a stopped merge wrote.
//
// It is the extended attribute user.boxmend.merge of the source file, set and flushed to the
// disk (fsync) before the first byte is appended; it goes with the source when the merge
// erases it, and is taken away (and that flushed) when a merge is undone. No file is added to
// the store for it, and the traits a rewritten copy takes never carry it (file_traits.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::filesys {

struct MergeRecord {
  std::uint64_t length = 0;     // the destination's length before the merge
  std::uint64_t append_at = 0;  // where the append began: the length, or an end-of-file mark
  // The destination's bytes right before append_at (up to kMergeRecordLead of them): what
  // tells that a file is the one the record speaks of, also once the store was copied
  // elsewhere (where every file is another inode) or the destination restored through a copy.
  std::string lead;
  std::string tail;  // the bytes from append_at to length, which the append cut off
  bool operator==(const MergeRecord&) const = default;
};

inline constexpr std::size_t kMergeRecordLead = 64;

// The record as the attribute's value: one line "1 length append_at lead-size", then the
// lead's bytes and the tail's, as they are. Decoding answers nullopt for a value of any other
// form, or one whose lead and tail do not span what the numbers say.
std::string EncodeMergeRecord(const MergeRecord& record);
std::optional<MergeRecord> DecodeMergeRecord(std::string_view value);

// Sets the record on the source open as source and flushes the file to the disk. False when
// the file system keeps no such attribute, or the run may not set it (the merge then goes on
// without a record); a failure to flush throws DosFailure.
bool WriteMergeRecord(DosFile& source, const MergeRecord& record);

// The record on the file open as file; nullopt when it has none (or none that decodes).
std::optional<MergeRecord> ReadMergeRecord(const DosFile& file);

// Takes the record away from the file open as file, and flushes that to the disk; nothing
// when it has none. A failure to flush throws DosFailure.
void ClearMergeRecord(DosFile& file);

}  // namespace boxmend::filesys
