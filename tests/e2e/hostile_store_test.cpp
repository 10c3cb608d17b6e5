// The whole program in a store that others change or bound: links that lead out of the
// drive, a merge on a full disk, a source written to while it is merged, and the limits of
// the process (file size, open files).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend {
namespace {

namespace fs = std::filesystem;
using testing::HasLine;
using testing::RunResult;
using testing::RunShell;
using testing::TempDrive;

constexpr const char* kNoAges = "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=0 POP_UNREAD=0\r\n";
constexpr const char* kJohn = "POP3 u@x.org * * C:\\MAVO\\POP\\JOHN\r\n";
constexpr fs::file_time_type::duration kDay = std::chrono::hours(24);

// Drive C: is DRIVE below the temporary directory; OUTSIDE beside it lies on no drive.
class HostileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.write("DRIVE/MAVO/MAVO.CTL", kNoAges);
    drive_.write("DRIVE/MAVO/AUTH.TXT", kJohn);
    drive_.mkdir("OUTSIDE");
  }

  std::string Pop(const std::string& name) const { return "DRIVE/MAVO/POP/" + name; }

  // Writes a file with a modification time days after a fixed day.
  void Put(const std::string& relative, const std::string& bytes, int days) const {
    drive_.write(relative, bytes);
    fs::last_write_time(drive_.host(relative), Day(days));
  }

  static fs::file_time_type Day(int days) {
    return fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
               std::chrono::seconds(1700000000))) + days * kDay;
  }

  // NAME in the mailbox directory made a link of the kind to OUTSIDE/target.
  void LinkOut(const std::string& name, const std::string& target, bool symbolic) const {
    const fs::path link = drive_.host(Pop(name));
    fs::create_directories(link.parent_path());
    if (symbolic) {
      fs::create_symlink(drive_.host("OUTSIDE/" + target), link);
    } else {
      fs::create_hard_link(drive_.host("OUTSIDE/" + target), link);
    }
  }

  // Runs the program from the drive root with a shell prefix (limits, a tracer), extra
  // environment, and a shell command before it (a writer started in the background).
  RunResult Run(const std::string& arguments, const std::string& prefix = "",
                const std::string& env = "BOXMEND_FREE_C=100000000",
                const std::string& before = "") const {
    return RunShell(drive_.host("DRIVE"), "{ " + before + "env ASAN_OPTIONS=detect_leaks=0 " +
                                              "BOXMEND_DRIVE_C='" + drive_.host("DRIVE").string() +
                                              "' " + env + " " + prefix + " " + BOXMEND_BINARY +
                                              " " + arguments + "; }");
  }

  TempDrive drive_;
};

// The folder file check's last-byte repair and the merge in both directions, with NAME.FLD
// or NAME.BSY a symbolic or a hard link to a file outside the drive: the outside file keeps
// every byte, and a link is never followed out. Where the rule refuses the file the mailbox
// is left as it is and one line names it.
TEST_F(HostileStoreTest, LinksOutOfTheDriveAreNeverWrittenThrough) {
  const std::string outside = "From outsider\nsecret, no LF at the end";
  const std::string inside = "From john\nmail\n";
  struct Case {
    const char* name;
    const char* link;  // the mailbox file that is the link
    bool symbolic;
    bool dual;           // NAME.BSY beside NAME.FLD: the merge
    int link_day;        // the outside file's day; the other file is on day 1
    const char* refused; // the refusal line; nullptr: the file may be used
  };
  const Case cases[] = {
      {"folder check, symbolic link", "JOHN.FLD", true, false, 1,
       "  + Error: C:\\MAVO\\POP\\JOHN.FLD is a link out of its drive; left as it is."},
      {"folder check, hard link", "JOHN.FLD", false, false, 1,
       "  + Error: C:\\MAVO\\POP\\JOHN.FLD has more than one hard link; left as it is."},
      {"merge into a symbolic link", "JOHN.FLD", true, true, 0,
       "  + Error: C:\\MAVO\\POP\\JOHN.FLD is a link out of its drive; left as it is."},
      {"merge out of a symbolic link", "JOHN.FLD", true, true, 2,
       "  + Error: C:\\MAVO\\POP\\JOHN.FLD is a link out of its drive; left as it is."},
      {"merge into a busy hard link", "JOHN.BSY", false, true, 0,
       "  + Error: C:\\MAVO\\POP\\JOHN.BSY has more than one hard link; left as it is."},
      {"merge into a hard link", "JOHN.FLD", false, true, 0,
       "  + Error: C:\\MAVO\\POP\\JOHN.FLD has more than one hard link; left as it is."},
      {"merge out of a hard link: read, its name erased", "JOHN.FLD", false, true, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_.host("DRIVE/MAVO/POP"));
    Put("OUTSIDE/TARGET", outside, c.link_day);
    LinkOut(c.link, "TARGET", c.symbolic);
    const std::string other = std::string(c.link) == "JOHN.FLD" ? "JOHN.BSY" : "JOHN.FLD";
    if (c.dual) Put(Pop(other), inside, 1);
    const RunResult result = Run("");
    EXPECT_EQ(drive_.read("OUTSIDE/TARGET"), outside) << result.output;
    EXPECT_EQ(fs::last_write_time(drive_.host("OUTSIDE/TARGET")), Day(c.link_day));
    if (c.refused == nullptr) {
      EXPECT_EQ(drive_.read(Pop("JOHN.FLD")), inside + "\n" + outside + "\n") << result.output;
      EXPECT_FALSE(drive_.exists(Pop("JOHN.BSY")));
      continue;
    }
    EXPECT_TRUE(HasLine(result.output, c.refused)) << result.output;
    EXPECT_TRUE(HasLine(result.output, "Internal Error 5 at " +
                                           std::string(c.dual ? "430" : "420") +
                                           " PLEASE REPORT!"));
    EXPECT_EQ(fs::is_symlink(drive_.host(Pop(c.link))), c.symbolic);
    EXPECT_EQ(drive_.read(Pop(c.link)), outside);
    if (c.dual) {
      EXPECT_EQ(drive_.read(Pop(other)), inside);
    }
  }
}

