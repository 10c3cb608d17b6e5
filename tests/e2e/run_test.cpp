// The whole program, run as the user runs it: exit codes, the summary line, /E, the crash
// marker and failures in the middle of a repair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"

namespace boxmend {
namespace {

using testing::HasLine;
using testing::kBanner;
using testing::RunProgram;
using testing::RunResult;
using testing::RunShell;
using testing::TempDrive;
using testing::WriteStore;

// Enough free space for the working-drive check whatever the test machine has.
constexpr const char* kRoomy = "BOXMEND_FREE_C=100000000";
// user.DOSATTRIB as Samba 4.17 writes it: an empty text part, version 5, valid flags for
// the attributes and the create time, the attributes (byte 12), the create time.
std::string SambaDosAttrib(unsigned char attributes) {
  std::string value("\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00"
                    "\x80\x3e\xd5\xde\xb1\x9d\xd9\x01",
                    24);
  value[12] = static_cast<char>(attributes);
  return value;
}

bool SetDosAttrib(const std::filesystem::path& path, const std::string& value) {
  return ::setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
}

std::string DosAttribOf(const std::filesystem::path& path) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  return size < 0 ? "none" : std::string(value, static_cast<std::size_t>(size));
}

constexpr const char* kNoAges = "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=0 POP_UNREAD=0\r\n";

std::string Mailboxes(std::initializer_list<const char*> paths) {
  std::string lines;
  for (const char* path : paths) lines += std::string("POP3 u@x.org * * ") + path + "\r\n";
  return lines;
}

// Writes to regular files limited to blocks of 1024 bytes; the program itself makes a write
// beyond fail with EFBIG instead of being killed by the limit's signal.
RunResult RunWithFileLimit(const TempDrive& drive, const std::string& arguments, int blocks) {
  return RunShell(drive.root(), std::string("env ") + kRoomy +
                                    " bash -c 'ulimit -f " +
                                    std::to_string(blocks) + "; exec " + BOXMEND_BINARY + " " +
                                    arguments + "'");
}

// Every open of the one host file fails with EACCES, as for a file the user may not read.
RunResult RunWithUnreadableFile(const TempDrive& drive, const std::string& relative) {
  // The leak checker cannot work under a tracer; the sanitized build would report that.
  // Files of the drive are opened by their path below the drive's root.
  return RunShell(drive.root(), std::string("env ASAN_OPTIONS=detect_leaks=0 ") + kRoomy +
                                    " strace -f -qq -o /dev/null -P '" + relative +
                                    "' -e trace=openat2 -e inject=openat2:error=EACCES " +
                                    BOXMEND_BINARY);
}

// Standard output to a full disk or to a pipe whose reader is gone. The child gets the
// default SIGPIPE (Python's subprocess restores it), as from a shell.
RunResult RunWithBrokenOutput(const TempDrive& drive, const std::string& arguments,
                              bool closed_pipe) {
  const std::string program = std::string("env ") + kRoomy + " " + BOXMEND_BINARY + " " + arguments;
  if (!closed_pipe) return RunShell(drive.root(), program + " >/dev/full");
  return RunShell(drive.root(),
                  "python3 -c 'import os, subprocess, sys\n"
                  "r, w = os.pipe()\nos.close(r)\n"
                  "code = subprocess.call(sys.argv[1:], stdout=w)\n"
                  "sys.exit(code if code >= 0 else 128 - code)' " + program);
}

// A report that could not be written is a failure of its own, told by the exit code, and
// the run still does all its work: the stranded busy mailbox is unlocked, the bad one set
// aside. A run that fails keeps its own code.
TEST(RunTest, UnwritableReportEndsWithExitCodeFour) {
  struct Case {
    const char* name;
    const char* arguments;
    bool with_control_file;
    int exit_code;
  } cases[] = {
      {"help", "'/?'", true, 4},
      {"a run with work to do", "/V", true, 4},
      {"no control file", "", false, 1},
  };
  for (const bool closed_pipe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closed_pipe ? ", closed pipe" : ", full disk"));
      TempDrive drive;
      if (c.with_control_file) WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
      const std::string mail = "From a@x.org Mon Dec 20 10:00:00 2010\r\nSubject: s\r\n\r\nbody\r\n";
      drive.write("MAVO/POP/JOHN.BSY", mail);
      drive.write("MAVO/POP/JOHN.LCK", "");
      drive.write("MAVO/POP/ODD.FLD", "not a mailbox\r\n");
      const RunResult result = RunWithBrokenOutput(drive, c.arguments, closed_pipe);
      EXPECT_EQ(result.exit_code, c.exit_code);
      // Nobody saw the report: standard error says so, in one line.
      const std::string reason = closed_pipe ? "Broken pipe" : "No space left on device";
      EXPECT_EQ(result.errors, c.exit_code != 4 ? ""
                                                : "boxmend: error: the report could not be written "
                                                  "to standard output (" +
                                                      reason + "); the run did its work.\n");
      if (c.with_control_file && c.exit_code == 4 && std::string(c.arguments) == "/V") {
        EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), mail);
        EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
        EXPECT_TRUE(drive.exists("MAVO/POP/ODD.BAD"));
      }
    }
  }
}

