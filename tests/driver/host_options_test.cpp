/*
 * Runs lists of words through SplitHostOptions, which parts the options of the Linux form
 * (--preview, --summary, --run, --html) from the words that go on as the command tail. The first
 * test compares each part of the split with a table of cases, refused combinations among them. The
 * second puts single words to IsJournalWord, the same distinction that the first test meets in the
 * word after --summary.
 */
#include "driver/host_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boxmend::driver {
namespace {

// One list of words and the split it must give. The tail is the words left over, joined by single
// blanks: {"--summary", "/R7", "/F/E"} leaves "/R7 /F/E".
struct SplitCase {
  std::vector<std::string> arguments;
  std::string tail;
  bool preview;
  bool summary;
  std::string journal;  // "" for none
  std::string run;
  std::string html;
  // A refused split is still compared field by field: {"--summary", "j.jsonl", "/F"} must give the
  // journal j.jsonl and the tail /F beside its error.
  bool refused;
};

TEST(HostOptionsTest, TakesTheLinuxOptionsOutOfTheCommandTail) {
  const SplitCase cases[] = {
      {{"30", "/F"}, "30 /F", false, false, "", "", "", false},
      {{"--preview", "/F", "/E"}, "/F /E", true, false, "", "", "", false},
      {{"/F", "--preview", "/C"}, "/F /C", true, false, "", "", "", false},
      {{"--summary", "/F"}, "/F", false, true, "", "", "", false},
      {{"--summary", "30"}, "30", false, true, "", "", "", false},
      {{"--summary", "/R7", "/F/E"}, "/R7 /F/E", false, true, "", "", "", false},
      {{"--preview", "--summary"}, "", true, true, "", "", "", false},
      // A journal's path is never read as switches, blanks and all.
      {{"--summary", "/var/log/box mend.jsonl"},
       "",
       false,
       true,
       "/var/log/box mend.jsonl",
       "",
       "",
       false},
      {{"--summary", "j.jsonl", "--run", "2027-01-04T17:58:07+00:00", "--html", "/tmp/p?.html"},
       "",
       false,
       true,
       "j.jsonl",
       "2027-01-04T17:58:07+00:00",
       "/tmp/p?.html",
       false},
      {{"--summary", "2027.jsonl"}, "", false, true, "2027.jsonl", "", "", false},
      {{"--summary", "//F"}, "", false, true, "//F", "", "", false},
      // The word after a bare /R is its value.
      {{"/R", "--preview"}, "/R --preview", false, false, "", "", "", false},
      // Refused: a journal with a run, --run or --html without a journal, a missing value.
      {{"--summary", "j.jsonl", "/F"}, "/F", false, true, "j.jsonl", "", "", true},
      {{"--summary", "j.jsonl", "--preview"}, "", true, true, "j.jsonl", "", "", true},
      {{"--html", "page.html", "/F"}, "/F", false, false, "", "", "page.html", true},
      {{"--summary", "--run", "x"}, "", false, true, "", "x", "", true},
      {{"--summary", "j.jsonl", "--run"}, "", false, true, "j.jsonl", "", "", true},
      // Other options of the Linux form stay for the command line to refuse or take.
      {{"--dry-run", "/F"}, "--dry-run /F", false, false, "", "", "", false},
      {{"--version"}, "--version", false, false, "", "", "", false},
  };
  for (const SplitCase& c : cases) {
    std::string label;
    for (const std::string& word : c.arguments) label += "[" + word + "]";
    const SplitArguments split = SplitHostOptions(c.arguments);
    EXPECT_EQ(split.command_tail, c.tail) << label;
    EXPECT_EQ(split.host.preview, c.preview) << label;
    EXPECT_EQ(split.host.summary, c.summary) << label;
    // value_or makes an option that was not given look like one given as an empty word; the
    // table's "" stands for both.
    EXPECT_EQ(split.host.journal.value_or(""), c.journal) << label;
    EXPECT_EQ(split.host.run.value_or(""), c.run) << label;
    EXPECT_EQ(split.host.html.value_or(""), c.html) << label;
    // Only the presence of an error is compared. Its wording goes into the failure message, so it
    // can change without touching the table.
    EXPECT_EQ(!split.host.error.empty(), c.refused) << label << " " << split.host.error;
  }
}

TEST(HostOptionsTest, TellsAJournalFromSwitchesAndAges) {
  // Neither a leading slash nor a leading digit settles it: /F/E/C is a row of switches but
  // /var/log/j a path, and 2.5 is a number but 30.jsonl a file name.
  const std::pair<const char*, bool> words[] = {
      {"boxmend.jsonl", true}, {"/var/log/j", true}, {"./F", true},   {"30.jsonl", true},
      {"/F", false},           {"/f", false},        {"/R30", false}, {"/F/E/C", false},
      {"30", false},           {"+7", false},        {"2.5", false},  {"-5", false},
      {"--run", false},        {"", false},
  };
  for (const auto& [word, journal] : words) EXPECT_EQ(IsJournalWord(word), journal) << word;
}

}  // namespace
}  // namespace boxmend::driver
