/*
 * Exercises MergeDuplicate, which joins a mailbox present both as JOHN.BSY and as JOHN.FLD into
 * one JOHN.FLD. The modification dates decide which file is appended to the other, so the fixture
 * writes files with chosen times. Put and Merge drop the directory index after files have changed,
 * and the tests then compare the merged bytes, the files left over and the console lines.
 */
#include "housekeeping/merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "base/run_options.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_paths.h"
#include "test_support.h"

namespace boxmend::housekeeping {
namespace {

constexpr std::time_t kMarch1 = 983448000;  // 2001-03-01 12:00 UTC
constexpr std::time_t kMarch3 = kMarch1 + 2 * 86400;
// Later by the clock but on the same date as kMarch1; the case using it shows that the hour does
// not make the folder file the later one.
constexpr std::time_t kMarch1Late = kMarch1 + 11 * 3600;  // 23:00, same day

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override { base::Options = base::RunOptions{}; }

  void Put(const char* name, const std::string& bytes, std::time_t modified) {
    drive_.write(std::string("POP/") + name, bytes);
    const std::string host = drive_.host(std::string("POP/") + name).string();
    // Sets access and modification time alike. It has to follow the write, which would otherwise
    // stamp the file with the present time.
    struct utimbuf times {modified, modified};
    ::utime(host.c_str(), &times);
    filesys::ForgetDirectoryIndex();
  }

  // Returns what MergeDuplicate answered and hands the console text out through output.
  bool Merge(std::string* output) {
    bool answer = false;
    *output = testing::ConsoleOutput(
        [&] { answer = MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD"); });
    filesys::ForgetDirectoryIndex();
    return answer;
  }

  testing::TempDrive drive_;
};

struct MergeCase {
  const char* name;
  std::string busy;
  std::time_t busy_date;
  std::string folder;
  std::time_t folder_date;
  std::string merged;  // JOHN.FLD afterwards
  // True only where the busy file was appended to the folder file: the result then already has its
  // final name, and no unlock takes place that would remove the marker.
  bool lock_stays;     // JOHN.LCK is still there
};

// The busy file is the source only when its date is later; on the same date, or with a later
// folder file, it is the destination and is renamed afterwards. One LF goes between the two parts,
// even when the source is empty.
TEST_F(MergeTest, LaterFileIsAppendedToTheOther) {
  // In the case with bytes after the mark, the mark is at offset 7 and "\nx\n" is written from
  // there. It covers the mark, 0 and 1, and "23456789\n" stays behind it. In the last case the
  // length 12 is given because the text holds a NUL, which arrives as a blank, and the unfinished
  // last line gains an LF.
  const MergeCase cases[] = {
      {"busy file later: appended to the folder file", "From b\nnew\n", kMarch3,
       "From f\nold\n", kMarch1, "From f\nold\n\nFrom b\nnew\n", true},
      {"same day: folder file appended to the busy file, then unlocked", "From b\n", kMarch1,
       "From f\n", kMarch1Late, "From b\n\nFrom f\n", false},
      {"folder file later", "From b\n", kMarch1, "From f\n", kMarch3, "From b\n\nFrom f\n", false},
      {"empty source adds one LF", "From b\n", kMarch1, "", kMarch1, "From b\n\n", false},
      {"end-of-file mark is written over", "From b\n\x1A", kMarch1, "From f\n", kMarch1,
       "From b\n\nFrom f\n", false},
      {"bytes after the mark are overwritten, never cut",
       "From b\n\x1A" "0123456789\n", kMarch1, "x\n", kMarch1, "From b\n\nx\n23456789\n", false},
      {"a mark further back than 256 bytes is mail", "\x1A" + std::string(300, 'm'), kMarch1,
       "x\n", kMarch1, "\x1A" + std::string(300, 'm') + "\nx\n", false},
      {"source bytes as the line reader gives them", "From b\n", kMarch1,
       std::string("a\r\nb\0c\r\nlast", 12), kMarch1, "From b\n\na\r\nb c\r\nlast\n", false},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put("JOHN.BSY", c.busy, c.busy_date);
    Put("JOHN.FLD", c.folder, c.folder_date);
    Put("JOHN.LCK", "", kMarch1);
    std::string output;
    EXPECT_TRUE(Merge(&output));
    EXPECT_EQ(output, "");
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), c.merged);
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
    EXPECT_EQ(drive_.exists("POP/JOHN.LCK"), c.lock_stays);
    std::filesystem::remove(drive_.host("POP/JOHN.FLD"));
    // Removing a file that is already gone is no error here, so this also serves the cases whose
    // marker went with the unlock.
    std::filesystem::remove(drive_.host("POP/JOHN.LCK"));
  }
}

// Without a folder file there is nothing to merge: the answer is false and the busy file keeps its
// name and mail.
TEST_F(MergeTest, MissingFileChangesNothing) {
  Put("JOHN.BSY", "From b\n", kMarch1);
  std::string output;
  EXPECT_FALSE(Merge(&output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(drive_.read("POP/JOHN.BSY"), "From b\n");
}

TEST_F(MergeTest, VerboseLineNamesTheDirection) {
  base::Options.Verbose = true;
  Put("JOHN.BSY", "From b\n", kMarch3);
  Put("JOHN.FLD", "From f\n", kMarch1);
  std::string output;
  EXPECT_TRUE(Merge(&output));
  EXPECT_NE(output.find("[V]   Appending C:\\POP\\JOHN.BSY to C:\\POP\\JOHN.FLD\r\n"),
            std::string::npos);
}

// A source that cannot be erased stays beside a destination that now holds its mail too; the
// busy destination then cannot become the folder file either.
TEST_F(MergeTest, SourceThatCannotBeErased) {
  Put("JOHN.BSY", "From b\n", kMarch1);
  Put("JOHN.FLD", "From f\n", kMarch1);
  ::chmod(drive_.host("POP/JOHN.FLD").c_str(), 0444);
  std::string output;
  // Still true, since the mail was appended; the failed erase and the failed unlock show only in
  // the output.
  EXPECT_TRUE(Merge(&output));
  EXPECT_EQ(output,
            "  + Error: Unable to remove duplicate file C:\\POP\\JOHN.FLD\r\n"
            "    (This will cause mail to be duplicated in user mailbox!)\r\n"
            "  + Error: Unable to unlock mailbox C:\\POP\\JOHN.BSY\r\n");
  EXPECT_EQ(drive_.read("POP/JOHN.BSY"), "From b\n\nFrom f\n");
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), "From f\n");
}

// Equal dates make the read-only busy file the destination. The failure leaves MergeDuplicate as
// an exception, and the source must still be there, so it may be erased only once the append has
// succeeded.
TEST_F(MergeTest, DestinationThatCannotBeWrittenKeepsBothFiles) {
  Put("JOHN.BSY", "From b\n", kMarch1);
  Put("JOHN.FLD", "From f\n", kMarch1);
  ::chmod(drive_.host("POP/JOHN.BSY").c_str(), 0444);
  testing::ConsoleOutput([] {
    EXPECT_THROW(MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD"), filesys::DosFailure);
  });
  filesys::ForgetDirectoryIndex();
  EXPECT_EQ(drive_.read("POP/JOHN.BSY"), "From b\n");
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), "From f\n");
}

}  // namespace
}  // namespace boxmend::housekeeping
