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

RepairedCopy::RepairedCopy(filesys::DosFile& copy, std::string mailbox_path,
                           std::uint64_t mailbox_length)
    : copy_(copy), mailbox_path_(std::move(mailbox_path)), mailbox_length_(mailbox_length) {}

void RepairedCopy::Write(std::string_view text) {
  BringFront();
  copy_.Write(text);
}

void RepairedCopy::BringFront() {
  if (!deferred_) return;
  deferred_ = false;
  if (front_ == 0) return;
  filesys::DosFile mailbox = filesys::DosFile::Open(mailbox_path_, filesys::DosFile::Access::kRead);
  std::string chunk(kChunk, '\0');
  for (std::uint64_t done = 0; done < front_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, front_ - done));
    const std::size_t got = mailbox.Read(chunk.data(), want);
    // A busy mailbox does not shrink; if it did, a short copy must never replace it.
    if (got == 0) throw filesys::DosFailure("read", mailbox_path_, filesys::kDosReadFault);
    for (char* nul = chunk.data(); (nul = static_cast<char*>(std::memchr(nul, '\0', static_cast<std::size_t>(chunk.data() + got - nul)))); ++nul) {
      *nul = ' ';
    }
    copy_.Write(std::string_view(chunk).substr(0, got));
    done += got;
  }
  mailbox.Close();
}

}  // namespace boxmend::messages
