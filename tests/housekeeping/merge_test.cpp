#include "housekeeping/merge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/run_options.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_paths.h"
#include "filesys/host_faults.h"
#include "filesys/merge_record.h"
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

TEST_F(MergeTest, LaterFileIsAppendedToTheOther) {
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
      {"a mark with mail after it is no end: written after the mail",
       "From b\n\x1A" "From late\nlate\n", kMarch1, "x\n", kMarch1,
       "From b\n\x1A" "From late\nlate\n\nx\n", false},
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

// The record a merge sets on its source, as its attribute's value: one line of numbers, then
// the tail's bytes; anything else is no record.
TEST(MergeRecordTest, ValuesAndWhatIsNoRecord) {
  const filesys::MergeRecord record{300, 290, "lead\n", std::string("\x1A" "abc\n\0zzzz", 10)};
  EXPECT_EQ(filesys::EncodeMergeRecord(record),
            std::string("1 300 290 5\nlead\n\x1A" "abc\n\0zzzz", 27));
  EXPECT_EQ(filesys::DecodeMergeRecord(filesys::EncodeMergeRecord(record)), record);
  EXPECT_EQ(filesys::DecodeMergeRecord("1 0 0 0\n"), (filesys::MergeRecord{}));
  struct Case {
    const char* name;
    std::string value;
  } bad[] = {
      {"empty", ""},
      {"another version", "2 3 3 0\n"},
      {"a number missing", "1 3 3\n"},
      {"not a number", "1 x 3 0\n"},
      {"no line end", "1 3 3 0"},
      {"append point past the length", "1 3 4 0\n"},
      {"lead longer than what lies before the append point", "1 9 2 3\nabc1234567"},
      {"tail shorter than it says", "1 9 7 0\nx"},
      {"tail longer than it says", "1 9 8 0\nxy"},
  };
  for (const Case& c : bad) EXPECT_EQ(filesys::DecodeMergeRecord(c.value), std::nullopt) << c.name;
}

// Where a stopped merge's bytes end when others follow them: a match that runs on into the
// separator line of a delivery ends where that line begins.
TEST(AppendedEndTest, AMatchRunningIntoADeliverysSeparator) {
  struct Case {
    const char* name;
    std::string recent;
    bool from_start;
    std::uint64_t matched;
    std::string after;
    std::uint64_t end;
  } cases[] = {
      {"nothing after the match begins a message", "x\nbody\n", false, 100, "zzzzz", 100},
      {"ended with a whole line, a delivery after", "x\nbody\n", false, 100, "From ", 100},
      {"ran into the delivery's separator", "x\nbody\nFrom b", false, 100, "new@x", 94},
      {"ran on through a blank line before it", "x\nbody\n\nFrom ", false, 100, "new@x", 95},
      {"cut inside its own separator, the delivery after", "x\nFrom b12", false, 100, "From ",
       100},
      {"too few letters of a separator", "x\nFro", false, 100, "m new", 100},
      {"a line that is no separator", "x\nbody tex", false, 100, "t and", 100},
      {"the very first line", "From b", true, 6, "new@x", 0},
      {"a window without a line end is not a line start", "From b", false, 2000, "new@x", 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendedEnd(c.recent, c.from_start, c.matched, c.after), c.end) << c.name;
  }
}

// Mail of its own, numbered, big enough that an append of it takes several writes.
std::string Mail(const std::string& name, int count) {
  std::string mail;
  for (int i = 0; i < count; ++i) {
    mail += "From " + name + std::to_string(i) + "@x Mon Jan  1 12:00:00 2001\nMessage-ID: <" + name +
            std::to_string(i) + ">\n\n" + std::string(200, 'b') + "\n";
  }
  return mail;
}
const std::string kNew = "From new@x Mon Jan  1 12:00:00 2001\nMessage-ID: <new>\n\nnew\n";

// The messages of a mailbox, each without the blank lines a merge put after it, sorted: a
// message that is torn, doubled or lost shows as a difference.
std::vector<std::string> MessagesOf(const std::string& mailbox) {
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < mailbox.size();) {
    std::size_t next = mailbox.find("\nFrom ", at);
    next = next == std::string::npos ? mailbox.size() : next + 1;
    std::string message = mailbox.substr(at, next - at);
    while (message.size() > 1 && message.ends_with("\n\n")) message.pop_back();
    messages.push_back(message);
    at = next;
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

// What tells two lists of messages apart, short: the first line of each message that one
// holds more often than the other, with the counts; empty when they are the same.
std::string Difference(const std::vector<std::string>& found,
                       const std::vector<std::string>& expected) {
  std::map<std::string, std::pair<int, int>> counts;
  for (const std::string& message : found) ++counts[message].first;
  for (const std::string& message : expected) ++counts[message].second;
  std::string difference;
  for (const auto& [message, count] : counts) {
    if (count.first == count.second) continue;
    difference += message.substr(0, std::min<std::size_t>(message.find('\n'), 60)) + " (" +
                  std::to_string(message.size()) + " bytes): found " + std::to_string(count.first) +
                  ", expected " + std::to_string(count.second) + "\n";
  }
  return difference;
}

class MergeInCompanyTest : public MergeTest {
 protected:
  std::string Host(const char* name) { return drive_.host(std::string("POP/") + name).string(); }
  void MergeAgain() {
    std::string output;
    EXPECT_TRUE(Merge(&output)) << output;
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
  }
};

const std::string kHeldLine =
    "  + Mailbox C:\\POP\\JOHN.FLD is open in another program; left as it is.\r\n";

// The mail server delivers by opening NAME.FLD and appending. Whichever file of the merge that
// is, the delivery's open waits for the merge's lease: the merge, seeing it, is undone (or,
// once its source is erased, keeps what the delivery wrote into it), and the delivery lands
// whole after all the mail that was there. Nothing is written over, cut or lost; the next
// merge puts the two files together once.
TEST_F(MergeInCompanyTest, DeliveriesDuringTheMerge) {
  struct Case {
    const char* name;
    std::time_t busy_date;  // March 3: the busy file is the source; March 1: the folder file
    MergeStage deliver_at;
    std::string output;
    bool merged;  // the merge went through (the busy file is gone)
  } cases[] = {
      {"into the destination while appending", kMarch3, MergeStage::kAppending, kHeldLine, false},
      {"into the destination once appended", kMarch3, MergeStage::kAppended, kHeldLine, false},
      {"into the source while appending", kMarch1, MergeStage::kAppending, kHeldLine, false},
      {"into the source between the check and its erase", kMarch1, MergeStage::kChecked, "", true},
  };
  const std::string busy = Mail("b", 2000);
  const std::string folder = Mail("f", 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("JOHN.BSY", busy, c.busy_date);
    Put("JOHN.FLD", folder, kMarch1);
    pid_t writer = -1;
    std::string output;
    bool answer = false;
    output = testing::ConsoleOutput([&] {
      answer = MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD", [&](MergeStage stage) {
        if (stage != c.deliver_at) return;
        writer = testing::StartWriter(Host("JOHN.FLD"), kNew);
        // The leases are checked by the reads and writes once that is due.
        ::usleep(static_cast<useconds_t>(2 * filesys::kLeaseCheckEvery / 1000));
      });
    });
    EXPECT_TRUE(answer);
    EXPECT_EQ(output, c.output);
    EXPECT_TRUE(testing::WriterDone(writer));
    filesys::ForgetDirectoryIndex();
    if (c.merged) {
      EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
      EXPECT_EQ(drive_.read("POP/JOHN.FLD"), busy + "\n" + folder + kNew);
    } else {
      EXPECT_EQ(drive_.read("POP/JOHN.BSY"), busy);
      EXPECT_EQ(drive_.read("POP/JOHN.FLD"), folder + kNew);
      MergeAgain();
    }
    EXPECT_EQ(Difference(MessagesOf(drive_.read("POP/JOHN.FLD")), MessagesOf(busy + folder + kNew)),
              "");
    std::filesystem::remove(drive_.host("POP/JOHN.FLD"));
  }
}

