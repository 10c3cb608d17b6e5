// Keeping purged mail, as a user sees it from the shell: the refusals at the start, the
// expiry of old kept runs, --kept and --restore, and what the kept files and directories are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesys/kept_mail.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend {
namespace {

using testing::kBanner;
using testing::RunProgram;
using testing::TempDrive;
using testing::TempKeep;
using testing::WriteStore;

// Both messages carry the same date in their separator lines, but this one also has a Received
// line. The tests expect a run given 30 days to purge this one and leave kStays, which has none.
// It is 121 bytes long, the figure behind the byte counts the tests expect.
const std::string kOld =
    "From old@x Mon Jan  1 12:00:00 2001\nReceived: from a by b; Mon, 01 Jan 2001 12:00:00 "
    "+0000\nMessage-ID: <old@x>\n\nold body\n";
// It stands first in the mailboxes, with kOld after it. A purge therefore leaves exactly these
// bytes, and a restore that appends the kept mail gives back kStays + kOld byte for byte.
const std::string kStays = "From new@x Mon Jan  1 12:00:00 2001\nMessage-ID: <new@x>\n\nbody\n";

// John's mailbox is there under its normal name, Mary's under the busy name, so a run meets both
// states. Tests that want a single mailbox remove MARY.BSY afterwards. Calling this again puts the
// purged message back, which a test needs before a second run that is to have something to keep.
void MakeStore(const TempDrive& drive) {
  WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n",
             "POP3 john * * C:\\MAVO\\POP\\JOHN\r\nPOP3 mary * * C:\\MAVO\\POP\\MARY\r\n");
  drive.write("MAVO/POP/JOHN.FLD", kStays + kOld);
  drive.write("MAVO/POP/MARY.BSY", kStays + kOld);
}

