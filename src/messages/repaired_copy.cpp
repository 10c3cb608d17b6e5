/*
 * Builds a mailbox copy whose unchanged front is held only as a length, front_, until the file
 * needs it. Write and Complete both call BringFront before touching the file themselves, so the
 * front lands ahead of any later bytes. File opens the copy on first need, and the sizes written
 * are added to space_.
 */
#include "messages/repaired_copy.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "filesys/dos_failure.h"

namespace boxmend::messages {
namespace {
// Large enough that the front goes to the file in few writes, straight from here.
constexpr std::size_t kChunk = 1 << 20;
}  // namespace

RepairedCopy::RepairedCopy(std::string copy_path, filesys::DosFile& mailbox,
                           std::uint64_t mailbox_length, bool make_now)
    : copy_path_(std::move(copy_path)),
      mailbox_(mailbox),
      mailbox_path_(mailbox.Path()),
      mailbox_length_(mailbox_length),
      space_(copy_path_) {
  // Making the file early does not end the deferral: the front still waits for Write or Complete.
  if (make_now) File();
}

filesys::DosFile& RepairedCopy::File() {
  if (!file_) file_.emplace(filesys::DosFile::CreateBeside(copy_path_, mailbox_path_));
  return *file_;
}

void RepairedCopy::Write(std::string_view text) {
  BringFront();
  File().Write(text);
  space_.Add(text.size());
}

void RepairedCopy::Complete() {
  BringFront();
  // File makes an empty copy here if nothing was ever written.
  File().Sync();
}

void RepairedCopy::Close() {
  if (file_) file_->Close();
}

void RepairedCopy::BringFront() {
  if (!deferred_) return;
  deferred_ = false;
  if (front_ == 0) return;
  filesys::DosFile& copy = File();
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, front_)), '\0');
  // A read may return less than asked, so done moves by got. With front_ at 1,500,000, full reads
  // take 1,048,576 and then 451,424 bytes.
  for (std::uint64_t done = 0; done < front_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, front_ - done));
    const std::size_t got = mailbox_.ReadAt(done, chunk.data(), want);
    // A busy mailbox does not shrink; if it did, a short copy must never replace it.
    if (got == 0) throw filesys::DosFailure("read", mailbox_path_, filesys::kDosReadFault);
    for (char* nul = chunk.data(); (nul = static_cast<char*>(std::memchr(nul, '\0', static_cast<std::size_t>(chunk.data() + got - nul)))); ++nul) {
      *nul = ' ';
    }
    copy.Write(std::string_view(chunk).substr(0, got));
    space_.Add(got);
    done += got;
  }
}

}  // namespace boxmend::messages