// A write that fails part way (here the file-size limit) undoes the append under the
// destination's lease: a delivery that came meanwhile waited for it, and lands after the
// mail that was there, not cut away with the appended bytes. (On a slow machine the lease's
// check may find the delivery before the write fails: the merge is undone all the same.)
TEST_F(MergeInCompanyTest, AFailedAppendsUndoKeepsADeliveryMadeMeanwhile) {
  filesys::LetWritesFailAtSizeLimit();
  const std::string busy = Mail("b", 2000);
  const std::string folder = Mail("f", 20);
  Put("JOHN.BSY", busy, kMarch3);
  Put("JOHN.FLD", folder, kMarch1);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  pid_t writer = -1;
  bool failed = false;
  const std::string output = testing::ConsoleOutput([&] {
    try {
      MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD", [&](MergeStage stage) {
        if (stage != MergeStage::kAppending) return;
        writer = testing::StartWriter(Host("JOHN.FLD"), kNew);
        struct rlimit full = unlimited;
        full.rlim_cur = std::filesystem::file_size(Host("JOHN.FLD"));
        ::setrlimit(RLIMIT_FSIZE, &full);
      });
    } catch (const filesys::DosFailure& failure) {
      failed = failure.dos_error == filesys::kDosDiskFull;
    }
  });
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  EXPECT_TRUE(failed || output == kHeldLine) << output;
  EXPECT_TRUE(testing::WriterDone(writer));
  filesys::ForgetDirectoryIndex();
  EXPECT_EQ(drive_.read("POP/JOHN.BSY"), busy);
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), folder + kNew);
  MergeAgain();
  EXPECT_EQ(Difference(MessagesOf(drive_.read("POP/JOHN.FLD")), MessagesOf(busy + folder + kNew)),
            "");
}