// A keep variable that cannot be used, or a keep directory in the store, ends the run with
// a line that names it and touches nothing (the busy file stays busy, no list is left).
TEST(KeepTest, UnusableKeepSettingsAreRefusedAtTheStart) {
  TempDrive drive;
  MakeStore(drive);
  TempKeep keep;
  // The path free of links, so that one case below names a directory in the store plainly. Another
  // case reaches the same directory through the link "store" made inside the keep directory, and
  // both must be refused.
  const std::string root = std::filesystem::canonical(drive.root()).string();
  const std::string dir = keep.root().string();
  std::filesystem::create_directory_symlink(keep.root(), keep.root().string() + "-link");
  // The unnamed stream creates an empty file and closes it in the same statement. It serves as the
  // keep path that exists but is not a directory.
  std::ofstream(dir + "/file");
  drive.mkdir("MAVO/POP/KEEP");
  std::filesystem::create_directory_symlink(drive.host("MAVO"), keep.root() / "store");
  // The env text goes in front of the program as arguments of the env command, so "-u NAME" takes
  // a variable away and "NAME=value" sets one. The last two cases can be refused only after the
  // configuration is read, since it alone tells which directories hold mailboxes. Their output
  // therefore has the start of the run before the error.
  struct Case {
    std::string env;
    std::string output;  // after the banner; "..." stands for the start of the run
  } cases[] = {
      {"BOXMEND_KEEP=/nonexistent", "Error: BOXMEND_KEEP=/nonexistent: the keep directory does not exist.\r\n"},
      {"BOXMEND_KEEP=" + dir + "/file",
       "Error: BOXMEND_KEEP=" + dir + "/file: the keep path is not a directory.\r\n"},
      {"BOXMEND_KEEP=" + dir + "-link",
       "Error: BOXMEND_KEEP=" + dir + "-link: the keep directory is a symbolic link; name the "
       "directory itself.\r\n"},
      {"BOXMEND_KEEP=" + dir + "-link/",
       "Error: BOXMEND_KEEP=" + dir + "-link/: the keep directory is a symbolic link; name the "
       "directory itself.\r\n"},
      {"BOXMEND_KEEP_DAYS=abc",
       "Error: BOXMEND_KEEP_DAYS=abc: the days to keep must be a whole number (0 keeps for ever).\r\n"},
      {"BOXMEND_KEEP_DAYS=-1",
       "Error: BOXMEND_KEEP_DAYS=-1: the days to keep must be a whole number (0 keeps for ever).\r\n"},
      {"BOXMEND_KEEP_DAYS=1234567890",
       "Error: BOXMEND_KEEP_DAYS=1234567890: the days to keep must be a whole number (0 keeps for "
       "ever).\r\n"},
      {"-u BOXMEND_KEEP BOXMEND_KEEP_DAYS=3", "Error: BOXMEND_KEEP_DAYS is set, but BOXMEND_KEEP is not.\r\n"},
      {"BOXMEND_KEEP=" + root + "/MAVO/POP/KEEP",
       "...Error: BOXMEND_KEEP=" + root + "/MAVO/POP/KEEP lies in the mailbox directory "
       "C:\\MAVO\\POP\\; keep the mail outside the store.\r\n"},
      {"BOXMEND_KEEP=" + dir + "/store/POP/KEEP",
       "...Error: BOXMEND_KEEP=" + dir + "/store/POP/KEEP lies in the mailbox directory "
       "C:\\MAVO\\POP\\; keep the mail outside the store.\r\n"},
  };
  // The cases share one store. That works because every refusal must leave it as it was, which the
  // end of the loop body checks before the next case starts.
  for (const Case& c : cases) {
    const testing::RunResult result = RunProgram(drive.root(), "30", c.env);
    EXPECT_EQ(result.exit_code, 1) << c.env;
    if (c.output.starts_with("...")) {
      // substr(3) takes off the three dots, so "...Error: x" is compared as "Error: x". Matching
      // the end of the output also proves that the run printed nothing after the error, right
      // behind the count of the two mailboxes.
      EXPECT_TRUE(result.output.ends_with(
          "   + 2 mailboxes defined\r\n" + c.output.substr(3)))
          << c.env << "\n" << result.output;
    } else {
      EXPECT_EQ(result.output, kBanner + c.output) << c.env;
    }
    EXPECT_EQ(drive.read("MAVO/POP/MARY.BSY"), kStays + kOld) << c.env;
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays + kOld) << c.env;
    EXPECT_FALSE(drive.exists("BOXMEND.TMP")) << c.env;
    // A default-constructed directory_iterator is the end iterator, so the two are equal just when
    // the directory is empty. A run that had begun to keep mail there would have left an entry.
    EXPECT_EQ(std::filesystem::directory_iterator(drive.host("MAVO/POP/KEEP")),
              std::filesystem::directory_iterator())
        << c.env;
  }
}

