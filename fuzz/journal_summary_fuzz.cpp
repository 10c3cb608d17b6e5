// The summary of a journal read back from arbitrary bytes: every line is a record or not,
// and the table and the page are made of whatever the records say, without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/run_summary.h"
#include "driver/summary_page.h"
#include "driver/summary_table.h"
#include "filesys/host_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  const std::string& drive = fuzzing::ScratchDrive();
  fuzzing::WriteScratch("journal.jsonl", std::string(reinterpret_cast<const char*>(data), size));
  driver::RunSummary summary;
  const filesys::JournalReading reading =
      filesys::ReadJournalRun(drive + "/journal.jsonl", std::nullopt,
                              [&](const nlohmann::ordered_json& record) { summary.Add(record); });
  if (!reading.error.empty()) __builtin_trap();
  const std::string page = driver::SummaryPage(summary, "");
  // Whatever the journal says, the page holds no element it spells.
  if (page.find("<script") != std::string::npos) __builtin_trap();
  const std::vector<std::string> lines = driver::SummaryLines(summary);
  if (lines.empty()) __builtin_trap();
  return 0;
}