// A link to another file of the same drive is followed as it always was.
TEST_F(HostileStoreTest, LinksInsideTheDriveKeepWorking) {
  Put("DRIVE/MAVO/KEEP/JOHN", "From john\nno LF", 1);
  fs::create_directories(drive_.host(Pop("")));
  fs::create_symlink("../KEEP/JOHN", drive_.host(Pop("JOHN.FLD")));
  const RunResult result = Run("");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(drive_.read("DRIVE/MAVO/KEEP/JOHN"), "From john\nno LF\n");
}

std::string Messages(const std::string& who, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "From " + who + std::to_string(i) + " Mon Dec 20 10:00:00 2010\n"
            "Subject: message " + std::to_string(i) + "\n\n" + std::string(200, 'b') + "\n";
  }
  return text;
}

// A merge whose write or flush fails part way (a full disk, the file-size limit of the
// process, a failing disk) leaves both files exactly as they were; the run after it merges
// them once.
TEST_F(HostileStoreTest, FailedMergeLeavesBothFilesAsTheyWere) {
  const std::string busy = Messages("busy", 3000);      // the destination, older
  const std::string folder = Messages("folder", 3000);  // the source
  const std::string traced = "strace -f -qq -o /dev/null -P '" +
                             drive_.host(Pop("JOHN.BSY")).string() +
                             "' -e trace=write,fsync -e inject=";
  struct Case {
    const char* name;
    std::string prefix;  // what makes the destination's writes fail
    const char* error_line;
  };
  const Case cases[] = {
      {"disk full on the third write", traced + "write:error=ENOSPC:when=3",
       "Internal Error 39 at 430 PLEASE REPORT!"},
      {"flush fails", traced + "fsync:error=EIO", "Internal Error 29 at 430 PLEASE REPORT!"},
      // The limit is one mebibyte; the merged file would be 1.4.
      {"file-size limit", "bash -c 'ulimit -f 1024; exec \"$0\"'",
       "Internal Error 39 at 430 PLEASE REPORT!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_.host("DRIVE/MAVO/POP"));
    Put(Pop("JOHN.BSY"), busy, 0);
    Put(Pop("JOHN.FLD"), folder, 0);
    const RunResult failed = Run("", c.prefix);
    EXPECT_EQ(failed.exit_code, 0) << failed.output;
    EXPECT_TRUE(HasLine(failed.output, c.error_line)) << failed.output;
    EXPECT_TRUE(drive_.read(Pop("JOHN.BSY")) == busy);
    EXPECT_TRUE(drive_.read(Pop("JOHN.FLD")) == folder);
    const RunResult rerun = Run("");
    EXPECT_EQ(rerun.exit_code, 0) << rerun.output;
    EXPECT_TRUE(drive_.read(Pop("JOHN.FLD")) == busy + "\n" + folder) << rerun.output;
    EXPECT_FALSE(drive_.exists(Pop("JOHN.BSY")));
  }
}

// Too few descriptors to read the mail authority file: "too many open files" (4), and the
// run still closes with its summary as its last line.
TEST_F(HostileStoreTest, OpenFileLimitIsReportedAndTheRunCloses) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open a pipe; with no descriptor left they report at random.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // Descriptors the test runner left open are closed first, so that six are the program's:
  // the standard three, the drive's root and the store's lock, held for the whole run, and
  // the control file's while it is read.
  const RunResult result = Run("", "bash -c 'for fd in /proc/$$/fd/*; do n=${fd##*/}; "
                                   "[ $n -gt 2 ] && eval \"exec $n>&-\"; done; ulimit -n 6; "
                                   "exec \"$0\"'");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(HasLine(result.output, "Internal Error 4 at 220 PLEASE REPORT!")) << result.output;
  const std::string closing = "Found No POP3 folder files in 0 directories.\r\n";
  ASSERT_GE(result.output.size(), closing.size());
  EXPECT_EQ(result.output.substr(result.output.size() - closing.size()), closing);
}