// With standard output and standard error on the system journal (JOURNAL_STREAM names the
// stream), every line ends in LF, and internal-error and warning lines carry their priority;
// the text of each line is the report's.
TEST(RunTest, OnTheSystemJournalLinesEndInLfAndCarryTheirPriority) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN", "C:\\MAVO\\POP\\ANN"}));
  drive.write("MAVO/POP/JOHN.BSY", "From a@x.org Mon Dec 20 10:00:00 2010\r\n\r\nbody\r\n");
  // A mailbox without its last line end, with a second hard link: the repair is refused
  // with an internal error.
  drive.write("ANN.DAT", "From a@x.org Mon Dec 20 10:00:00 2010\r\n\r\nno end");
  std::filesystem::create_hard_link(drive.host("ANN.DAT"), drive.host("MAVO/POP/ANN.FLD"));
  const auto run = [&](bool on_journal) {
    drive.write("BOXMEND.TMP", "C:\\MAVO\\POP\\JOHN\r\n");  // an old crash marker: a warning
    std::filesystem::remove(drive.host("MAVO/POP/JOHN.FLD"));
    drive.write("MAVO/POP/JOHN.BSY", "From a@x.org Mon Dec 20 10:00:00 2010\r\n\r\nbody\r\n");
    const std::string out = drive.root().string() + ".out";
    const std::string stream = on_journal ? "JOURNAL_STREAM=$(stat -c %d:%i '" + out + "') " : "";
    RunShell(drive.root(), "exec >'" + out + "' 2>&1; " + stream + "exec env " + kRoomy + " " +
                               BOXMEND_BINARY + " help");
    std::string bytes = drive.read("../" + std::filesystem::path(out).filename().string());
    std::filesystem::remove(out);
    return bytes;
  };
  const std::string plain = run(false);
  const std::string journal = run(true);
  ASSERT_NE(plain.find("\r\nInternal Error 5 at 420 PLEASE REPORT!\r\n"), std::string::npos)
      << plain;
  ASSERT_NE(plain.find("\n* WARNING: Old \"BOXMEND.TMP\" found."), std::string::npos) << plain;
  std::string expected = std::regex_replace(plain, std::regex("\r\n"), "\n");
  expected =
      std::regex_replace(expected, std::regex("\n(Internal Error|Too many internal)"), "\n<3>$1");
  expected =
      std::regex_replace(expected, std::regex("\n(\\* WARNING|boxmend: warning)"), "\n<4>$1");
  EXPECT_EQ(journal, expected);
  EXPECT_EQ(journal.find('\r'), std::string::npos);
  EXPECT_NE(journal.find("\n<4>boxmend: warning: ignored on the command line"), std::string::npos);
}

// The sample store copied to drive C:, every host name below the root passed through
// spell (directories too).
void CopySampleStore(const TempDrive& drive, std::string (*spell)(std::string)) {
  namespace fs = std::filesystem;
  const fs::path store = fs::path(BOXMEND_SOURCE_DIR) / "examples" / "store";
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(store)) {
    fs::path target = drive.root();
    for (const fs::path& part : fs::relative(entry.path(), store)) target /= spell(part.string());
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::copy_file(entry.path(), target);
    }
  }
}

// Messages for the rewrite tests: one the run keeps as it is, one the scan repairs (an empty
// To: address) and one the purge drops (received in 2010).
const std::string kKept = "From a@x.org Mon Dec 20 10:00:00 2010\r\nTo: <b@x.org>\r\n"
                          "From: <a@x.org>\r\nSubject: kept\r\n\r\nBody.\r\n";
