/*
 * Runs the building of the mailbox list on mail authority text and checks what comes out: the
 * directory table, the list file, the console text and whether the run ends. Build puts the text
 * on a temporary drive, sets the global options and path, empties MailboxDirs and turns a thrown
 * RunEnd into an exit code. Tests then read the table from the global and the rest from the result
 * or the drive. The AddMailboxDir tests set the same globals by hand, while ValidateFolderName is
 * called with a path alone. Options and table outlive a call, so a test that depends on them must
 * set them first.
 */
#include "config/mailbox_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "config/control_file.h"
#include "test_support.h"

namespace boxmend::config {
namespace {

using testing::TempDrive;

// Holds what a run leaves apart from globals and files. The directory table is not copied here;
// tests look at MailboxDirs itself, which Build leaves filled.
struct ListResult {
  std::optional<int> exit_code;  // nullopt: the list was built and the run goes on
  std::string output;
};

// Builds the list from the given mail authority file text, as a run would.
ListResult Build(const TempDrive& drive, std::string_view authority_text,
                 base::RunOptions options = {}) {
  // This has to be the same file as MailAuthPath below: the drive takes the path relative to its
  // root, the program takes it in DOS form.
  drive.write("MAVO/AUTH.TXT", authority_text);
  base::Options = options;
  MailAuthPath = "C:\\MAVO\\AUTH.TXT";
  MailboxDirs.clear();
  ListResult result;
  result.output = testing::ConsoleOutput([&] {
    try {
      BuildMailboxList();
    } catch (const base::RunEnd& end) {
      // The run ends by throwing, so the exit code is set only on this path; a normal return
      // leaves it nullopt. Output printed before the throw is still captured, because the
      // exception is caught inside the lambda.
      result.exit_code = driver::ExitCodeOf(end.reason);
    }
  });
  // Puts the defaults back so that a verbose or network case does not carry over into a later
  // test.
  base::Options = {};
  return result;
}

// Names the path that Build sets, so the two must change together.
constexpr const char* kHeading = "* Building list of mailboxes found in C:\\MAVO\\AUTH.TXT\r\n";

TEST(BuildMailboxListTest, DirectoriesCountsAndListFile) {
  struct Case {
    const char* name;
    // In the eight-bit row the hex escapes end by themselves because a backslash or R follows; a
    // letter from A to F right after one would be read as part of the escape.
    const char* authority;
    bool network_mode;
    // Table entries are upper case, end in a backslash and stand in order of first appearance.
    std::vector<std::string> dirs;
    // Paths in the list file keep their letter case, unlike the table: c:/mavo/pop/john is listed
    // as c:\mavo\pop\john, with only the slashes turned, while its directory becomes C:\MAVO\POP\.
    const char* list_file;
    // The wording follows the number: "directory" and "mailbox" for 1, the plural otherwise.
    const char* counts;
  } cases[] = {
      {"two mailboxes in one directory",
       "POP3 john@x.org * * C:\\MAVO\\POP\\JOHN\r\nPOP3 mary@x.org * * C:\\MAVO\\POP\\MARY\r\n",
       false, {"C:\\MAVO\\POP\\"}, "C:\\MAVO\\POP\\JOHN\r\nC:\\MAVO\\POP\\MARY\r\n",
       "   + 1 unique mailbox directory found\r\n   + 2 mailboxes defined\r\n"},
      {"a repeat right after is listed once, a later repeat again",
       "POP3 a * * C:\\P\\JOHN\r\nPOP3 a * * C:\\P\\JOHN\r\nPOP3 b * * C:\\Q\\MARY\r\n"
       "POP3 a * * C:\\P\\JOHN\r\n",
       false, {"C:\\P\\", "C:\\Q\\"}, "C:\\P\\JOHN\r\nC:\\Q\\MARY\r\nC:\\P\\JOHN\r\n",
       "   + 2 unique mailbox directories found\r\n   + 4 mailboxes defined\r\n"},
      {"lower case and forward slashes", "pop3 john@x.org * * c:/mavo/pop/john\r\n", false,
       {"C:\\MAVO\\POP\\"}, "c:\\mavo\\pop\\john\r\n",
       "   + 1 unique mailbox directory found\r\n   + 1 mailbox defined\r\n"},
      {"network mode drops the drive", "POP3 john@x.org * * D:\\MAVO\\POP\\JOHN\r\n", true,
       {"\\MAVO\\POP\\"}, "\\MAVO\\POP\\JOHN\r\n",
       "   + 1 unique mailbox directory found\r\n   + 1 mailbox defined\r\n"},
      {"a disabled line counts only with @ in its next field",
       "; POP3 john@x.org * * C:\\P\\JOHN\r\n; POP3 nobody * * C:\\Q\\MARY\r\n"
       "; comment\r\n# POP3 x@y * * C:\\R\\TOM\r\nSMTP other line\r\n",
       false, {"C:\\P\\"}, "C:\\P\\JOHN\r\n",
       "   + 1 unique mailbox directory found\r\n   + 1 mailbox defined\r\n"},
      {"tabs and runs of blanks between fields", "POP3\tjohn@x.org  *\t\t* C:\\P\\JOHN XU=3\r\n",
       false, {"C:\\P\\"}, "C:\\P\\JOHN\r\n",
       "   + 1 unique mailbox directory found\r\n   + 1 mailbox defined\r\n"},
      {"eight-bit letters stay as they are", "POP3 a * * C:\\P\xe4\\J\x81RGEN\r\n", false,
       {"C:\\P\xe4\\"}, "C:\\P\xe4\\J\x81RGEN\r\n",
       "   + 1 unique mailbox directory found\r\n   + 1 mailbox defined\r\n"},
  };
  for (const Case& c : cases) {
    // A new drive for each row, so the list file read below was written by this row's run.
    TempDrive drive;
    base::RunOptions options;
    options.NetworkMode = c.network_mode;
    const ListResult result = Build(drive, c.authority, options);
    EXPECT_EQ(result.exit_code, std::nullopt) << c.name;
    EXPECT_EQ(MailboxDirs, c.dirs) << c.name;
    EXPECT_EQ(drive.read("BOXMEND.TMP"), c.list_file) << c.name;
    EXPECT_EQ(result.output, std::string(kHeading) + c.counts) << c.name;
  }
}

TEST(BuildMailboxListTest, EarlyEnds) {
  // Two kinds of end: code 3 once invalid names have been counted, code 0 when no mailbox was
  // found. An invalid name still counts as a mailbox and still adds its directory. In the second
  // row ABCDEFGH.I draws two messages but is one error, so three messages make "2 errors found".
  struct Case {
    const char* name;
    const char* authority;
    int exit_code;
    const char* output_after_heading;
  } cases[] = {
      {"an invalid name is counted and ends the run after the counts",
       "POP3 a * * C:\\P\\JOHN.FLD\r\nPOP3 b * * C:\\P\\MARY\r\n", 3,
       " + POP3 folder file name \"JOHN.FLD\" may not contain period.\r\n"
       " + Error: Invalid POP3 mailbox filename in line 1 of C:\\MAVO\\AUTH.TXT\r\n"
       "   \"C:\\P\\JOHN.FLD\"\r\n"
       "\r\n"
       "   + 1 unique mailbox directory found\r\n"
       "   + 2 mailboxes defined\r\n"
       "   + 1 error found\r\n"},
      {"both messages for one name; the line number counts comments",
       "; comment\r\n\r\nPOP3 a * * C:\\P\\ABCDEFGH.I\r\nPOP3 a * * C:\\P\\ABCDEFGHI\r\n", 3,
       " + POP3 folder file name \"ABCDEFGH.I\" may not contain period.\r\n"
       " + POP3 folder file name \"ABCDEFGH.I\" is too long. 8 characters max!\r\n"
       " + Error: Invalid POP3 mailbox filename in line 3 of C:\\MAVO\\AUTH.TXT\r\n"
       "   \"C:\\P\\ABCDEFGH.I\"\r\n"
       "\r\n"
       " + POP3 folder file name \"ABCDEFGHI\" is too long. 8 characters max!\r\n"
       " + Error: Invalid POP3 mailbox filename in line 4 of C:\\MAVO\\AUTH.TXT\r\n"
       "   \"C:\\P\\ABCDEFGHI\"\r\n"
       "\r\n"
       "   + 1 unique mailbox directory found\r\n"
       "   + 2 mailboxes defined\r\n"
       "   + 2 errors found\r\n"},
      {"no mailbox line at all", "; nothing here\r\nSMTP POP_READ=3\r\n", 0,
       "   + 0 unique mailbox directories found\r\n"
       "   + 0 mailboxes defined\r\n"
       "* Warning: No mailbox directories found?\r\n"},
      {"an empty file", "", 0,
       "   + 0 unique mailbox directories found\r\n"
       "   + 0 mailboxes defined\r\n"
       "* Warning: No mailbox directories found?\r\n"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    const ListResult result = Build(drive, c.authority);
    // An empty optional is not equal to 0, so the rows expecting 0 also fail if the run simply
    // goes on.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.output, std::string(kHeading) + c.output_after_heading) << c.name;
    // These ends come after the whole file has been read, and the list file must be gone by then,
    // unlike the end for too many directories.
    EXPECT_FALSE(drive.exists("BOXMEND.TMP")) << c.name;
  }
}

TEST(BuildMailboxListTest, TooManyDirectoriesLeavesTheListFileBehind) {
  TempDrive drive;
  std::string authority;
  // The bound is inclusive: D0 to D1000 are 1001 different directories, one more than the table
  // takes.
  for (int i = 0; i <= 1000; ++i) {
    authority += "POP3 a * * C:\\D" + std::to_string(i) + "\\BOX\r\n";
  }
  const ListResult result = Build(drive, authority);
  EXPECT_EQ(result.exit_code, 3);
  // The table stays at its limit with D999 last; the directory that did not fit is not in it.
  EXPECT_EQ(MailboxDirs.size(), 1000u);
  EXPECT_EQ(MailboxDirs.back(), "C:\\D999\\");
  // The exact match also shows that no counts are printed when the run ends here.
  EXPECT_EQ(result.output, std::string(kHeading) +
                               " + Error: Too many directories to process. Please consoladate.\r\n"
                               "          Maximum supported directories: 1000\r\n");
  const std::string list_file = drive.read("BOXMEND.TMP");
  // The mailbox that broke the limit is in the file already, so its path is written before its
  // directory is added to the table.
  EXPECT_NE(list_file.find("C:\\D1000\\BOX\r\n"), std::string::npos);
}

TEST(BuildMailboxListTest, ManyLinesToFewDirectories) {
  // Ten thousand mailboxes spread over 999 directories: one table entry each, in order.
  TempDrive drive;
  std::string authority;
  for (int i = 0; i < 10000; ++i) {
    authority += "POP3 u" + std::to_string(i) + "@x * * C:\\D" + std::to_string(i % 999) +
                 "\\U" + std::to_string(i) + "\r\n";
  }
  const ListResult result = Build(drive, authority);
  EXPECT_EQ(result.exit_code, std::nullopt);
  ASSERT_EQ(MailboxDirs.size(), 999u);
  EXPECT_EQ(MailboxDirs[0], "C:\\D0\\");
  EXPECT_EQ(MailboxDirs[998], "C:\\D998\\");
  EXPECT_NE(result.output.find("   + 10000 mailboxes defined\r\n"), std::string::npos);
}

TEST(BuildMailboxListTest, HostileLinesGetTheirMessagesAndNoCrash) {
  TempDrive drive;
  // Far beyond the 8 characters allowed and free of periods, so it draws only the length message.
  const std::string long_name(100 * 1024, 'A');
  std::string authority = "POP3 a * * C:\\P\\" + long_name + "\r\n";
  constexpr char kNulLine[] = "POP3 b * * C:\\P\0Q\\BOX\r\n";
  // The length is passed because the text holds a zero character, at which a plain C string would
  // stop; the minus 1 leaves out the literal's own terminator.
  authority += std::string(kNulLine, sizeof kNulLine - 1);
  authority += "POP3 c * * Q:\\NOWHERE\\BOX\r\n";
  const ListResult result = Build(drive, authority);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.output.find(" is too long. 8 characters max!"), std::string::npos);
  EXPECT_NE(result.output.find("   + 3 mailboxes defined\r\n"), std::string::npos);
  // Only the long name is an error. The line with the zero character and the one on drive Q: are
  // counted as mailboxes without one.
  EXPECT_NE(result.output.find("   + 1 error found\r\n"), std::string::npos);
  EXPECT_FALSE(drive.exists("BOXMEND.TMP"));
}

TEST(BuildMailboxListTest, MailboxWithoutPathGoesToTheCurrentDirectory) {
  TempDrive drive;
  drive.mkdir("WORK");
  // Must come before Build: the program substitutes whatever directory is current when it meets a
  // mailbox without a path.
  std::filesystem::current_path(drive.host("WORK"));
  base::RunOptions options;
  // The [V] lines and the "Adding POP path" line appear in verbose mode. The comment in front of
  // the mailbox makes its line number 2.
  options.Verbose = true;
  const ListResult result = Build(drive, "; first\r\nPOP3 john@x.org * * JOHN\r\n", options);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(MailboxDirs, std::vector<std::string>{"C:\\WORK\\"});
  EXPECT_EQ(result.output,
            std::string(kHeading) +
                "[V]   (JOHN)\r\n"
                "[V]   Found mailbox without a full path specified! Bad format. Mailbox should\r\n"
                "[V]   always include the full path. The current directory has been substituted.\r\n"
                "[V]   C:\\MAVO\\AUTH.TXT Line #2\r\n"
                "[V] \r\n"
                "  Adding POP path: C:\\WORK\\\r\n"
                "   + 1 unique mailbox directory found\r\n"
                "   + 1 mailbox defined\r\n");
}

TEST(BuildMailboxListTest, VerboseModeCreatesMissingDirectoriesAndFlagsFiles) {
  TempDrive drive;
  drive.write("MAVO/AFILE", "not a directory");
  drive.mkdir("MAVO/THERE");
  base::RunOptions options;
  options.Verbose = true;
  // One path for each outcome: missing on two levels, taken by a file, and present.
  const ListResult result = Build(drive,
                                  "POP3 a * * C:\\MAVO\\NEW\\DEEP\\JOHN\r\n"
                                  "POP3 b * * C:\\MAVO\\AFILE\\MARY\r\n"
                                  "POP3 c * * C:\\MAVO\\THERE\\TOM\r\n",
                                  options);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(drive.host("MAVO/NEW/DEEP")));
  // The path that is really a file gets an error message, but it stays in the table and the run
  // goes on.
  EXPECT_EQ(MailboxDirs, (std::vector<std::string>{"C:\\MAVO\\NEW\\DEEP\\", "C:\\MAVO\\AFILE\\",
                                                   "C:\\MAVO\\THERE\\"}));
  const std::string& out = result.output;
  EXPECT_NE(out.find("  Adding POP path: C:\\MAVO\\NEW\\DEEP\\\r\n"
                     "  Directory does not exist, creating C:\\MAVO\\NEW\\DEEP\\\r\n"),
            std::string::npos)
      << out;
  // The text is matched through to the start of the counts, which proves that nothing is said
  // about the directory that exists.
  EXPECT_NE(out.find("  Adding POP path: C:\\MAVO\\AFILE\\\r\n"
                     "  + Error: C:\\MAVO\\AFILE\\ is a file? Expected a directory!\r\n"
                     "  Adding POP path: C:\\MAVO\\THERE\\\r\n   + 3"),
            std::string::npos)
      << out;
}

TEST(BuildMailboxListTest, NormalModeNeitherChecksNorCreates) {
  TempDrive drive;
  const ListResult result = Build(drive, "POP3 a * * C:\\MAVO\\NEW\\JOHN\r\n");
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_FALSE(drive.exists("MAVO/NEW"));
  // The directory is in the table although it does not exist on the drive.
  EXPECT_EQ(MailboxDirs, std::vector<std::string>{"C:\\MAVO\\NEW\\"});
}

TEST(AddMailboxDirTest, SubdirectoriesDepthFirstInListingOrder) {
  TempDrive drive;
  drive.mkdir("POP/B");
  // Made after B, yet expected before it, with its child C between the two. The lower-case name
  // also shows that entries found by the scan are put in upper case.
  drive.mkdir("POP/a/C");
  drive.write("POP/FILE.FLD", "From x\n");
  drive.write("POP/B/X.FLD", "From x\n");
  // The link leads to a directory but gets no entry of its own; neither do the plain files.
  std::filesystem::create_directory_symlink(drive.host("POP/B"), drive.host("POP/LINK"));
  base::Options = {};
  base::Options.Subdirectories = true;
  MailboxDirs.clear();
  AddMailboxDir("c:\\pop\\");
  AddMailboxDir("C:\\POP\\A\\");  // already there: nothing more
  base::Options = {};
  EXPECT_EQ(MailboxDirs, (std::vector<std::string>{"C:\\POP\\", "C:\\POP\\A\\", "C:\\POP\\A\\C\\",
                                                   "C:\\POP\\B\\"}));
}

// The table is the program's: whatever it holds when a directory is added is what counts,
// even a table of the same size as before with other entries.
TEST(AddMailboxDirTest, AnswersFromTheTableAsItIsNow) {
  TempDrive drive;
  drive.mkdir("POP");
  base::Options = {};
  MailboxDirs = {"C:\\X\\"};
  AddMailboxDir("c:\\pop\\");
  // The first call left two entries, and this table has two as well, but without C:\POP\. A
  // remembered lookup checked only by size would wrongly take the directory as known.
  MailboxDirs = {"C:\\Y\\", "C:\\Z\\"};
  AddMailboxDir("C:\\POP\\");
  EXPECT_EQ(MailboxDirs, (std::vector<std::string>{"C:\\Y\\", "C:\\Z\\", "C:\\POP\\"}));
  // This entry came in by assignment and not through AddMailboxDir, and still has to be found.
  AddMailboxDir("C:\\Y\\");  // already there: nothing more
  EXPECT_EQ(MailboxDirs.size(), 3u);
  MailboxDirs.clear();
}

TEST(ValidateFolderNameTest, PeriodAndLength) {
  // Only the part after the last backslash is judged: MAVO.D as a directory passes, and so does an
  // empty name. Eight characters are the most allowed, and the period counts as one, so JOHN.FLD
  // is just short enough and gets the period message alone.
  struct Case {
    const char* path;
    bool invalid;
    const char* output;
  } cases[] = {
      {"C:\\MAVO\\POP\\JOHN", false, ""},
      {"C:\\MAVO\\POP\\ABCDEFGH", false, ""},
      {"C:\\MAVO.D\\POP\\JOHN", false, ""},
      {"C:\\MAVO\\POP\\", false, ""},
      {"JOHN.FLD", true, " + POP3 folder file name \"JOHN.FLD\" may not contain period.\r\n"},
      {"C:\\P\\ABCDEFGHI", true,
       " + POP3 folder file name \"ABCDEFGHI\" is too long. 8 characters max!\r\n"},
  };
  for (const Case& c : cases) {
    bool invalid = false;
    const std::string output =
        testing::ConsoleOutput([&] { invalid = ValidateFolderName(c.path); });
    EXPECT_EQ(invalid, c.invalid) << c.path;
    EXPECT_EQ(output, c.output) << c.path;
  }
}

}  // namespace
}  // namespace boxmend::config
