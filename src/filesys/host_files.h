// Host files outside the store that the operator names on the command line: a change
// journal read back for its summary, and the summary's page written.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace boxmend::filesys {

// Lines longer than this are no record of ours (texts from mail are cut far below it).
inline constexpr std::size_t kLongestJournalLine = 1 << 20;

struct JournalReading {
  // Empty when the journal was read; else why not, in words ("No such file or directory").
  std::string error;
  // The start of the run whose records were handed on; empty when the journal holds none
  // (or none of the run asked for).
  std::string run;
  // The start of the last run in the file (for the message when the one asked for is not).
  std::string latest_run;
  // Lines that are no JSON object: those of no run, and the run's own cut short (when a run
  // was stopped while it wrote).
  std::uint64_t unreadable_lines = 0;
};

// Reads the journal at host_file and hands every record of one run to take, in the file's
// order: the run that started at run, or the last run in the file when run is nullopt.
// Memory: one line at a time.
JournalReading ReadJournalRun(const std::string& host_file, const std::optional<std::string>& run,
                              const std::function<void(const nlohmann::ordered_json&)>& take);

// The run a journal line belongs to: its "run" field; nullopt for a line that is no record.
std::optional<std::string> RunOfJournalLine(std::string_view line);

// Writes bytes to the file at host_path, in place of what is there (a link there is
// replaced, not followed). Empty when written; else why not, in words.
std::string WriteHostFile(const std::string& host_path, std::string_view bytes);

}  // namespace boxmend::filesys