const std::string kEmptyTo = "From a@x.org Mon Dec 20 10:00:00 2010\r\nTo: <>\r\n"
                             "From: <a@x.org>\r\nSubject: fixed\r\n\r\nBody.\r\n";
const std::string kOld = "From a@x.org Mon Dec 20 10:00:00 2010\r\n"
                         "Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
                         "To: <b@x.org>\r\nFrom: <a@x.org>\r\nSubject: old\r\n\r\nBody.\r\n";

// The report in capitals, with the clock's time of day and the compaction's seconds blanked:
// two runs a second apart must still compare equal.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  text = std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "hh:mm:ss");
  return std::regex_replace(text, std::regex("IT TOOK [0-9]+ SECOND"), "IT TOOK n SECOND");
}

std::set<std::string> HostNames(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A store whose owner spells names in small letters keeps them so through every change the
// run makes: unlock (john), merge (mary), purge (john, paul, sam), cut-back copy (rita),
// corruption repair (tom) and compaction (the directory itself). A mixed extension takes the
// program's letters, the base stays. The run does what it does to the store spelled in
// capitals.
TEST(RunTest, HostSpellingsSurviveEveryChange) {
  TempDrive capitals;
  CopySampleStore(capitals, [](std::string name) { return name; });
  const RunResult expected = RunProgram(capitals.root(), "/F /E /C /V", kRoomy);
  ASSERT_EQ(expected.exit_code, 0) << expected.output;

  TempDrive small;
  CopySampleStore(small, [](std::string name) {
    if (name.rfind("PAUL.", 0) == 0) return "Paul." + name.substr(5, 1) +
                                             std::string(1, static_cast<char>(std::tolower(name[6]))) +
                                             name.substr(7);  // Paul.FlD, Paul.IdX
    if (name.rfind("TOM.", 0) == 0) return name;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return name;
  });
  const RunResult result = RunProgram(small.root(), "/F /E /C /V", kRoomy);
  EXPECT_EQ(result.exit_code, 0);
  // Names from listings are shown as the host spells them; otherwise the runs are alike.
  EXPECT_EQ(Upper(result.output), Upper(expected.output));
  EXPECT_EQ(HostNames(small.root()), std::set<std::string>{"mavo"});
  EXPECT_EQ(HostNames(small.host("mavo")), (std::set<std::string>{"auth.txt", "mavo.ctl", "pop"}));
  EXPECT_EQ(HostNames(small.host("mavo/pop")),
            (std::set<std::string>{"john.fld", "mary.fld", "Paul.FLD", "rita.fld", "sam.fld",
                                   "TOM.FLD"}));
  for (const char* name : {"JOHN", "MARY", "RITA", "SAM"}) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(small.read("mavo/pop/" + lower + ".fld"),
              capitals.read(std::string("MAVO/POP/") + name + ".FLD"))
        << name;
  }
  EXPECT_EQ(small.read("mavo/pop/Paul.FLD"), capitals.read("MAVO/POP/PAUL.FLD"));
}

TEST(RunTest, ExitCodes) {
  struct Case {
    const char* name;
    const char* control;  // nullptr: no control file
    std::string authority;  // empty: no mail authority file
    const char* arguments;
    const char* env;
    int exit_code;
    const char* line;  // a line the run prints
  } cases[] = {
      {"help", kNoAges, "", "'/?'", kRoomy, 0, "/? =This help display."},
      {"invalid switch", kNoAges, "", "/x", kRoomy, 1,
       "Error: Invalid command line switch \"/X\""},
      {"invalid retrieved age", kNoAges, "", "/R0", kRoomy, 1,
       "Error: Invalid retrieved message age given on command line."},
      {"no control file", nullptr, "", "", kRoomy, 1,
       "Error: Can't locate the MAVO.CTL in the current path or C:\\MAVO."},
      {"no MAIL_AUTH line", "SMTP POP_READ=3\r\n", "", "", kRoomy, 0,
       "* No mail authority file found."},
      {"mail authority file missing", kNoAges, "", "", kRoomy, 2,
       "Error: Mail authority file \"C:\\MAVO\\AUTH.TXT\" not found!"},
      {"one byte short of the working space", kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}), "",
       "BOXMEND_FREE_C=1048575", 2,
       "ERROR: The available disk space does not appear to be enough to create"},
      {"exactly the working space", kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}), "",
       "BOXMEND_FREE_C=1048576", 0, "Found No POP3 folder files in 1 directory."},
      {"invalid mailbox name", kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN.FLD"}), "", kRoomy, 3,
       "   + 1 error found"},
      {"no mailbox directory", kNoAges, "; POP3 nobody * * C:\\X\\Y\r\n", "", kRoomy, 0,
       "* Warning: No mailbox directories found?"},
      {"normal end", kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}), "", kRoomy, 0,
       "Found No POP3 folder files in 1 directory."},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    if (c.control != nullptr) drive.write("MAVO/MAVO.CTL", c.control);
    if (!c.authority.empty()) drive.write("MAVO/AUTH.TXT", c.authority);
    const RunResult result = RunProgram(drive.root(), c.arguments, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.output;
    EXPECT_TRUE(HasLine(result.output, c.line)) << c.name << "\n" << result.output;
    EXPECT_EQ(result.output.rfind(kBanner, 0), 0u) << c.name;
    if (c.exit_code != 3) {
      EXPECT_FALSE(drive.exists("BOXMEND.TMP")) << c.name;
    }
  }
}