// A run killed anywhere in a merge (here a child process that ends at once, as SIGKILL would
// end it, its leases going with it), then mail delivered into NAME.FLD before the next run,
// or the store copied to another disk (every file another inode, its attributes with it):
// the next run's merge takes up the record the stopped one left, cuts out what it appended
// or finishes it, and afterwards every message is in NAME.FLD once and whole.
TEST_F(MergeInCompanyTest, AMergeStoppedAnywhereIsNeitherTornNorDoubled) {
  const std::string busy = Mail("b", 2000);
  const std::string folder = Mail("f", 2000) + "\x1A" "dos tail";
  const std::string folder_mail = Mail("f", 2000);
  for (const std::time_t busy_date : {kMarch3, kMarch1}) {
    for (const MergeStage stage : {MergeStage::kRecorded, MergeStage::kAppending,
                                   MergeStage::kAppended, MergeStage::kChecked}) {
      for (const auto& [delivered, copied] : {std::pair{false, false}, std::pair{true, false},
                                              std::pair{false, true}}) {
        SCOPED_TRACE(std::to_string(busy_date) + " stage " + std::to_string(static_cast<int>(stage)) +
                     (delivered ? " delivered" : "") + (copied ? " copied" : ""));
        Put("JOHN.BSY", busy, busy_date);
        Put("JOHN.FLD", busy_date == kMarch3 ? folder : folder_mail, kMarch1);
        const pid_t run = ::fork();
        if (run == 0) {
          testing::ConsoleOutput([&] {
            MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD", [&](MergeStage at) {
              if (at == stage) ::_exit(0);
            });
          });
          ::_exit(1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stopped at the stage";
        if (delivered) {
          ASSERT_TRUE(testing::WriterDone(testing::StartWriter(Host("JOHN.FLD"), kNew, false)));
        }
        if (copied) {
          for (const char* name : {"JOHN.BSY", "JOHN.FLD"}) {
            ASSERT_EQ(std::system(("cp -a --preserve=all " + Host(name) + " " + Host("COPY") +
                                   " && mv " + Host("COPY") + " " + Host(name))
                                      .c_str()),
                      0);
          }
        }
        filesys::ForgetDirectoryIndex();
        MergeAgain();
        const std::string merged = drive_.read("POP/JOHN.FLD");
        // The merge writes over the folder file's end-of-file mark and what follows it. But a
        // delivery right after them is mail after the mark, which stays; and a folder file
        // changed today (by the stopped merge's bytes) is the later one for the next run, whose
        // merge appends it, mark and all, to the busy file, with an LF after its last line.
        const bool mark_stays = busy_date == kMarch3 &&
                                ((stage == MergeStage::kRecorded && delivered) ||
                                 stage == MergeStage::kAppending);
        const std::string expected =
            busy + (mark_stays ? folder + (delivered ? kNew : "\n")
                               : folder_mail + (delivered ? kNew : ""));
        EXPECT_EQ(Difference(MessagesOf(merged), MessagesOf(expected)), "");
        std::filesystem::remove(drive_.host("POP/JOHN.FLD"));
      }
    }
  }
}