// Kept runs older than BOXMEND_KEEP_DAYS go at the start of a run, by the start their names
// give, each journaled; nothing in the keep directory that is not a kept run of ours is
// touched, and 0 days keeps everything.
TEST(KeepTest, OldKeptRunsExpireByTheirNames) {
  TempDrive drive;
  MakeStore(drive);
  TempKeep keep;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Makes a kept run whose name says it began the given number of days and one minute ago. The
  // minute puts the age clearly past the full days: run(8) is 691260 seconds old against a limit
  // of 7 * 86400 = 604800, run(6) is 518460. The directories themselves are all new, so an expiry
  // that went by file times would find nothing old. With ours false the restore log is left out,
  // and the tree must then not count as a kept run.
  auto run = [&](std::int64_t days_ago, bool ours = true) {
    const std::string name = filesys::KeptRunNameOf(now - days_ago * 86400 - 60);
    std::filesystem::create_directories(keep.root() / name / "C/MAVO/POP");
    std::ofstream(keep.root() / name / "C/MAVO/POP/JOHN.FLD") << kOld;
    if (ours) std::ofstream(keep.root() / name / filesys::kRestoreLogName);
    return name;
  };
  const std::string ten = run(10);
  const std::string eight = run(8);
  const std::string six = run(6);
  const std::string not_ours = run(30, false);
  // Three more entries that must survive: a link with an old run's name that leads to a real kept
  // run, a plain file with an old run's name, and a directory whose name is not a run's. Following
  // the link would cost the six-day-old run its mail.
  std::filesystem::create_directory_symlink(keep.root() / six,
                                            keep.root() / filesys::KeptRunNameOf(now - 40 * 86400));
  std::ofstream(keep.root() / filesys::KeptRunNameOf(now - 50 * 86400)) << "a file";
  std::filesystem::create_directory(keep.root() / "old-stuff");
  const std::vector<std::string> untouched = keep.Runs();
  // The order matters: with 0 days nothing goes, so the second round starts from the same entries.
  // The other way round, the ten and eight day old runs would already be missing when the 0 days
  // are checked.
  for (const char* days : {"0", "7"}) {
    // The round before has purged the mailbox. Without the old message back in it, this run would
    // have nothing to keep, and the check of its own tree below would fail.
    MakeStore(drive);
    const std::filesystem::path journal = drive.root() / "journal.jsonl";
    const testing::RunResult result =
        RunProgram(drive.root(), "30 /V", std::string("BOXMEND_KEEP_DAYS=") + days +
                                           " BOXMEND_JOURNAL=" + journal.string());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<std::string> expired;
    for (const nlohmann::json& record : testing::ReadJournal(journal)) {
      if (record["event"] != "kept_run_expired") continue;
      expired.push_back(record["kept_run"]);
      // The keep directory lies on no DOS drive of the store, so an expired run is named by its
      // host path alone and the DOS path is null.
      EXPECT_TRUE(record["dos_path"].is_null());
      EXPECT_EQ(record["host_path"], (keep.root() / record["kept_run"].get<std::string>()).string());
    }
    std::filesystem::remove(journal);
    // What was there before and is still there; the one entry that is new is this run's tree.
    std::vector<std::string> left;
    std::string own;
    for (const std::string& entry : keep.Runs()) {
      if (std::find(untouched.begin(), untouched.end(), entry) != untouched.end()) {
        left.push_back(entry);
      } else {
        own = entry;
      }
    }
    // This must stop the test rather than just record a failure. Had the run kept nothing, own
    // would still be empty, and the remove_all below would be given the keep directory itself.
    ASSERT_TRUE(filesys::KeptRunStartOf(own)) << own;
    std::ifstream kept(keep.root() / own / "C/MAVO/POP/JOHN.FLD", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), kOld) << "this run's own";
    // The tree has to go before the next round, which takes any entry not listed in untouched for
    // its own.
    std::filesystem::remove_all(keep.root() / own);
    if (std::string(days) == "0") {
      EXPECT_TRUE(expired.empty());
      EXPECT_EQ(left, untouched);
      continue;
    }
    // The comparison covers the order too: the older run is journaled first. The six-day-old run
    // and the entries that are not kept runs must not appear.
    EXPECT_EQ(expired, (std::vector<std::string>{ten, eight}));
    std::vector<std::string> expected = untouched;
    std::erase(expected, ten);
    std::erase(expected, eight);
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(testing::HasLine(result.output, "[V] * Erasing kept mail older than 7 days"))
        << result.output;
    EXPECT_TRUE(testing::HasLine(result.output, "[V]    + " + ten)) << result.output;
  }
  // The listing above proves only that the entry is still there. This looks inside it, at the mail
  // of the 30-day-old tree without a restore log.
  EXPECT_TRUE(std::filesystem::exists(keep.root() / not_ours / "C/MAVO/POP/JOHN.FLD"));
}

