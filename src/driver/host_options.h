// The options of the Linux form that ask to see the maintenance before or after it:
//
//   --preview                  the whole maintenance over a view of the store that takes
//                              every change, the store itself left as it is
//   --summary                  after the report, the table of what the run changed
//   --summary JOURNAL          no run: the table of a run read back from a journal file
//   --run START                with --summary JOURNAL: that run, by its start as the
//                              journal's "run" gives it, rather than the latest
//   --html FILE                with --summary JOURNAL: the summary as a page in FILE
//
// They are taken out of the arguments before the rest is joined into the DOS command tail,
// so the report of a run (its echo of the command line too) is the same with and without
// them, and a value (a journal's path) is never read as a DOS switch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boxmend::driver {

struct HostOptions {
  bool preview = false;
  bool summary = false;
  std::optional<std::string> journal;  // --summary JOURNAL
  std::optional<std::string> run;
  std::optional<std::string> html;
  // The line that refuses the options as given; empty when they can be used.
  std::string error;
};

struct SplitArguments {
  HostOptions host;
  std::string command_tail;  // the other arguments joined with single blanks
};

// The word after --summary is its journal unless it is missing, starts with '-', is a number
// (an age) or has the form of DOS switches ("/F", "/R7", "/F/E"): a journal in the root
// directory of that name is given as "//F".
bool IsJournalWord(const std::string& word);

SplitArguments SplitHostOptions(const std::vector<std::string>& arguments);

}  // namespace boxmend::driver
