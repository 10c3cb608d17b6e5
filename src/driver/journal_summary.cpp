#include "driver/journal_summary.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/console.h"
#include "driver/run_summary.h"
#include "driver/summary_page.h"
#include "driver/summary_table.h"
#include "filesys/host_files.h"

namespace boxmend::driver {
namespace {

constexpr int kShown = 0;
constexpr int kFailed = 1;
constexpr int kNotWritten = 4;

// Said when lines of the journal are no records.
std::string UnreadableNote(std::uint64_t lines) {
  return "Note: " + base::GroupedNumber(lines) + base::Choose(lines == 1, " line", " lines") +
         " of the journal could not be read (cut short when a run was stopped?).";
}

int Fail(const std::string& line) {
  base::PrintHostLine(line);
  return kFailed;
}

}  // namespace

int SummarizeJournal(const HostOptions& host) {
  base::StartReport();
  const std::string& journal = *host.journal;
  RunSummary summary;
  const filesys::JournalReading reading = filesys::ReadJournalRun(
      journal, host.run, [&](const nlohmann::ordered_json& record) { summary.Add(record); });
  if (!reading.error.empty()) {
    return Fail("Error: unable to read the journal " + journal + " (" + reading.error + ").");
  }
  if (reading.run.empty()) {
    if (!host.run) return Fail("Error: the journal " + journal + " holds no run.");
    std::string line =
        "Error: the journal " + journal + " holds no run that started at " + *host.run;
    if (!reading.latest_run.empty())
      line += " (its latest run started at " + reading.latest_run + ")";
    return Fail(line + ".");
  }
  const std::string note =
      reading.unreadable_lines > 0 ? UnreadableNote(reading.unreadable_lines) : std::string();
  if (host.html) {
    const std::string error = filesys::WriteHostFile(*host.html, SummaryPage(summary, note));
    if (!error.empty()) {
      return Fail("Error: unable to write the page " + *host.html + " (" + error + ").");
    }
    return kShown;
  }
  ForEachSummaryLine(summary, [](const std::string& line) { base::PrintHostLine(line); });
  if (!note.empty()) base::PrintHostLine(note);
  return base::ReportWriteFailed() ? kNotWritten : kShown;
}

}  // namespace boxmend::driver
