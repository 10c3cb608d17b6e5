// The purge on arbitrary mailbox bytes. Whatever it decides, the mailbox ends as its folder
// file with no companion left, and a purge that reports no change leaves it byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "messages/purge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  if (size < 1) return 0;
  // The first byte picks the ages and the reporting mode.
  const std::uint8_t mode = data[0];
  const std::string mailbox(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::StartMailboxCase(mode, mailbox);
  const auto age = static_cast<std::int16_t>((mode & 0x07) * 30 - 30);
  const auto retrieved = static_cast<std::int16_t>(((mode >> 3) & 0x07) * 3 - 3);
  const bool changed = messages::Purgepop("C:\\POP\\BOX.FLD", age, retrieved);
  const std::string after = fuzzing::CheckedMailbox(changed, mailbox);
  if (changed && after.size() > mailbox.size() + 1) __builtin_trap();
  return 0;
}