TEST(RunTest, TooManyDirectoriesLeavesTheCrashMarker) {
  TempDrive drive;
  std::string authority;
  for (int i = 0; i <= 1000; ++i) authority += "POP3 u * * C:\\D" + std::to_string(i) + "\\X\r\n";
  WriteStore(drive, kNoAges, authority);
  const RunResult result = RunProgram(drive.root(), "", kRoomy);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(HasLine(result.output, " + Error: Too many directories to process. Please consoladate."));
  EXPECT_TRUE(HasLine(result.output, "          Maximum supported directories: 1000"));
  EXPECT_TRUE(drive.exists("BOXMEND.TMP"));
}

TEST(RunTest, FloppyDriveStopsBeforeTheMailboxList) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.mkdir("FLOPPY");
  const RunResult result = RunProgram(drive.host("FLOPPY"), "",
                                      "BOXMEND_DRIVE_A=" + drive.host("FLOPPY").string());
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_TRUE(HasLine(result.output,
                      "ERROR: We appear to be running on a floppy drive. This program needs to"));
  EXPECT_TRUE(HasLine(result.output, "       Please run this program from a hard drive."));
  EXPECT_EQ(result.output.find("* Building list"), std::string::npos);
}

TEST(RunTest, WorkingDirectoryOutsideEveryDrive) {
  TempDrive drive;
  drive.mkdir("DRIVE");
  const RunResult result =
      RunProgram(drive.root(), "", "BOXMEND_DRIVE_C=" + drive.host("DRIVE").string());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find(drive.root().string()), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("BOXMEND_DRIVE_"), std::string::npos);
}

TEST(RunTest, SummaryLineForms) {
  struct Case {
    const char* name;
    int directories;
    int files_each;  // empty folder files in each directory
    const char* summary;
  } cases[] = {
      {"none in one directory", 1, 0, "Found No POP3 folder files in 1 directory."},
      {"none in two directories", 2, 0, "Found No POP3 folder files in 2 directories."},
      {"one in one directory", 1, 1, "Found 1 POP3 folder file in 1 directory."},
      {"grouped thousands", 3, 412, "Found 1,236 POP3 folder files in 3 directories."},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    std::string authority;
    for (int d = 0; d < c.directories; ++d) {
      const std::string dir = "MAVO/P" + std::to_string(d);
      authority += "POP3 u * * C:\\MAVO\\P" + std::to_string(d) + "\\BOX\r\n";
      drive.mkdir(dir);
      for (int f = 0; f < c.files_each; ++f) drive.write(dir + "/M" + std::to_string(f) + ".FLD", "");
    }
    drive.write("MAVO/P0/NOTES.TXT", "not a folder file");
    WriteStore(drive, kNoAges, authority);
    const RunResult result = RunProgram(drive.root(), "", kRoomy);
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_TRUE(HasLine(result.output, c.summary)) << c.name << "\n" << result.output;
  }
}