// A source larger than the free space of its destination's drive is not merged at all.
TEST_F(HostileStoreTest, MergeThatCannotFitIsNotBegun) {
  const std::string busy = Messages("busy", 10);
  const std::string folder = Messages("folder", 6000);
  Put(Pop("JOHN.BSY"), busy, 0);
  Put(Pop("JOHN.FLD"), folder, 0);
  const RunResult result = Run("", "", "BOXMEND_FREE_C=" + std::to_string(folder.size()));
  EXPECT_TRUE(HasLine(result.output,
                      "  * Not enough free disk space to merge mailbox C:\\MAVO\\POP\\JOHN.BSY"))
      << result.output;
  EXPECT_TRUE(drive_.read(Pop("JOHN.BSY")) == busy);
  EXPECT_TRUE(drive_.read(Pop("JOHN.FLD")) == folder);
}

// A writer appends to the merge's source while it is read (its first read held back by the
// tracer for three seconds, long after the writer has begun): the source is not erased, the
// append is undone, and the next run merges every message once. Under the leases the
// writer's open breaks the source's lease, which the merge sees at its next read; without
// them (a run without the right to take leases on files of another owner) the source's
// changed stamp tells.
TEST_F(HostileStoreTest, SourceWrittenDuringTheMergeIsKept) {
  const std::string busy = Messages("busy", 10);
  const std::string folder = Messages("folder", 10);
  const std::string late = Messages("late", 1);
  struct Case {
    const char* name;
    const char* prefix;  // before the tracer
    std::vector<std::string> lines;
  } cases[] = {
      {"under leases", "",
       {"  + Mailbox C:\\MAVO\\POP\\JOHN.FLD is open in another program; left as it is."}},
      {"without leases", "setpriv --bounding-set -lease ",
       {"* Warning: file leases are not available on drive C:; a mailbox open in another "
        "program is seen only by what it writes.",
        "  + Error: C:\\MAVO\\POP\\JOHN.FLD changed while it was merged; both files left as "
        "they were"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_.host("DRIVE/MAVO/POP"));
    Put(Pop("JOHN.BSY"), busy, 0);
    Put(Pop("JOHN.FLD"), folder, 0);
    // Files of another owner, as a mail server's user would have them.
    ASSERT_EQ(RunShell(drive_.root(), "chown 1000 " + drive_.host(Pop("JOHN.BSY")).string() + " " +
                                          drive_.host(Pop("JOHN.FLD")).string())
                  .exit_code,
              0);
    drive_.write("late", late);
    const std::string source = drive_.host(Pop("JOHN.FLD")).string();
    const std::string trace = drive_.host("trace").string();
    fs::remove(trace);
    // The writer waits for the program's open of the source, then appends while its first
    // read is held back.
    const std::string done = drive_.host("written").string();
    fs::remove(done);
    const std::string writer = "( for i in $(seq 500); do grep -q openat '" + trace +
                               "' 2>/dev/null && break; sleep 0.01; done; cat '" +
                               drive_.host("late").string() + "' >> '" + source + "'; touch '" +
                               done + "' ) & ";
    // The program opens the file by its path below the drive's root, and reads it through
    // the descriptor, which strace names by its whole path.
    const RunResult result =
        Run("", std::string(c.prefix) + "strace -f -qq -o '" + trace +
                    "' -P MAVO/POP/JOHN.FLD -P '" + source +
                    "' -e trace=openat2,pread64 -e inject=pread64:delay_enter=3000000",
            "BOXMEND_FREE_C=100000000", writer);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(result.output, line)) << result.output;
    // The writer finishes once the program has let the source go.
    ASSERT_EQ(RunShell(drive_.root(), "for i in $(seq 1000); do [ -e '" + done +
                                          "' ] && exit 0; sleep 0.01; done; exit 1")
                  .exit_code,
              0);
    EXPECT_TRUE(drive_.read(Pop("JOHN.BSY")) == busy);
    EXPECT_TRUE(drive_.read(Pop("JOHN.FLD")) == folder + late);
    const RunResult rerun = Run("");
    EXPECT_TRUE(drive_.read(Pop("JOHN.FLD")) == busy + "\n" + folder + late) << rerun.output;
  }
}

