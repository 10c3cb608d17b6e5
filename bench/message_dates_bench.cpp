// The expiry test that a purge asks for every message: MessageExpired on its own (the
// system date read each time) against one ExpiryTest kept for the whole mailbox, over the
// date layouts that mailboxes hold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_dates.h"

namespace {

using boxmend::messages::ExpiryTest;
using boxmend::messages::MessageExpired;

constexpr const char* kLabel = "C:\\MAVO\\POP\\JOHN.BAK";

// The text after the first ";" of Received: headers, and separator dates.
const std::vector<std::string>& Dates() {
  static const std::vector<std::string> dates = {
      "\n\tMon, 01 Jan 2001 12:00:00 +0000\n",
      " Tue, 5 Feb 2008 10:00:00 GMT\r\n",
      "\n\tSat, 22 Jan 2011 23:59:59 -0500 (EST)\n",
      "Mon Jan  1 12:00:00 2001",
      "Mon Jan  1 12:00:00 2001 [|r|]",
  };
  return dates;
}

void BM_MessageExpired(benchmark::State& state) {
  const auto limit = static_cast<std::int16_t>(state.range(0));
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& date = Dates()[next++ % Dates().size()];
    benchmark::DoNotOptimize(MessageExpired(date, limit, kLabel));
  }
}
BENCHMARK(BM_MessageExpired)->Arg(30)->Arg(32000);

void BM_ExpiryTest(benchmark::State& state) {
  const auto limit = static_cast<std::int16_t>(state.range(0));
  ExpiryTest expired;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& date = Dates()[next++ % Dates().size()];
    benchmark::DoNotOptimize(expired(date, limit, kLabel));
  }
}
BENCHMARK(BM_ExpiryTest)->Arg(30)->Arg(32000);

}  // namespace

BENCHMARK_MAIN();
