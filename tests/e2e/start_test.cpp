// The start of a run, as a user sees it from the shell: banner, help, command-line errors,
// the control file search and the option listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace boxmend {
namespace {

using testing::kBanner;
using testing::RunProgram;
using testing::TempDrive;
using testing::WriteStore;

// Environment text for RunProgram, written as the shell will read it: the single quotes keep the
// backslash literal, so the program gets C:\COMMAND.COM. RunOnTerminal takes a list instead and
// gets the same setting without the quotes.
constexpr const char* kDosShell = "COMSPEC='C:\\COMMAND.COM'";

// Compares the whole output, so any change to the wording, spacing or line ends of the help must
// be made here too. Nothing is written to the drive first: help has to work without a control
// file.
TEST(StartTest, HelpIsTheBannerAndTheHelpTextExactly) {
  TempDrive drive;
  const std::string help =
      kBanner +
      "\r\n"
      "This is a tool designed to be run before the MAVO boots. It looks in the\r\n"
      "current directory followed by the C:\\MAVO directory for the MAVO.CTL file.\r\n"
      "If a mail authority (MAIL_AUTH) file is referenced in the MAVO.CTL it is\r\n"
      "searched to locate all POP3 mail boxes.\r\n"
      "\r\n"
      "This tool can detect and repair the following:\r\n"
      " - Fix stranded busy mailboxes and unlock the files\r\n"
      " - Fix mailboxes marked both locked and unlocked at the same time\r\n"
      " - Remove empty mailboxes\r\n"
      " - Remove all pre-MAVO 6.0 mailbox index files\r\n"
      " - Age out old mail from active mailbox files\r\n"
      " - Fix un-terminated mailbox files (incorrect ending byte)\r\n"
      " - Find and repair corrupted POP3 folder files\r\n"
      " - Fix common message corruptions that crash email clients\r\n"
      "\r\n"
      "Syntax: BOXMEND [age] [/C] [/D] [/E] [/F] [/I] [/N] [/R#] [/V] [/?]\r\n"
      "\r\n"
      "age=The number of DAYS old that a message must be to be removed from a POP\r\n"
      "    mail box. The default of Zero (0) means do not age, -1 means follow system.\r\n"
      "/C =Compact directory after processing. This removes any DOS directory\r\n"
      "    extensions and may help improve disk performance.\r\n"
      "/D =Debug mode. This is more verbose than verbose mode.\r\n"
      "/E =Remove all empty mailbox files and any matching index files.\r\n"
      "/F =Find and repair common POP3 message corruptions.\r\n"
      "/I =Do not remove non-empty POP3 index files. The default removes all.\r\n"
      "/N =Network mode. This ignores drive letters used in control files and\r\n"
      "    may allow use of BoxMend through a LAN connection to the MAVO.\r\n"
      "/R#=Remove messages marked as retrieved (MAVO 6.0+ only) older than # days.\r\n"
      "/S =Include child subdirectories.\r\n"
      "/V =Verbose mode. This shows extra information to standard output.\r\n"
      "/? =This help display.\r\n";
  // The quotes stop the shell from treating ? as a file name pattern. The second form shows that ?
  // is also found behind another switch letter and after an age, and that the help is then the
  // only output.
  for (const char* arguments : {"'/?'", "30 '/V?'"}) {
    const testing::RunResult result = RunProgram(drive.root(), arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments;
    EXPECT_EQ(result.output, help) << arguments;
  }
}

// The drive stays empty, and a missing control file would also end with exit code 1. Only the
// exact output shows that the command line was refused before the search for that file began.
TEST(StartTest, CommandLineErrorsEndWithExitCodeOne) {
  TempDrive drive;
  // The rows cover a missing, a fractional and a too large number. A repeated switch counts as
  // invalid the second time. With "30 /x /y" the age is taken and everything left over is reported
  // in one message, in upper case. With "/N /C" the LAN notice still comes out before the refusal.
  struct Case {
    const char* arguments;
    std::string output;
  } cases[] = {
      {"/R", "Error: Invalid retrieved message age given on command line.\r\n"},
      {"/R0.5", "Error: Invalid retrieved message age given on command line.\r\n"},
      {"/R40000", "Error: Invalid retrieved message age given on command line.\r\n"},
      {"40000", "Error: Invalid age given on command line.\r\n"},
      {"/V /V", "Error: Invalid command line switch \"/V\"\r\n"},
      {"30 /x /y", "Error: Invalid command line switch \"/X /Y\"\r\n"},
      {"/N /C",
       "NOTICE: performance will be noticeably slower through a LAN.\r\n"
       "Error: Directory compacting is not supported through a LAN connection.\r\n"},
  };
  for (const Case& c : cases) {
    const testing::RunResult result = RunProgram(drive.root(), c.arguments, kDosShell);
    EXPECT_EQ(result.exit_code, 1) << c.arguments;
    EXPECT_EQ(result.output, kBanner + c.output) << c.arguments;
  }
}

// Options as a Linux user types them: help and version answer at once; anything else of
// that form is refused before the store is touched (a busy file stays busy).
TEST(StartTest, LinuxOptionsHelpVersionOrRefusal) {
  TempDrive drive;
  // A store with real work waiting: a normal run would unlock the busy file and remove the index,
  // so finding both afterwards proves that a run stopped early.
  WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", "POP3 john * * C:\\MAVO\\POP\\JOHN\r\n");
  drive.write("MAVO/POP/JOHN.BSY", "From a\r\n\r\nbody\r\n\x1a");
  drive.write("MAVO/POP/JOHN.IDX", "index");
  const std::string dos_help = RunProgram(drive.root(), "'/?'").output;
  // Serves as the expected text for the help rows below, so those rows only prove that the
  // spellings agree with each other. The content is checked after the loop.
  const std::string help = RunProgram(drive.root(), "--help").output;
  // Help and the refusals carry the banner, while --version prints its single line without it.
  // BOXMEND_PACKAGE_VERSION has to be a string literal, because it is joined to its neighbours at
  // compile time. A small -v is neither --version nor /V and is refused.
  struct Case {
    const char* arguments;
    int exit_code;
    std::string output;
  } cases[] = {
      {"--help", 0, help},
      {"-h", 0, help},
      {"/V --help", 0, help},
      {"--version", 0, "boxmend " BOXMEND_PACKAGE_VERSION
                       " (MAVO POP3 Mailbox Repair Tool build 20110122)\r\n"},
      {"-v", 1, kBanner + "Error: Unknown option -v. Type BOXMEND /? for help.\r\n"},
      {"/F 30 --dry-run", 1,
       kBanner + "Error: Unknown option --dry-run. Type BOXMEND /? for help.\r\n"},
  };
  // All rows share one drive, and the last run of this test needs the busy file they leave behind,
  // so no row may be added here that performs maintenance.
  for (const Case& c : cases) {
    const testing::RunResult result = RunProgram(drive.root(), c.arguments, kDosShell);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments;
    EXPECT_EQ(result.output, c.output) << c.arguments;
    EXPECT_TRUE(drive.exists("MAVO/POP/JOHN.BSY")) << c.arguments;
    EXPECT_TRUE(drive.exists("MAVO/POP/JOHN.IDX")) << c.arguments;
  }
  // --help is the DOS help text, then a short section on what a Linux user sets and types.
  ASSERT_EQ(help.substr(0, dos_help.size()), dos_help);
  // Relies on the ASSERT above: if the help were shorter than the DOS text, substr would throw
  // std::out_of_range instead of reporting a failed check.
  const std::string linux_section = help.substr(dos_help.size());
  // 13 is the length of the expected heading: 2 for the first line end, 9 for "On Linux:" and 2
  // for the second line end.
  EXPECT_EQ(linux_section.substr(0, 13), "\r\nOn Linux:\r\n");
  // Looks only for the names a user has to find, so the sentences around them can be reworded
  // freely.
  for (const char* named : {"BOXMEND_DRIVE_<X>", "BOXMEND_FREE_<X>", "BOXMEND_JOURNAL",
                            "BOXMEND_KEEP=", "BOXMEND_KEEP_DAYS", "--preview", "--summary",
                            "--version", "Exit codes: 0", "; 4 ", "man 8 boxmend"}) {
    EXPECT_NE(linux_section.find(named), std::string::npos) << named;
  }
  // Walks the help line by line. The length end - start leaves out the line end, and start = end +
  // 2 steps over it: "\r\nOn Linux:\r\n" gives the lengths 0 and 9. The limit of 79 keeps each
  // line within an 80-column screen.
  for (std::size_t start = 0, end; (end = help.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
  // A DOS-form line with leftover text still runs the maintenance when nobody is at a
  // terminal to ask, and says on standard error what it ignored.
  const testing::RunResult run = RunProgram(drive.root(), "help", kDosShell + std::string(" BOXMEND_FREE_C=99999999"));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The busy file survived all the rows above, so its absence now shows that this run did the
  // maintenance. A bare "help" is leftover text, not a request for help.
  EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY")) << run.output;
  // An exact match, so the warning has to be the only thing on standard error.
  EXPECT_EQ(run.errors,
            "boxmend: warning: ignored on the command line (neither a switch nor an age): "
            "\"help\"\n");
}

// At a terminal, leftover text makes the run ask before it touches anything; only a yes
// goes on.
TEST(StartTest, LeftoverTextAtATerminalAsksFirst) {
  // An empty answer and the end of input count as no, which ends with exit code 1. A yes may be
  // short or long, in either case and with a blank in front.
  struct Case {
    const char* keys;
    int exit_code;
    bool unlocked;
  } cases[] = {
      {"n\n", 1, false}, {"\n", 1, false},    {"\x04", 1, false},  // the end of input
      {"y\n", 0, true},  {" Yes\n", 0, true},
  };
  for (const Case& c : cases) {
    // Most checks below print only the program's output, so this names the keys that were typed
    // when one fails.
    SCOPED_TRACE(base::Quoted(c.keys));
    // A yes turns the busy file into JOHN.FLD, so each row needs a store of its own.
    TempDrive drive;
    WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", "POP3 john * * C:\\MAVO\\POP\\JOHN\r\n");
    drive.write("MAVO/POP/JOHN.BSY", "From a\r\n\r\nbody\r\n");
    const testing::TerminalRun run =
        testing::RunOnTerminal(drive.root(), {"/V", "help"}, c.keys,
                               {"BOXMEND_FREE_C=99999999", "COMSPEC=C:\\COMMAND.COM"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find("boxmend: run the maintenance anyway? [y/N] "), std::string::npos)
        << run.output;
    // Just one of the two names may exist: JOHN.FLD after a yes, JOHN.BSY after a no.
    EXPECT_EQ(drive.exists("MAVO/POP/JOHN.FLD"), c.unlocked) << run.output;
    EXPECT_EQ(drive.exists("MAVO/POP/JOHN.BSY"), !c.unlocked) << run.output;
    if (!c.unlocked) {
      EXPECT_NE(run.output.find("boxmend: warning: nothing done."), std::string::npos);
      // The option listing comes before the mailbox work, so its absence shows that a no stops the
      // run ahead of both.
      EXPECT_EQ(run.output.find("Active Options"), std::string::npos) << run.output;
    }
    // Checked for refusals and the end of input too, since the terminal must get its mode back
    // however the question ends.
    EXPECT_TRUE(run.mode_restored);
  }
}

TEST(StartTest, FindsTheControlFileInItsThreePlaces) {
  // Each row puts one file in one place. The host directory d becomes drive D:, so a run started
  // in d/WORK has D: as its current drive and d/MAVO as that drive's \MAVO. The first row also
  // shows that a lower-case host name is found and reported in upper case. In the last row a .CTL
  // file exists, but under another name.
  struct Case {
    const char* name;
    const char* control_file;  // host path below C:'s root
    const char* working_directory;
    int exit_code;
    std::string output;
  } cases[] = {
      {"current directory", "MAIL/mavo.ctl", "MAIL", 0,
       "* Locating mail authority file in C:\\MAIL\\MAVO.CTL\r\n"
       "* No mail authority file found.\r\n"},
      {"MAVO on the current drive", "d/MAVO/MAVO.CTL", "d/WORK", 0,
       "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
       "* No mail authority file found.\r\n"},
      {"C:\\MAVO", "MAVO/MAVO.CTL", "d/WORK", 0,
       "* Locating mail authority file in C:\\MAVO\\MAVO.CTL\r\n"
       "* No mail authority file found.\r\n"},
      {"nowhere", "MAIL/OTHER.CTL", "d/WORK", 1,
       "Error: Can't locate the MAVO.CTL in the current path or C:\\MAVO.\r\n"},
  };
  for (const Case& c : cases) {
    // With a shared drive, the control file of one row would still be found by the next, and the
    // "nowhere" row could not fail to find one.
    TempDrive drive;
    drive.write(c.control_file, "; no mail authority here\r\n");
    drive.mkdir("MAIL");
    // Needed in the first row as well, although that run starts in MAIL: drive D: is mapped there
    // too, and a mapped directory that does not exist is refused.
    drive.mkdir("d/WORK");
    const std::string drive_d = "BOXMEND_DRIVE_D='" + drive.host("d").string() + "'";
    const testing::RunResult result =
        RunProgram(drive.host(c.working_directory), "", drive_d);
    // The program prints resolved host paths, so the expected text must be resolved too, or a
    // temporary directory reached through a symbolic link would not match.
    const std::string root = std::filesystem::canonical(drive.root()).string();
    // Only the failing row lists host directories, in search order: the current directory, \MAVO
    // on the current drive, then C:\MAVO.
    const std::string searched = c.exit_code == 1 ? "       (searched " + root + "/d/WORK, " +
                                                        root + "/d/MAVO and " + root +
                                                        "/MAVO on this host)\r\n"
                                                  : "";
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.output, kBanner + c.output + searched) << c.name;
  }
}

// A drive or free-space variable that cannot be used ends the run at once, naming it, and
// touches nothing (the busy file stays busy).
TEST(StartTest, UnusableDriveVariablesAreRefused) {
  // One drive serves all rows because no refused run may change it.
  TempDrive drive;
  WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", "POP3 john * * C:\\MAVO\\POP\\JOHN\r\n");
  drive.write("MAVO/POP/JOHN.BSY", "From a\r\n\r\nbody\r\n");
  // An ordinary file, for the row that maps a drive to something other than a directory.
  drive.write("FILE", "");
  const std::string root = std::filesystem::canonical(drive.root()).string();
  // Near misses are refused instead of ignored: a lower-case letter, two letters, an empty value,
  // and free space for a drive that has no mapping.
  struct Case {
    std::string env;
    std::string output;
  } cases[] = {
      {"BOXMEND_DRIVE_C=/nonexistent",
       "Error: BOXMEND_DRIVE_C=/nonexistent: the mapped directory does not exist.\r\n"},
      {"BOXMEND_DRIVE_C=" + root + "/FILE",
       "Error: BOXMEND_DRIVE_C=" + root + "/FILE: the mapped path is not a directory.\r\n"},
      {"BOXMEND_DRIVE_D=", "Error: BOXMEND_DRIVE_D is set but names no directory.\r\n"},
      {"BOXMEND_FREE_C=lots", "Error: BOXMEND_FREE_C=lots: the free space must be a number of bytes.\r\n"},
      {"BOXMEND_FREE_C=-1", "Error: BOXMEND_FREE_C=-1: the free space must be a number of bytes.\r\n"},
      {"BOXMEND_FREE_D=99999999", "Error: BOXMEND_FREE_D is set, but drive D: is not mapped.\r\n"},
      {"BOXMEND_DRIVE_c=" + root,
       "Error: BOXMEND_DRIVE_c names no drive: the letter after BOXMEND_DRIVE_ must be one of A to Z.\r\n"},
      {"BOXMEND_FREE_CD=1",
       "Error: BOXMEND_FREE_CD names no drive: the letter after BOXMEND_FREE_ must be one of A to Z.\r\n"},
  };
  for (const Case& c : cases) {
    const testing::RunResult result = RunProgram(drive.root(), "", "'" + c.env + "'");
    EXPECT_EQ(result.exit_code, 1) << c.env;
    // The output holds no "Locating" line, so the refusal comes before the control file is even
    // looked for.
    EXPECT_EQ(result.output, kBanner + c.output) << c.env;
    EXPECT_TRUE(drive.exists("MAVO/POP/JOHN.BSY")) << c.env;
  }
  // Without any drive variable C: is the host root, and the search says where that put it.
  std::filesystem::remove(drive.host("MAVO/MAVO.CTL"));
  // The -u takes BOXMEND_DRIVE_C out of the environment, which makes C: the host root and the
  // current drive at once. \MAVO and C:\MAVO are then the same directory, and the message names
  // /MAVO once, giving two places instead of three. The host itself must have no control file in
  // /MAVO.
  const testing::RunResult unmapped =
      RunProgram(drive.host("MAVO/POP"), "", "-u BOXMEND_DRIVE_C BOXMEND_FREE_C=99999999");
  EXPECT_EQ(unmapped.exit_code, 1);
  EXPECT_NE(unmapped.output.find("\r\n       (searched " + root + "/MAVO/POP and /MAVO on this host)\r\n"),
            std::string::npos)
      << unmapped.output;
}

// Exit code 2 is for a control file that names an authority file which is not there. A control
// file naming none ends with 0, and no control file at all with 1. The control file is written
// directly, since WriteStore would supply the authority file as well.
TEST(StartTest, MissingMailAuthorityFileEndsWithExitCodeTwo) {
  TempDrive drive;
  drive.write("MAVO/MAVO.CTL", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n");
  const testing::RunResult result = RunProgram(drive.root(), "");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, kBanner +
                               "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
                               "Error: Mail authority file \"C:\\MAVO\\AUTH.TXT\" not found!\r\n");
}

TEST(StartTest, OptionListingShowsEachOptionInBothStates) {
  // Across the three rows each option appears once with + and once with -. /N needs its own row
  // because it is refused together with /C. In the second row the ages 30 and 5 from the command
  // line win over the POP_ values 2 and 1; in the third, with no ages given, the zeros switch both
  // roll-offs off. A number keeps one place for its sign, so -1 prints as "than-1" and 30 as "than
  // 30".
  struct Case {
    const char* arguments;
    const char* smtp_line;
    std::string start;  // the output up to the end of the listing
  } cases[] = {
      {"", "SMTP NAME",
       "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
       "* Active Options:\r\n"
       "   + Roll-off messages older than-1 days.\r\n"
       "   + Roll-off retrieved messages older than-1 days.\r\n"
       "   + Remove mailbox Index files\r\n"
       "   - Ignore empty mailbox files\r\n"
       "   - Ignore message corruption\r\n"
       "   - Local path processing mode\r\n"
       "   - Ignore directory extensions\r\n"
       "   - Normal reporting mode\r\n"
       "   - Only scan active POP3 directories\r\n"},
      {"/c /E /F /I /S /V 30 /R5", "SMTP POP_READ=1 POP_UNREAD=2",
       "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
       "[V]   Found MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n"
       "* Active Options:\r\n"
       "   + Roll-off messages older than 30 days.\r\n"
       "   + Roll-off retrieved messages older than 5 days.\r\n"
       "   - Leave mailbox Index files unless mailbox changes\r\n"
       "   + Remove empty mailbox files\r\n"
       "   + Fix message corruption\r\n"
       "   - Local path processing mode\r\n"
       "   + Compact directory extensions\r\n"
       "   + Verbose reporting mode\r\n"
       "   + Scan active POP3 directories and subdirectories\r\n"},
      {"/N", "SMTP POP_READ=0 POP_UNREAD=0",
       "NOTICE: performance will be noticeably slower through a LAN.\r\n"
       "* Locating mail authority file in \\MAVO\\MAVO.CTL\r\n"
       "* Active Options:\r\n"
       "   - No old message roll-off\r\n"
       "   - No retrieved message roll-off\r\n"
       "   + Remove mailbox Index files\r\n"
       "   - Ignore empty mailbox files\r\n"
       "   - Ignore message corruption\r\n"
       "   + LAN path processing mode\r\n"
       "   - Ignore directory extensions\r\n"
       "   - Normal reporting mode\r\n"
       "   - Only scan active POP3 directories\r\n"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    WriteStore(drive, std::string("MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n") + c.smtp_line,
               "; no mailboxes\r\n");
    const testing::RunResult result =
        RunProgram(drive.root(), c.arguments, std::string(kDosShell) + " BOXMEND_FREE_C=0");
    const std::string start = kBanner + c.start;
    // Compares only the beginning, as the run goes on after the listing. If the output is shorter
    // than expected, substr returns what there is and the check fails normally.
    EXPECT_EQ(result.output.substr(0, start.size()), start) << c.arguments;
  }
}

}  // namespace
}  // namespace boxmend
