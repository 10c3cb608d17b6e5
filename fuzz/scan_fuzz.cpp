// The corruption scan on arbitrary mailbox bytes. The mailbox ends as its folder file with
// no companion left, and a scan that reports no change leaves it byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/run_options.h"
#include "fuzz_support.h"
#include "messages/corruption_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string mailbox(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::StartMailboxCase(mode, mailbox);
  base::Options.FixCorruption = true;
  const bool changed = messages::Scanpop("C:\\POP\\BOX.FLD");
  fuzzing::CheckedMailbox(changed, mailbox);
  return 0;
}
