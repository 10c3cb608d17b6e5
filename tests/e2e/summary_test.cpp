// The summary after a run and read back from its journal, and the preview, over the sample
// store with the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "compaction/tree_snapshot.h"
#include "test_support.h"

namespace boxmend {
namespace {

using testing::DescribeTree;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDrive;
using testing::TreeDescription;

// Runs the built program on throwaway copies of the sample store and compares its output line by
// line. The output is split at the summary's heading, and what differs between runs (the start
// time in the heading, the lines with an elapsed time) is cut away first. One expected table then
// serves for a run's summary, for the same summary read back from the journal and, with another
// heading, for a preview. Snapshots of the tree with modification times show whether a run touched
// the store. Tests that need a working preview probe for one first and are skipped where it cannot
// be set up.
constexpr const char* kSampleSwitches = "/F /E /C";

// Puts the contents of examples/store straight into the drive's root, without a directory "store"
// around them.
void CopySample(const TempDrive& drive) {
  std::filesystem::copy(std::filesystem::path(BOXMEND_SOURCE_DIR) / "examples" / "store",
                        drive.root(), std::filesystem::copy_options::recursive);
}

// The lines of text (without their line ends, which must all be line_end).
std::vector<std::string> Lines(const std::string& text, const std::string& line_end) {
  // "a\r\nb\r\n" with CR LF gives "a" and "b", with at going 0, 3, 6; empty text gives no lines.
  // Asked for LF, a line that ends in CR LF keeps its CR and so fails a later comparison.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(line_end, at);
    EXPECT_NE(end, std::string::npos) << "a line without " << (line_end == "\n" ? "LF" : "CR LF");
    // Needed to end the loop: npos + 2 would wrap to 1 and the text would be read again from its
    // start.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + line_end.size();
  }
  return lines;
}

// The report's lines before the summary, and the summary's (its heading's start cut to the
// words before the run's start).
struct Split {
  std::vector<std::string> report;
  std::vector<std::string> summary;
};

// The summary being non-empty is what marks that the heading has been passed: from then on a line
// goes to the summary whatever it says. Output without a heading lands wholly in the report and
// leaves the summary empty.
Split SplitOutput(const std::string& output, const std::string& line_end = "\r\n") {
  Split split;
  for (std::string& line : Lines(output, line_end)) {
    // "* Summary of the run of 2027-01-04..." becomes "* Summary of the run of 2": the 5 is the
    // length of " of 2". Without " of 2", npos + 5 wraps to 4 and leaves "* Su", which matches no
    // expected heading.
    if (line.starts_with("* Summary of the ")) line = line.substr(0, line.find(" of 2") + 5);
    (split.summary.empty() && !line.starts_with("* Summary of the ") ? split.report : split.summary)
        .push_back(line);
  }
  return split;
}

// The lines that state an elapsed time differ from run to run.
std::vector<std::string> Untimed(std::vector<std::string> lines) {
  // Drops such lines whole, so a comparison does not notice if one side lacks them.
  std::erase_if(lines,
                [](const std::string& line) { return line.find("It took") != std::string::npos; });
  return lines;
}

// The tree as DescribeTree has it, with every entry's modification time.
TreeDescription DescribedWithTimes(const std::filesystem::path& root) {
  TreeDescription tree = DescribeTree(root);
  for (auto& [path, description] : tree) {
    // Zeroed, so an entry that lstat cannot read gets time 0.0 instead of chance bytes. lstat
    // gives a symbolic link's own time, not its target's, and the nanoseconds show up a file
    // rewritten with the same bytes.
    struct stat info {};
    ::lstat((root / path).c_str(), &info);
    description += " mtime " + std::to_string(info.st_mtim.tv_sec) + "." +
                   std::to_string(info.st_mtim.tv_nsec);
  }
  return tree;
}

// The rows must add up to the total: sizes before 524 + 429 + 432 + 238 + 807 + 471 = 2,901,
// repairs 1 + 6 = 7, and EMPTY, SAM and TOM make the 3 erased. Literals with no comma between them
// form one line, as in TOM's row. A change to the sample store's files has to be carried over
// here.
const std::vector<std::string> kSampleSummary = {
    "* Summary of the run of 2",
    "  Mailbox            Aged Retrieved Deleted Bytes before Bytes after Repairs Changes",
    "  C:\\MAVO\\POP\\EMPTY     -         -       -            0           0       - erased",
    "  C:\\MAVO\\POP\\JOHN      1         -       -          524         211       - unlocked",
    "  C:\\MAVO\\POP\\MARY      -         -       -          429         430       - merged",
    "  C:\\MAVO\\POP\\PAUL      -         1       -          432         216       1 ending",
    "  C:\\MAVO\\POP\\RITA      -         -       -          238         211       - cut back",
    "  C:\\MAVO\\POP\\SAM       -         1       1          807         428       - erased",
    "  C:\\MAVO\\POP\\TOM       -         -       -          471         448       6 "
    "to_after_from, "
    "duplicate_to, date_offset, neutered_link, empty_address, repeated_characters; erased",
    "  Total, 7 mailboxes    1         2       1        2,901       1,944       7 1 unlocked, 1 "
    "merged, 1 cut back, 3 erased",
    "  Repairs by rule: ending 1, to_after_from 1, duplicate_to 1, date_offset 1, neutered_link 1, "
    "empty_address 1, repeated_characters 1",
    "  Also: 3 index files erased, 1 lock file erased, 1 directory compacted",
};

TEST(SummaryTest, FollowsTheReportOfARunAndIsReadBackFromItsJournal) {
  // The same run without the summary prints the same report.
  RunResult plain;
  {
    TempDrive plain_drive;
    CopySample(plain_drive);
    plain = RunProgram(plain_drive.root(), kSampleSwitches);
  }
  TempDrive drive;
  CopySample(drive);
  // Appended to the root's name, so the journal lies beside the store and not in it; that is why
  // the test removes it itself.
  const std::filesystem::path journal = drive.root().string() + ".journal.jsonl";
  const std::string env = "BOXMEND_JOURNAL=" + journal.string();
  const RunResult run = RunProgram(drive.root(), std::string("--summary ") + kSampleSwitches, env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Split split = SplitOutput(run.output);
  EXPECT_EQ(Untimed(split.report), Untimed(SplitOutput(plain.output).report));
  EXPECT_EQ(split.summary, kSampleSummary) << run.output;

  // Read back, the summary comes with LF line ends and no report before it, unlike the CR LF
  // output of a run.
  const RunResult read_back = RunProgram(drive.root(), "--summary '" + journal.string() + "'");
  EXPECT_EQ(read_back.exit_code, 0);
  const Split from_journal = SplitOutput(read_back.output, "\n");
  EXPECT_TRUE(from_journal.report.empty()) << read_back.output;
  EXPECT_EQ(from_journal.summary, kSampleSummary);
  std::filesystem::remove(journal);
}

TEST(SummaryTest, AJournalThatCannotServeEndsWithALineAndExitCodeOne) {
  TempDrive drive;
  // The raw string keeps both backslashes, which JSON reads as one: C:\A.FLD. The line end is a
  // separate ordinary literal because \n in a raw string would stay two characters.
  drive.write(
      "journal.jsonl",
      R"({"run":"2027-01-04T17:58:07+00:00","event":"erased","dos_path":"C:\\A.FLD","size_before":0})"
      "\n");
  drive.write("empty.jsonl", "");
  const struct {
    const char* arguments;
    const char* line;
  } cases[] = {
      {"--summary missing.jsonl",
       "Error: unable to read the journal missing.jsonl (No such file or directory)."},
      {"--summary empty.jsonl", "Error: the journal empty.jsonl holds no run."},
      {"--summary journal.jsonl --run 2026-01-01T00:00:00+00:00",
       "Error: the journal journal.jsonl holds no run that started at 2026-01-01T00:00:00+00:00 "
       "(its latest run started at 2027-01-04T17:58:07+00:00)."},
      {"--summary journal.jsonl --html no/such/page.html",
       "Error: unable to write the page no/such/page.html (No such file or directory)."},
  };
  // The whole output must be the one line with an LF: no banner and no CR LF. The relative names
  // are looked up in the drive's root.
  for (const auto& c : cases) {
    const RunResult result = RunProgram(drive.root(), c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.arguments;
    EXPECT_EQ(result.output, std::string(c.line) + "\n") << c.arguments;
  }
  // The same journal serves once the page can be written: nothing is printed, and its single
  // erased record counts as one mailbox changed.
  const RunResult page = RunProgram(drive.root(), "--summary journal.jsonl --html page.html");
  EXPECT_EQ(page.exit_code, 0);
  EXPECT_EQ(page.output, "");
  EXPECT_NE(drive.read("page.html")
                .find("<span class=\"figure\">1</span><span class=\"label\">"
                      "mailbox changed</span>"),
            std::string::npos);
}

// Whether this machine lets a preview be set up (root, the overlay file system).
bool PreviewPossible(const TempDrive& drive) {
  // Looks for the refusal's words, not the exit code: a preview that fails in another way counts
  // as possible, so the tests fail instead of being skipped.
  return RunProgram(drive.root(), "--preview").output.find("The preview cannot be set up") ==
         std::string::npos;
}

TEST(PreviewTest, ChangesNothingAndReportsWhatTheRunThenDoes) {
  TempDrive drive;
  CopySample(drive);
  if (!PreviewPossible(drive)) GTEST_SKIP() << "no preview can be set up here";
  const std::filesystem::path journal = drive.root().string() + ".journal.jsonl";
  // Taken after the probe, so that it describes the store just as the preview finds it.
  const TreeDescription before = DescribedWithTimes(drive.root());
  const RunResult preview = RunProgram(drive.root(), std::string("--preview ") + kSampleSwitches,
                                       "BOXMEND_JOURNAL=" + journal.string());
  EXPECT_EQ(preview.exit_code, 0);
  EXPECT_EQ(DescribedWithTimes(drive.root()), before);
  // The real run comes second, on the same store, and without the journal variable: the journal
  // then holds the preview alone, which is what the read-back below must find.
  const RunResult run = RunProgram(drive.root(), kSampleSwitches);
  // Shows that the snapshot does notice a run's changes, which gives the equality after the
  // preview its weight.
  EXPECT_NE(DescribedWithTimes(drive.root()), before);
  const Split split = SplitOutput(preview.output);
  EXPECT_EQ(Untimed(split.report), Untimed(SplitOutput(run.output).report));
  std::vector<std::string> expected = kSampleSummary;
  expected[0] = "* Summary of the preview of 2";
  EXPECT_EQ(split.summary, expected);
  EXPECT_NE(preview.output.find("(nothing was changed)\r\n"), std::string::npos);
  // Its records reached the real journal, each marked as a preview's.
  const RunResult read_back = RunProgram(drive.root(), "--summary '" + journal.string() + "'");
  EXPECT_EQ(SplitOutput(read_back.output, "\n").summary, expected);
  std::filesystem::remove(journal);
}

// One entry for each reason to stay: HELD is old but locked, YOUNG is unlocked but recent,
// other.KEPT has another name, and LINK is a symbolic link. KILLED, old and unlocked, is the one
// that must go.
TEST(PreviewTest, RemovesTheScratchOfKilledPreviewsOnly) {
  TempDrive drive;
  CopySample(drive);
  if (!PreviewPossible(drive)) GTEST_SKIP() << "no preview can be set up here";
  const std::filesystem::path scratch = drive.root().string() + ".scratch";
  const std::filesystem::path outside = drive.root().string() + ".outside";
  std::filesystem::create_directories(outside / "kept");
  const auto make = [&](const std::string& name, bool old) {
    std::filesystem::create_directories(scratch / name / "0" / "upper");
    std::ofstream(scratch / name / "0" / "upper" / "JOHN.BAK") << "copy";
    if (old) {
      // Set last, because creating "0" inside the directory renews its modification time.
      std::filesystem::last_write_time(
          scratch / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  make("boxmend-preview.KILLED", true);
  make("boxmend-preview.HELD", true);
  make("boxmend-preview.YOUNG", false);
  make("other.KEPT", true);
  std::filesystem::create_directory_symlink(outside, scratch / "boxmend-preview.LINK");
  // A preview that still runs holds its scratch locked.
  const int held = ::open((scratch / "boxmend-preview.HELD").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const RunResult preview = RunProgram(drive.root(), "--preview", "TMPDIR=" + scratch.string());
  EXPECT_EQ(preview.exit_code, 0) << preview.output;
  ::close(held);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    left.insert(entry.path().filename().string());
  }
  // The preview had its own scratch under this TMPDIR too, so the exact set also shows that it
  // cleared up after itself.
  EXPECT_EQ(left, (std::set<std::string>{"boxmend-preview.HELD", "boxmend-preview.LINK",
                                         "boxmend-preview.YOUNG", "other.KEPT"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept"));
  // Removes the link itself without following it, so the directory it leads to needs its own
  // removal.
  std::filesystem::remove_all(scratch);
  std::filesystem::remove_all(outside);
}

// There is no probe and no skip here: both reasons must be given even on a machine where no
// preview can be set up.
TEST(PreviewTest, OneThatCannotBeSetUpSaysWhyBeforeItReadsTheStore) {
  TempDrive drive;
  CopySample(drive);
  const std::filesystem::path journal = drive.root().string() + ".journal.jsonl";
  const TreeDescription before = DescribedWithTimes(drive.root());
  // The texts in env go ahead of the journal's assignment, as an option such as -u has to.
  const struct {
    std::string env;
    std::string why;
  } cases[] = {
      {"TMPDIR=" + drive.host("MAVO").string(),
       "its scratch files would lie in " + drive.host("MAVO").string() + ", inside the store at " +
           drive.root().string() + ": set TMPDIR to a directory outside the mapped drives."},
      // No drive variable: drive C: is the host root, which holds everything.
      {"-u BOXMEND_DRIVE_C",
       "drive C: is the host root: map the store's own directory as a drive (BOXMEND_DRIVE_C)."},
  };
  for (const auto& c : cases) {
    const RunResult result =
        RunProgram(drive.root(), "--preview /F", c.env + " BOXMEND_JOURNAL=" + journal.string());
    EXPECT_EQ(result.exit_code, 1) << c.env;
    // Compared whole, so a single report line after the banner would fail it.
    EXPECT_EQ(result.output,
              testing::kBanner + "Error: The preview cannot be set up: " + c.why + "\r\n");
    EXPECT_EQ(DescribedWithTimes(drive.root()), before) << c.env;
    // Opened at the start, as for any run, and nothing written to it.
    EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) == 0)
        << c.env;
  }
}

}  // namespace
}  // namespace boxmend