TEST(RunTest, WholeReportOfACleanStore) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN", "C:\\MAVO\\POP\\MARY"}));
  drive.write("MAVO/POP/JOHN.FLD", "From a\r\nSubject: x\r\n\r\nbody\r\n");
  drive.write("MAVO/POP/MARY.FLD", "");
  const RunResult result = RunProgram(drive.root(), "", kRoomy);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            kBanner +
            "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
            "* Active Options:\r\n"
            "   - No old message roll-off\r\n"
            "   - No retrieved message roll-off\r\n"
            "   + Remove mailbox Index files\r\n"
            "   - Ignore empty mailbox files\r\n"
            "   - Ignore message corruption\r\n"
            "   - Local path processing mode\r\n"
            "   - Ignore directory extensions\r\n"
            "   - Normal reporting mode\r\n"
            "   - Only scan active POP3 directories\r\n"
            "* Building list of mailboxes found in C:\\MAVO\\AUTH.TXT\r\n"
            "   + 1 unique mailbox directory found\r\n"
            "   + 2 mailboxes defined\r\n"
            "* Removing all index files in the following path\r\n"
            "   + C:\\MAVO\\POP\\\r\n"
            "* Searching for dual state and locked mailboxes\r\n"
            "* Scanning C:\\MAVO\\POP\\\r\n"
            "Found 2 POP3 folder files in 1 directory.\r\n");
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), "From a\r\nSubject: x\r\n\r\nbody\r\n");
  EXPECT_TRUE(drive.exists("MAVO/POP/MARY.FLD"));
}

TEST(RunTest, RemoveEmptyErasesEmptyFolderFilesAndTheirIndexes) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.write("MAVO/POP/JOHN.FLD", "From a\n");
  drive.write("MAVO/POP/JOHN.IDX", "index");
  drive.write("MAVO/POP/EMPTY.FLD", "");
  drive.write("MAVO/POP/EMPTY.IDX", "index");
  const RunResult result = RunProgram(drive.root(), "/E /I", kRoomy);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(drive.exists("MAVO/POP/EMPTY.FLD"));
  EXPECT_FALSE(drive.exists("MAVO/POP/EMPTY.IDX"));
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), "From a\n");
  EXPECT_TRUE(drive.exists("MAVO/POP/JOHN.IDX"));
  EXPECT_TRUE(HasLine(result.output, "Found 2 POP3 folder files in 1 directory."));
}

// Read-only, hidden and system empty mailboxes stay, with their attributes in Samba's
// binary form as well as in the text form.
TEST(RunTest, RemoveEmptyLeavesProtectedFolderFiles) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.write("MAVO/POP/JOHN.FLD", "From a\n");
  struct Case {
    const char* file;
    std::string dos_attrib;
    bool stays;
  } cases[] = {
      {"MAVO/POP/RO.FLD", SambaDosAttrib(0x21), true},
      {"MAVO/POP/HIDDEN.FLD", SambaDosAttrib(0x22), true},
      {"MAVO/POP/SYSTEM.FLD", SambaDosAttrib(0x24), true},
      {"MAVO/POP/ROTEXT.FLD", "0x21", true},
      {"MAVO/POP/PLAIN.FLD", SambaDosAttrib(0x20), false},
  };
  for (const Case& c : cases) {
    drive.write(c.file, "");
    if (!SetDosAttrib(drive.host(c.file), c.dos_attrib)) GTEST_SKIP() << "no user xattrs here";
  }
  const RunResult result = RunProgram(drive.root(), "/E", kRoomy);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  for (const Case& c : cases) {
    EXPECT_EQ(drive.exists(c.file), c.stays) << c.file << "\n" << result.output;
    if (c.stays) {
      EXPECT_EQ(DosAttribOf(drive.host(c.file)), c.dos_attrib) << c.file;
    }
  }
}