// A chain of 600 directories with a mailbox in each: deeper than the host's path limit lets
// the program reach. With /S the first directory out of reach is named, not skipped in
// silence; with /C no directory whose tree could not all be moved back is parked, so every
// mailbox stays where the server looks for it.
TEST_F(HostileStoreTest, TreeDeeperThanTheHostsPathLimit) {
  const std::string pop = drive_.host("DRIVE/MAVO/POP").string();
  const std::string build = "python3 -c \"import os\nos.makedirs('" + pop + "')\n"
                            "os.chdir('" + pop + "')\nfor i in range(600):\n"
                            " open('JOHN.FLD', 'w').write('From a\\nx\\n')\n"
                            " os.mkdir('L%07d' % i)\n os.chdir('L%07d' % i)\"";
  ASSERT_EQ(RunShell(drive_.root(), build).exit_code, 0);
  const RunResult listed = Run("/S");
  EXPECT_EQ(listed.exit_code, 0) << listed.output.substr(0, 2000);
  EXPECT_NE(
      listed.output.find(" + Warning: Unable to read directory C:\\MAVO\\POP\\L0000000\\"),
      std::string::npos);
  EXPECT_NE(listed.output.find("; it and its subdirectories are left out.\r\n"), std::string::npos);
  const RunResult compacted = Run("/S /C");
  EXPECT_EQ(compacted.exit_code, 0);
  EXPECT_NE(compacted.output.find(": part of its tree cannot be reached; it is left as it is."),
            std::string::npos);
  const RunResult counted = RunShell(
      drive_.root(), "find DRIVE -name JOHN.FLD | wc -l; find DRIVE -name '*.BAK' | wc -l");
  EXPECT_EQ(counted.output, "600\n0\n");
  RunShell(drive_.root(), "rm -rf DRIVE/MAVO/POP");
}

// With /S, a subdirectory of a mailbox directory is swapped for a link to a directory outside
// the drive while an earlier mailbox is purged (just before its copy takes its place). The
// subdirectory's turn comes after that: nothing outside is purged, repaired or erased.
TEST(SwappedDirectoryTest, SubdirectorySwappedForALinkOutIsNeverWorkedOn) {
  TempDrive drive;
  const std::string deleted = "From b@x Mon Dec 20 10:00:00 2010 [|d|]\r\nSubject: d\r\n\r\nx\r\n";
  const std::string kept = "From a@x Mon Dec 20 10:00:00 2010\r\nSubject: k\r\n\r\nx\r\n";
  testing::WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n",
                      "POP3 john@x.org * * C:\\MAVO\\POP\\JOHN\r\n");
  drive.write("MAVO/POP/JOHN.FLD", kept + deleted);
  drive.write("MAVO/POP/SUB/MARY.FLD", kept);
  const fs::path outside = drive.root().string() + "-outside";
  const std::vector<std::pair<std::string, std::string>> outside_files = {
      {"X.FLD", kept + deleted}, {"X.IDX", "index"}, {"EMPTY.FLD", ""}, {"BAD.FLD", "junk"}};
  fs::create_directories(outside);
  for (const auto& [name, bytes] : outside_files) {
    std::ofstream(outside / name, std::ios::binary) << bytes;
  }
  testing::RunResult result;
  {
    const filesys::FaultPlan plan({filesys::BeforeCall(
        filesys::HostCall::kRename,
        [&](const std::string&) {
          fs::rename(drive.host("MAVO/POP/SUB"), drive.host("MAVO/AWAY"));
          fs::create_directory_symlink(outside, drive.host("MAVO/POP/SUB"));
        },
        1, "*/MAVO/POP/JOHN.BAK")});
    result = testing::RunInProcess("/S /E /F");
    EXPECT_EQ(plan.Hits(0), 1);
  }
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kept) << result.output;
  for (const auto& [name, bytes] : outside_files) {
    std::ifstream in(outside / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(outside_files.size()))
      << result.output;
  fs::remove_all(outside);
}

}  // namespace
}  // namespace boxmend
