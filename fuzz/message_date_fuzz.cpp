// The expiry test on arbitrary date texts: an answer of -1, 0 or an age above the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/run_options.h"
#include "fuzz_support.h"
#include "messages/message_dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::QuietConsole();
  if (size < 2) return 0;
  // Low byte first, and the sign is kept: 0x1E 0x00 gives 30, 0xFF 0xFF gives -1.
  const auto limit = static_cast<std::int16_t>(data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  base::Options.Verbose = true;
  base::Options.Debug = true;
  const std::int32_t answer = messages::MessageExpired(text, limit, "C:\\POP\\X.BAK");
  // With a limit of 30, an answer of 31 passes and 30 traps.
  if (answer != -1 && answer != 0 && answer <= limit) __builtin_trap();
  if (limit < 1 && answer != 0) __builtin_trap();
  // The answers are dropped: these calls only have to return. substr stops at the end of a shorter
  // text.
  messages::DayNumber(text.substr(0, 8));
  messages::ClockText(text.substr(0, 8));
  messages::DateStamp(text.substr(0, 10));
  return 0;
}