// Run as root, a purged or repaired mailbox of another user stays that user's: owner, group,
// mode and attributes as before, with the archive bit set in the form they were kept in.
TEST(RunTest, RewrittenMailboxKeepsOwnerModeAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
  struct Case {
    const char* name;
    const char* arguments;
    std::string mailbox;
    std::string dos_attrib;
    std::string rewritten_attrib;
  } cases[] = {
      {"the purge drops a message", "30", kKept + kOld, SambaDosAttrib(0x00), SambaDosAttrib(0x20)},
      {"the scan repairs one", "/F", kKept + kEmptyTo, SambaDosAttrib(0x80), SambaDosAttrib(0xA0)},
      {"the text form stays text", "30", kKept + kOld, "0x0", "0x20"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
    drive.write("MAVO/POP/JOHN.FLD", c.mailbox);
    const std::filesystem::path host = drive.host("MAVO/POP/JOHN.FLD");
    if (!SetDosAttrib(host, c.dos_attrib)) GTEST_SKIP() << "no user xattrs here";
    ASSERT_EQ(::chown(host.c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod(host.c_str(), 0660), 0);
    struct stat before {};
    ASSERT_EQ(::stat(host.c_str(), &before), 0);

    const RunResult result = RunProgram(drive.root(), c.arguments, kRoomy);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.output;
    struct stat after {};
    ASSERT_EQ(::stat(host.c_str(), &after), 0) << c.name;
    EXPECT_NE(after.st_ino, before.st_ino) << c.name << ": not rewritten";
    EXPECT_NE(drive.read("MAVO/POP/JOHN.FLD"), c.mailbox) << c.name;
    EXPECT_EQ(after.st_uid, 1234u) << c.name;
    EXPECT_EQ(after.st_gid, 4321u) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0660u) << c.name;
    EXPECT_EQ(DosAttribOf(host), c.rewritten_attrib) << c.name;
  }
}

// Run as an ordinary user over a mailbox of another user that it may read and write, a
// rewrite could not give the copy the mailbox's owner: it is abandoned, and the mailbox
// stays as it was, its owner's.
TEST(RunTest, RewriteThatCannotKeepTheOwnerIsAbandoned) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting up another user's mailbox takes root";
  constexpr const char* kTraitsRefused =
      "  + Error: unable to give the copy of C:\\MAVO\\POP\\JOHN.FLD the mailbox's owner, mode "
      "and attributes; left as it was.";
  struct Case {
    const char* name;
    const char* arguments;
    std::string mailbox;
    const char* report;
  } cases[] = {
      {"the purge", "30", kKept + kOld, kTraitsRefused},
      {"the scan", "/F", kKept + kEmptyTo, kTraitsRefused},
      {"the cut-back", "/F", "stray\r\n" + kKept, "Internal Error 5 at 420 PLEASE REPORT!"},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    TempDrive drive;
    WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
    drive.write("MAVO/POP/JOHN.FLD", c.mailbox);
    const std::filesystem::path host = drive.host("MAVO/POP/JOHN.FLD");
    for (const char* directory : {"", "MAVO", "MAVO/POP"}) {
      ASSERT_EQ(::chown(drive.host(directory).c_str(), kNobody, kNobody), 0) << directory;
    }
    ASSERT_EQ(::chown(host.c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod(host.c_str(), 0666), 0);

    const RunResult result = RunShell(
        drive.root(), std::string("env ") + kRoomy + " setpriv --reuid=65534 --regid=65534 " +
                          "--clear-groups " + BOXMEND_BINARY + " " + c.arguments);
    EXPECT_TRUE(HasLine(result.output, c.report)) << c.name << "\n" << result.output;
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), c.mailbox) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(host.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_uid, 1234u) << c.name;
    for (const char* companion : {"MAVO/POP/JOHN.BSY", "MAVO/POP/JOHN.BAK", "MAVO/POP/JOHN.WRK"}) {
      EXPECT_FALSE(drive.exists(companion)) << c.name << ": " << companion;
    }
  }
}

// The index file of a mailbox that the corruption scan or the purge changed goes, also with
// /I; one whose mailbox stayed as it was stays.
TEST(RunTest, IndexFileGoesWithAChangedMailbox) {
  struct Case {
    const char* name;
    const char* arguments;
    std::string mailbox;
    bool index_left;
  } cases[] = {
      {"the scan repairs an empty address", "/F /I", kKept + kEmptyTo, false},
      {"the scan finds nothing", "/F /I", kKept + kKept, true},
      {"the purge drops an old message", "30 /I", kKept + kOld, false},
      {"the purge keeps everything", "30 /I", kKept + kKept, true},
      {"no ages: no purge", "/I", kKept + kOld, true},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
    drive.write("MAVO/POP/JOHN.FLD", c.mailbox);
    drive.write("MAVO/POP/JOHN.IDX", "index");
    const RunResult result = RunProgram(drive.root(), c.arguments, kRoomy);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.output;
    EXPECT_EQ(drive.exists("MAVO/POP/JOHN.IDX"), c.index_left) << c.name << "\n" << result.output;
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD") == c.mailbox, c.index_left) << c.name;
  }
}

TEST(RunTest, OldCrashMarkerIsReportedAndTheRunGoesOn) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.write("BOXMEND.TMP", "C:\\OLD\\BOX\r\n");
  const RunResult result = RunProgram(drive.root(), "", kRoomy);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(HasLine(result.output,
                      "* WARNING: Old \"BOXMEND.TMP\" found. This may indicate a crash from "
                      "previous run. Please report."));
  EXPECT_TRUE(HasLine(result.output, "Found No POP3 folder files in 1 directory."));
  EXPECT_FALSE(drive.exists("BOXMEND.TMP"));
}

