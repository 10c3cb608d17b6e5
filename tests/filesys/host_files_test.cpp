/*
 * Exercises reading one run out of a journal of JSON lines and replacing a host file with new
 * text. Line builds the records, a TempDrive holds them on disk, and ReadRun passes the file to
 * the reader and gathers the events it hands back, so a test can compare both the summary and the
 * records delivered. Failures come back as text, with an empty string for success.
 */
#include "filesys/host_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

struct Read {
  JournalReading reading;
  std::vector<std::string> events;  // of the records handed on, in order
};

// With no run given, the reader picks the latest one itself. A record that lacks an event is
// listed as "?".
Read ReadRun(const std::filesystem::path& file, const std::optional<std::string>& run) {
  Read read;
  read.reading = ReadJournalRun(file.string(), run, [&](const nlohmann::ordered_json& record) {
    read.events.push_back(record.value("event", "?"));
  });
  return read;
}

// The run stands first, and the doubled backslash in the raw string is JSON's own escape, so the
// parsed path is C:\A.FLD.
std::string Line(const std::string& run, const std::string& event) {
  return R"({"run":")" + run + R"(","event":")" + event +
         R"(","dos_path":"C:\\A.FLD"})"
         "\n";
}

TEST(HostFilesTest, ReadsTheLatestRunOrTheOneAskedFor) {
  TempDrive drive;
  const std::filesystem::path journal = drive.root() / "journal.jsonl";
  drive.write("journal.jsonl", Line("R1", "locked") + Line("R2", "erased") + "\n" +
                                   Line("R1", "unlocked") + "not json\n" + Line("R3", "merged") +
                                   Line("R2", "purged") + R"({"run":"R2","event":"cut)");
  const Read latest = ReadRun(journal, std::nullopt);
  EXPECT_EQ(latest.reading.error, "");
  EXPECT_EQ(latest.reading.run, "R2");  // the last line's run, though R3 began later
  EXPECT_EQ(latest.events, (std::vector<std::string>{"erased", "purged"}));
  // "not json", and R2's record cut short; the blank line is no record and no fault.
  EXPECT_EQ(latest.reading.unreadable_lines, 2u);
  const Read first = ReadRun(journal, "R1");
  EXPECT_EQ(first.reading.run, "R1");
  EXPECT_EQ(first.events, (std::vector<std::string>{"locked", "unlocked"}));
  // An unknown run is no error: run stays empty, and latest_run still names the one the journal
  // ends with.
  const Read none = ReadRun(journal, "R9");
  EXPECT_EQ(none.reading.error, "");
  EXPECT_EQ(none.reading.run, "");
  EXPECT_EQ(none.reading.latest_run, "R2");
  EXPECT_TRUE(none.events.empty());
}

TEST(HostFilesTest, TellsTheRunOfALineWithAndWithoutAParse) {
  EXPECT_EQ(RunOfJournalLine(R"({"run":"2027-01-04T10:00:00+01:00","event":"x"})"),
            "2027-01-04T10:00:00+01:00");
  // Written by someone else: the fields in another order, an escape in the run.
  EXPECT_EQ(RunOfJournalLine(R"({"event":"x","run":"A"})"), "A");
  EXPECT_EQ(RunOfJournalLine(R"({"run":"A\"B","event":"x"})"), "A\"B");
  // An object without a string for its run gives an empty name, while text that is no object or
  // breaks off gives nullopt, so callers can tell the two apart.
  EXPECT_EQ(RunOfJournalLine(R"({"event":"x"})"), "");
  EXPECT_EQ(RunOfJournalLine(R"({"run":7})"), "");
  EXPECT_EQ(RunOfJournalLine("[1,2]"), std::nullopt);
  EXPECT_EQ(RunOfJournalLine("{\"run\":\"A"), std::nullopt);
}

TEST(HostFilesTest, ALineTooLongIsNoRecordAndTheNextIsRead) {
  TempDrive drive;
  // The filler alone is as long as the limit, so the whole line exceeds it. It must count as one
  // unreadable line, however it is read, and reading must resume at the next line's start.
  const std::string huge =
      R"({"run":"R1","event":"erased","x":")" + std::string(kLongestJournalLine, 'x') + "\"}\n";
  drive.write("journal.jsonl", huge + Line("R1", "merged"));
  const Read read = ReadRun(drive.root() / "journal.jsonl", std::nullopt);
  EXPECT_EQ(read.events, std::vector<std::string>{"merged"});
  EXPECT_EQ(read.reading.unreadable_lines, 1u);
}

TEST(HostFilesTest, SaysWhyAFileCannotBeReadOrWritten) {
  TempDrive drive;
  EXPECT_EQ(ReadRun(drive.root() / "missing.jsonl", std::nullopt).reading.error,
            "No such file or directory");
  EXPECT_EQ(ReadRun(drive.root(), std::nullopt).reading.error, "Is a directory");
  EXPECT_EQ(WriteHostFile((drive.root() / "no" / "page.html").string(), "x"),
            "No such file or directory");
  // The old page is longer than the new one, so writing over it without cutting would leave its
  // tail behind.
  drive.write("page.html", "an older and longer page");
  EXPECT_EQ(WriteHostFile((drive.root() / "page.html").string(), "<p>"), "");
  EXPECT_EQ(drive.read("page.html"), "<p>");
  // A link planted where the page goes is replaced; what it points to stays as it was.
  drive.write("precious", "keep me");
  std::filesystem::create_symlink(drive.root() / "precious", drive.root() / "planted.html");
  EXPECT_EQ(WriteHostFile((drive.root() / "planted.html").string(), "<p>"), "");
  EXPECT_EQ(drive.read("precious"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(drive.root() / "planted.html"));
  EXPECT_EQ(drive.read("planted.html"), "<p>");
  // Nothing is left beside it.
  std::size_t entries = 0;
  // Only names that begin with a dot are counted, so the pages and the link's target do not
  // matter.
  for (const auto& entry : std::filesystem::directory_iterator(drive.root())) {
    entries += entry.path().filename().string().starts_with(".") ? 1 : 0;
  }
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace boxmend::filesys