// Each step of a merge whose host call fails (in-process, through the layer's host-call
// seam): the opens, the leases, the record, the append and its flush, the undo's cut, the
// source's erase, the unlock. The line (or the failure that escapes for the caller to
// report), the files afterwards, and after the next merge every message once and whole.
TEST_F(MergeInCompanyTest, EachStepThatFailsEndsAsItSays) {
  using filesys::FailCall;
  using filesys::HostCall;
  const std::string busy = Mail("b", 2000);
  const std::string folder = Mail("f", 20);
  const std::string kNoLeases =
      "* Warning: file leases are not available on drive C:; a mailbox open in another program "
      "is seen only by what it writes.\r\n";
  enum class Left { kAsTheyWere, kMerged, kMergedIntoTheBusyFile, kBothForTheNextMerge };
  struct Case {
    const char* name;
    std::vector<filesys::HostFault> faults;
    bool busy_later;  // the busy file is the source; else the folder file is
    int escapes;      // the DOS error of the failure that escapes; 0: none
    std::string output;
    Left left;
  } cases[] = {
      {"destination's open",
       {FailCall(HostCall::kOpen, EMFILE, 1, "*/POP/JOHN.FLD")},
       true,
       filesys::kDosTooManyOpenFiles,
       "",
       Left::kAsTheyWere},
      {"no leases to be had",
       {FailCall(HostCall::kLock, EINVAL, 1, "*/POP/JOHN.*", 0)},
       true,
       0,
       kNoLeases,
       Left::kMerged},
      // A source that takes no record is merged all the same (a file system without
      // attributes); a kill part way is then seen by the next merge only as doubled mail.
      {"record on the source",
       {FailCall(HostCall::kSetAttr, ENOTSUP, 1, "*/POP/JOHN.BSY")},
       true,
       0,
       "",
       Left::kMerged},
      {"record's flush",
       {FailCall(HostCall::kSync, EIO, 1, "*/POP/JOHN.BSY")},
       true,
       filesys::kDosWriteFault,
       "",
       Left::kAsTheyWere},
      {"append, disk full",
       {FailCall(HostCall::kWrite, ENOSPC, 3, "*/POP/JOHN.FLD", 0)},
       true,
       filesys::kDosDiskFull,
       "",
       Left::kAsTheyWere},
      {"append's flush",
       {FailCall(HostCall::kSync, EIO, 1, "*/POP/JOHN.FLD", 0)},
       true,
       filesys::kDosWriteFault,
       "",
       Left::kAsTheyWere},
      {"append and the undo's cut",
       {FailCall(HostCall::kWrite, ENOSPC, 3, "*/POP/JOHN.FLD", 0),
        FailCall(HostCall::kTruncate, EIO, 1, "*/POP/JOHN.FLD", 0)},
       true,
       filesys::kDosWriteFault,
       "",
       Left::kBothForTheNextMerge},
      {"source's erase",
       {FailCall(HostCall::kUnlink, EIO, 1, "*/POP/JOHN.BSY")},
       true,
       0,
       "  + Error: Unable to remove duplicate file C:\\POP\\JOHN.BSY\r\n"
       "    (This will cause mail to be duplicated in user mailbox!)\r\n",
       Left::kBothForTheNextMerge},
      {"unlock",
       {FailCall(HostCall::kRename, EIO, 1, "*/POP/JOHN.BSY")},
       false,
       0,
       "  + Error: Unable to unlock mailbox C:\\POP\\JOHN.BSY\r\n",
       Left::kMergedIntoTheBusyFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("JOHN.BSY", busy, c.busy_later ? kMarch3 : kMarch1);
    Put("JOHN.FLD", folder, kMarch1);
    base::StartReport();
    int escaped = 0;
    const std::string output = testing::ConsoleOutput([&] {
      const filesys::FaultPlan plan(c.faults);
      try {
        EXPECT_TRUE(MergeDuplicate("C:\\POP\\JOHN.BSY", "C:\\POP\\JOHN.FLD"));
      } catch (const filesys::DosFailure& failure) {
        escaped = failure.dos_error;
      }
      for (std::size_t i = 0; i < c.faults.size(); ++i) EXPECT_GE(plan.Hits(i), 1) << i;
    });
    filesys::ForgetDirectoryIndex();
    EXPECT_EQ(escaped, c.escapes);
    EXPECT_EQ(output, c.output);
    const std::string merged = c.busy_later ? folder + "\n" + busy : busy + "\n" + folder;
    switch (c.left) {
      case Left::kAsTheyWere:
        EXPECT_EQ(drive_.read("POP/JOHN.BSY"), busy);
        EXPECT_EQ(drive_.read("POP/JOHN.FLD"), folder);
        MergeAgain();
        break;
      case Left::kMerged:
        EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
        EXPECT_EQ(drive_.read("POP/JOHN.FLD"), merged);
        break;
      case Left::kMergedIntoTheBusyFile:
        EXPECT_FALSE(drive_.exists("POP/JOHN.FLD"));
        EXPECT_EQ(drive_.read("POP/JOHN.BSY"), merged);
        std::filesystem::rename(Host("JOHN.BSY"), Host("JOHN.FLD"));  // the next run's unlock
        break;
      case Left::kBothForTheNextMerge:
        EXPECT_TRUE(drive_.exists("POP/JOHN.BSY"));
        MergeAgain();
        break;
    }
    EXPECT_EQ(Difference(MessagesOf(drive_.read("POP/JOHN.FLD")), MessagesOf(busy + folder)), "");
    std::filesystem::remove(Host("JOHN.FLD"));
    std::filesystem::remove(Host("JOHN.BSY"));
  }
}

}  // namespace
}  // namespace boxmend::housekeeping