// Three mailboxes that need the cut-back repair, each with a read-only work file in the way:
// every repair fails and is reported; the third failure ends the run.
TEST(RunTest, InternalErrorsTwoSurvivedTheThirdEndsTheRun) {
  for (int failing : {2, 3}) {
    TempDrive drive;
    const std::string content = "stray\r\nFrom a\r\nbody\r\n";
    std::string authority;
    for (int i = 0; i < failing; ++i) {
      const std::string name = "BOX" + std::to_string(i);
      authority += "POP3 u * * C:\\MAVO\\POP\\" + name + "\r\n";
      drive.write("MAVO/POP/" + name + ".FLD", content);
      drive.write("MAVO/POP/" + name + ".WRK", "in the way");
      std::filesystem::permissions(drive.host("MAVO/POP/" + name + ".WRK"),
                                   std::filesystem::perms::owner_read);
    }
    WriteStore(drive, kNoAges, authority);
    const RunResult result = RunProgram(drive.root(), "/F", kRoomy);
    EXPECT_TRUE(HasLine(result.output, "Internal Error 5 at 420 PLEASE REPORT!")) << result.output;
    for (int i = 0; i < failing; ++i) {
      EXPECT_EQ(drive.read("MAVO/POP/BOX" + std::to_string(i) + ".FLD"), content) << failing;
    }
    if (failing == 2) {
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_TRUE(HasLine(result.output, "Found 2 POP3 folder files in 1 directory."));
      EXPECT_FALSE(drive.exists("BOXMEND.TMP"));
    } else {
      EXPECT_EQ(result.exit_code, 1) << result.output;
      EXPECT_TRUE(HasLine(result.output, "Too many internal errors! PLEASE REPORT!"));
      // The run still closes with its summary, as the last line.
      const std::string closing = "Found 3 POP3 folder files in 1 directory.\r\n";
      ASSERT_GE(result.output.size(), closing.size());
      EXPECT_EQ(result.output.substr(result.output.size() - closing.size()), closing);
      EXPECT_EQ(drive.read("BOXMEND.TMP"),
                "C:\\MAVO\\POP\\BOX0\r\nC:\\MAVO\\POP\\BOX1\r\nC:\\MAVO\\POP\\BOX2\r\n");
    }
  }
}

// Under /D the internal-error line is followed by the host call that failed and its host
// path; without /D the report is what it always was.
TEST(RunTest, DebugModeNamesTheHostCallAndPathOfAnInternalError) {
  for (const char* arguments : {"/F", "/F /D"}) {
    TempDrive drive;
    WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
    drive.write("MAVO/POP/JOHN.FLD", "stray\r\nFrom a\r\nbody\r\n");
    drive.write("MAVO/POP/JOHN.WRK", "in the way");
    std::filesystem::permissions(drive.host("MAVO/POP/JOHN.WRK"),
                                 std::filesystem::perms::owner_read);
    const RunResult result = RunProgram(drive.root(), arguments, kRoomy);
    const std::string report = "Internal Error 5 at 420 PLEASE REPORT!\r\n";
    const std::size_t at = result.output.find(report);
    ASSERT_NE(at, std::string::npos) << result.output;
    const std::string next = result.output.substr(at + report.size());
    const std::string named = "[D] open " + drive.host("MAVO/POP/JOHN.WRK").string() + "\r\n";
    EXPECT_EQ(next.compare(0, named.size(), named) == 0, std::string(arguments) == "/F /D")
        << arguments << "\n" << result.output;
    EXPECT_EQ(result.output.find("[D] open "), result.output.find(named)) << result.output;
  }
}