// A preview keeps nothing and erases no kept run, but its report is the real run's (the
// expired run named as it would go) and its summary tells what the run would keep.
TEST(KeepTest, APreviewKeepsNothingAndTellsWhatARunWould) {
  TempDrive drive;
  MakeStore(drive);
  // A trial preview tells whether the machine can set one up at all; if not, the test is skipped
  // rather than failed. The store is written anew afterwards, so what follows does not depend on
  // what the trial did.
  if (RunProgram(drive.root(), "--preview").output.find("The preview cannot be set up") !=
      std::string::npos) {
    GTEST_SKIP() << "no preview can be set up here";
  }
  MakeStore(drive);
  TempKeep keep;
  const std::string old_run =
      filesys::KeptRunNameOf(static_cast<std::int64_t>(std::time(nullptr)) - 10 * 86400);
  std::filesystem::create_directories(keep.root() / old_run / "C/MAVO/POP");
  std::ofstream(keep.root() / old_run / "C/MAVO/POP/JOHN.FLD") << kOld;
  // The restore log marks the tree as a kept run. Without it the real run would leave the tree
  // alone, and the expiry checks at the end would fail.
  std::ofstream(keep.root() / old_run / filesys::kRestoreLogName);
  const std::vector<std::string> runs_before = keep.Runs();
  // The preview has to come before the real run. It leaves the store as it was, so both work on
  // the same mailboxes; after a real run the old messages would be gone and the preview would have
  // nothing to report.
  const testing::RunResult preview = RunProgram(drive.root(), "--preview --summary 30 /V");
  EXPECT_EQ(preview.exit_code, 0) << preview.output;
  EXPECT_EQ(keep.Runs(), runs_before) << "nothing kept, nothing expired";
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays + kOld);
  // One old message from each of the two mailboxes: 2 * 121 = 242 bytes.
  const std::string would = std::to_string(2 * kOld.size());
  EXPECT_TRUE(testing::HasLine(
      preview.output, "  Kept: 2 messages (" + would + " bytes) a real run would keep in BOXMEND_KEEP"))
      << preview.output;
  const testing::RunResult run = RunProgram(drive.root(), "--summary 30 /V");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(testing::HasLine(run.output, "  Kept: 2 messages (" + would +
                                               " bytes) kept in BOXMEND_KEEP"))
      << run.output;
  // Reduces a run's output to what the preview and the real run must have in common. It stops at
  // the summary, whose Kept line is worded differently in the two, and drops the lines that depend
  // on time. Without a summary, find gives npos and the whole text is used.
  auto report = [](const std::string& output) {
    std::string text = output.substr(0, output.find("* Summary of the"));
    // Elapsed times and the clock's time of day differ between the two runs.
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      const bool clock = line.find("setting of \"") != std::string::npos;
      if (line.find("second(s)") == std::string::npos && !clock) kept += line + "\n";
      // A last line without a line end gives npos: substr then takes all that is left, and setting
      // at to the size of the text ends the loop. Otherwise the 2 steps over the "\r\n".
      at = end == std::string::npos ? text.size() : end + 2;
    }
    return kept;
  };
  EXPECT_EQ(report(preview.output), report(run.output));
  EXPECT_TRUE(testing::HasLine(run.output, "[V]    + " + old_run)) << run.output;
  const std::vector<std::string> runs_after = keep.Runs();
  EXPECT_EQ(std::count(runs_after.begin(), runs_after.end(), old_run), 0) << "expired by the run";
  EXPECT_EQ(runs_after.size(), 1u) << "the run's own tree";
}