// Out of memory in the merge of a dual state is that mailbox's failure, as a failed DOS
// call there is: the append is undone and the sweep goes on with the next directory.
TEST(RunTest, OutOfMemoryInAMergeSkipsOnlyThatMailbox) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN", "C:\\MAVO\\BOX\\MARY"}));
  // One line longer than the address space the run may use: the reader must hold it whole.
  const std::string huge = "From a\r\n" + std::string(std::size_t{160} << 20, 'x') + "\r\n";
  drive.write("MAVO/POP/JOHN.FLD", huge);
  drive.write("MAVO/POP/JOHN.BSY", "From b\r\nbody\r\n");
  drive.write("MAVO/BOX/MARY.BSY", "From c\r\nbody\r\n");
  const RunResult result =
      RunShell(drive.root(), std::string("env BOXMEND_FREE_C=1000000000 bash -c 'ulimit -v ") +
                                 "120000; exec " + BOXMEND_BINARY + "'");
  EXPECT_TRUE(HasLine(result.output, "Internal Error 8 at 430 PLEASE REPORT!")) << result.output;
  EXPECT_TRUE(HasLine(result.output, "   + Unlocking C:\\MAVO\\BOX\\MARY.BSY")) << result.output;
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.BSY"), "From b\r\nbody\r\n");
  EXPECT_TRUE(drive.read("MAVO/POP/JOHN.FLD") == huge);
  EXPECT_EQ(drive.read("MAVO/BOX/MARY.FLD"), "From c\r\nbody\r\n");
}

// The work copy of a large mailbox cannot be written past 8 KiB: the repair stops part way,
// and the mailbox is back in its folder file with every byte, nothing else left beside it.
TEST(RunTest, WriteFailureInTheMiddleOfARepairLeavesTheMailboxWhole) {
  TempDrive drive;
  std::string content = "stray bytes\r\n";
  for (int i = 0; i < 400; ++i) {
    content += "From sender" + std::to_string(i) + "@x.org Mon Dec 20 10:00:00 2010\r\n"
               "Subject: message " + std::to_string(i) + "\r\n\r\nBody line.\r\n";
  }
  ASSERT_GT(content.size(), 16384u);
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.write("MAVO/POP/JOHN.FLD", content);
  const RunResult result = RunWithFileLimit(drive, "/F", 8);
  EXPECT_NE(result.output.find(" at 420 PLEASE REPORT!\r\n"), std::string::npos) << result.output;
  EXPECT_TRUE(drive.read("MAVO/POP/JOHN.FLD") == content);
  for (const char* ext : {"BSY", "WRK", "BAD"}) {
    EXPECT_FALSE(drive.exists(std::string("MAVO/POP/JOHN.") + ext)) << ext;
  }
}

TEST(RunTest, UnreadableFolderFileIsReportedAndKept) {
  TempDrive drive;
  WriteStore(drive, kNoAges, Mailboxes({"C:\\MAVO\\POP\\JOHN"}));
  drive.write("MAVO/POP/JOHN.FLD", "From a\r\nb");
  drive.write("MAVO/POP/MARY.FLD", "From a\r\nb");
  // The check opens the mailbox once it is locked, under its busy name.
  const RunResult result = RunWithUnreadableFile(drive, "MAVO/POP/JOHN.BSY");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(HasLine(result.output, "Internal Error 5 at 420 PLEASE REPORT!")) << result.output;
  EXPECT_TRUE(HasLine(result.output, "Found 2 POP3 folder files in 1 directory."));
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), "From a\r\nb");
  EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
  EXPECT_EQ(drive.read("MAVO/POP/MARY.FLD"), "From a\r\nb\n");
}

TEST(RunTest, BadInputNeverCrashes) {
  struct Case {
    const char* name;
    std::string authority;
    const char* arguments;
    int exit_code;
  } cases[] = {
      {"unmapped drive", Mailboxes({"Q:\\NOWHERE\\JOHN", "C:\\MAVO\\POP\\MARY"}), "", 0},
      {"unmapped drive, verbose", Mailboxes({"Q:\\NOWHERE\\JOHN"}), "/V", 0},
      {"a directory that is a file", Mailboxes({"C:\\MAVO\\AFILE\\JOHN"}), "/V", 0},
      {"NUL bytes in a path", std::string("POP3 u * * C:\\MA\0VO\\JOHN\r\n", 26), "/V", 0},
      {"a line of 100 KB", "POP3 u * * C:\\MAVO\\" + std::string(100 * 1024, 'P') + "\\JOHN\r\n",
       "/V", 0},
      {"eight-bit names", Mailboxes({"C:\\MAVO\\P\xc4\xe4\\J\x81RGEN"}), "/V /S", 0},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write("MAVO/AFILE", "a file");
    WriteStore(drive, kNoAges, c.authority);
    const RunResult result = RunProgram(drive.root(), c.arguments, kRoomy);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("\r\nFound "), std::string::npos) << c.name << "\n"
                                                                 << result.output;
  }
}

}  // namespace
}  // namespace boxmend