// A restore is journaled, and it is refused while a run holds the store, as a second run is.
TEST(KeepTest, ARestoreIsJournaledAndNeverMeetsARun) {
  TempDrive drive;
  MakeStore(drive);
  // Leaves John's as the one mailbox with mail to keep, so the restore below must journal exactly
  // one record.
  std::filesystem::remove(drive.host("MAVO/POP/MARY.BSY"));
  TempKeep keep;
  ASSERT_EQ(RunProgram(drive.root(), "30").exit_code, 0);
  ASSERT_EQ(keep.Runs().size(), 1u);
  const std::string name = keep.Runs().front();
  const std::string restore = "--restore " + name;
  {
    // The test plays the other run by holding an exclusive lock on the store's control file.
    // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test. O_CLOEXEC
    // keeps the descriptor out of the started program, so the lock ends with the close here and
    // the next restore can go ahead.
    const int held = ::open(drive.host("MAVO/MAVO.CTL").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const testing::RunResult refused = RunProgram(drive.root(), restore);
    ::close(held);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(testing::HasLine(refused.output,
                                 "Error: Another BoxMend run is at work on this store (it holds "
                                 "\\MAVO\\MAVO.CTL)."))
        << refused.output;
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays);
  }
  const std::filesystem::path journal = drive.root().string() + ".journal.jsonl";
  const testing::RunResult restored =
      RunProgram(drive.root(), restore, "BOXMEND_JOURNAL=" + journal.string());
  EXPECT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays + kOld);
  std::vector<std::string> events;
  for (const nlohmann::json& record : testing::ReadJournal(journal)) {
    if (record["event"] == "mail_restored") events.push_back(record["dos_path"]);
  }
  std::filesystem::remove(journal);
  // The restore's record names the busy file the kept mail went into.
  EXPECT_EQ(events, (std::vector<std::string>{"C:\\MAVO\\POP\\JOHN.BSY"}));
}

// --kept lists what each run kept; --restore puts it back once, under the run's lock; both
// need BOXMEND_KEEP and take no switches.
TEST(KeepTest, KeptListsAndRestoreRestores) {
  TempDrive drive;
  MakeStore(drive);
  // The line before the first separator makes the mailbox malformed, and /F has it cut back. The
  // stray text is kept under a separator of its own, followed by the purged message. The listing
  // therefore counts 2 messages, and its size is the 121 bytes of kOld, 5 for "junk\n" and the
  // length of that separator.
  drive.write("MAVO/POP/MARY.FLD", "junk\n" + kStays + kOld);
  std::filesystem::remove(drive.host("MAVO/POP/MARY.BSY"));
  TempKeep keep;
  ASSERT_EQ(RunProgram(drive.root(), "30 /F").exit_code, 0);
  ASSERT_EQ(keep.Runs().size(), 1u);
  const std::string name = keep.Runs().front();
  EXPECT_EQ(keep.Kept("C/MAVO/POP/MARY.FLD"), filesys::KeptStraySeparator() + "junk\n" + kOld)
      << "the cut-back and the purge of one run go to one kept file";
  const std::string listing = kBanner + "* Kept mail in " + keep.root().string() +
                              " (each run kept 7 days)\r\n"
                              "* Kept run " + name + "\r\n"
                              "   + C:\\MAVO\\POP\\JOHN.FLD: 1 message, " +
                              std::to_string(kOld.size()) + " bytes\r\n"
                              "   + C:\\MAVO\\POP\\MARY.FLD: 2 messages, " +
                              std::to_string(kOld.size() + 5 + filesys::KeptStraySeparator().size()) +
                              " bytes\r\n"
                              "Found 1 kept run.\r\n";
  testing::RunResult result = RunProgram(drive.root(), "--kept");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, listing);
  // Naming one mailbox limits the restore to it: Mary's, from the same kept run, must stay purged.
  // The single quotes keep the shell from taking the backslashes as escapes.
  result = RunProgram(drive.root(), "--restore " + name + " 'C:\\MAVO\\POP\\JOHN.FLD'");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays + kOld);
  EXPECT_EQ(drive.read("MAVO/POP/MARY.FLD"), kStays);
  // A restore does not take the kept mail away. The file is still listed with its size, now marked
  // as restored.
  result = RunProgram(drive.root(), "--kept");
  EXPECT_NE(result.output.find("JOHN.FLD: 1 message, " + std::to_string(kOld.size()) +
                               " bytes (restored)\r\n"),
            std::string::npos)
      << result.output;
  // Arguments that must be refused with one error right after the banner. The run name in the last
  // case has the proper form but belongs to no kept run here. That none of them restored anything
  // is checked after the loop, on Mary's mailbox.
  struct Case {
    std::string arguments;
    std::string env;
    int exit_code;
    std::string output;
  } cases[] = {
      {"--kept", "-u BOXMEND_KEEP", 1,
       "Error: --kept needs BOXMEND_KEEP, the directory of the kept mail.\r\n"},
      {"--kept " + name, "", 1, "Error: --kept takes no switches.\r\n"},
      {"/V --restore " + name, "", 1,
       "Error: --restore takes no switches, only the kept run and the mailboxes to restore.\r\n"},
      {"--restore", "", 1,
       "Error: --restore needs the name of a kept run (boxmend --kept lists them).\r\n"},
      {"--restore 20000101T000000Z", "", 1,
       "Error: no kept run 20000101T000000Z in " + keep.root().string() +
           " (boxmend --kept lists them).\r\n"},
  };
  for (const Case& c : cases) {
    result = RunProgram(drive.root(), c.arguments, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments;
    EXPECT_EQ(result.output, kBanner + c.output) << c.arguments;
  }
  // A question mark asks for the help even beside --kept, which refuses other arguments. It is
  // quoted so that the shell does not take it for a file name pattern.
  EXPECT_NE(RunProgram(drive.root(), "--kept '?'").output.find("/? =This help display."),
            std::string::npos);
  EXPECT_EQ(drive.read("MAVO/POP/MARY.FLD"), kStays);
}

// A mailbox of another user with mode 0660: its kept file has its owner and group and mode
// 0600 in a run's tree of mode 0700, and the mailbox, purged and then restored, keeps its
// owner, group and mode.
TEST(KeepTest, KeptFilesAreTheMailboxOwnersAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
  TempDrive drive;
  MakeStore(drive);
  TempKeep keep;
  const std::string mailbox = drive.host("MAVO/POP/JOHN.FLD").string();
  ASSERT_EQ(::chown(mailbox.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(mailbox.c_str(), 0660), 0);
  ASSERT_EQ(RunProgram(drive.root(), "30", "-u BOXMEND_KEEP_DAYS 'BOXMEND_FREE_C=99999999'").exit_code, 0);
  const std::filesystem::path tree = keep.root() / keep.Runs().front();
  struct stat info;
  // The empty name stands for the top of the run's tree. The directories belong to root, who runs
  // the program here, and are closed to everyone else; the kept file alone goes to the mailbox's
  // owner.
  for (const char* dir : {"", "C", "C/MAVO", "C/MAVO/POP"}) {
    ASSERT_EQ(::lstat((tree / dir).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(info.st_uid, 0u) << dir;
  }
  ASSERT_EQ(::lstat((tree / "C/MAVO/POP/JOHN.FLD").c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission bits along with set-id and sticky:
  // a regular file's 0100600 becomes 0600. The mailbox's own 0660 must not carry over to the kept
  // file.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  // The first round, with no arguments, starts nothing and looks at the mailbox as the purge left
  // it. The second restores the mail first and then makes the same checks, so the two rewrites are
  // tested separately.
  for (const std::string& arguments : {std::string(), "--restore " + keep.Runs().front()}) {
    if (!arguments.empty()) {
      ASSERT_EQ(RunProgram(drive.root(), arguments).exit_code, 0);
    }
    ASSERT_EQ(::lstat(mailbox.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u) << arguments;
    EXPECT_EQ(info.st_uid, 1234u) << arguments;
    EXPECT_EQ(info.st_gid, 5678u) << arguments;
  }
  // Shows that the restore did rewrite the mailbox. Without this, the checks of owner and mode
  // would also pass if it had done nothing.
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kStays + kOld);
}

}  // namespace
}  // namespace boxmend
