/*
 * Checks how a mail folder's POP3 line is found in the authority file and how its XU and XR
 * settings become the ages for that mailbox. LoadText writes the file and loads it; Lookup runs
 * one search and copies the answer out of the globals MailboxAge and MailboxRetrievedAge. An age
 * that no line sets falls back to the run's own in base::Options. The lines themselves stay in the
 * file and are read again during a lookup, so the file has to remain on drive_ after loading.
 */
#include "config/mail_authority.h"

#include <gtest/gtest.h>

#include <string>

#include "base/run_options.h"
#include "config/control_file.h"
#include "test_support.h"

namespace boxmend::config {
namespace {

// Runs one lookup over an authority file with verbose output captured.
struct LookupRun {
  // The ages are copies, so a result can still be checked after a later lookup has changed the
  // globals.
  std::int16_t age;
  std::int16_t retrieved_age;
  std::string output;
};

class MailAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::Options.Verbose = true;
    // No row of the first table sets XU=45 or XR=5, so these two numbers in an expected result
    // mean that the run's age was used.
    base::Options.Age = 45;
    base::Options.RetrievedAge = 5;
    MailAuthPath = "C:\\MAVO\\MAIL.AUT";
  }
  void TearDown() override { base::Options = base::RunOptions{}; }

  MailAuthority LoadText(std::string_view text) {
    drive_.write("MAVO/MAIL.AUT", text);
    // Load takes no path; it finds the file through MailAuthPath, which SetUp points at the file
    // written just above.
    return MailAuthority::Load();
  }

  LookupRun Lookup(const MailAuthority& authority, std::string_view folder_path) {
    LookupRun run{};
    // The lookup runs inside the capture, so the globals may be read only after this statement.
    run.output = testing::ConsoleOutput([&] { LookupMailAuthority(authority, folder_path); });
    run.age = MailboxAge;
    run.retrieved_age = MailboxRetrievedAge;
    return run;
  }

  testing::TempDrive drive_;
};

constexpr const char* kJohn = "C:\\MAVO\\POP\\JOHN.FLD";

TEST_F(MailAuthorityTest, AnswersAsTheSearchFromTheTopWould) {
  struct Case {
    const char* name;
    // The mailbox path has to be the fifth field, and settings count only after it. Two blanks
    // between fields count as one, but three push the path out of its place, and the line no
    // longer matches. The path must match as a whole: JOHNNY is not JOHN.
    const char* authority;
    // The key is the folder path in capitals, cut at its first dot. That dot may be in a
    // directory: C:\MAVO\POP.D\JOHN.FLD is looked up as C:\MAVO\POP.
    const char* folder_path;
    // In network mode both sides are compared without their drives, so a line for D: serves a
    // folder on C:, while the report still shows the line with its D:.
    bool network_mode;
    // XU=-1 counts as a setting and ends the search, yet the age is the run's 45. XU= without a
    // number gives 0. A fraction is cut, so 7.9 gives 7, unlike the control file's ages, which are
    // rounded.
    std::int16_t age;
    std::int16_t retrieved_age;
    // Matching lines without settings are reported but do not end the search: in the row with five
    // lines it stops at the fourth, with XR=2, and never gets to XU=8. If no matching line has a
    // setting, the orphan notice follows even though lines were found. Numbers that are not
    // negative are printed with a blank in place of the sign.
    const char* output;
  } cases[] = {
      {"both settings", "POP3 john@x.org secret 0 C:\\MAVO\\POP\\JOHN XU=30 XR=7\r\n", kJohn,
       false, 30, 7,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 JOHN@X.ORG SECRET 0 C:\\MAVO\\POP\\JOHN XU=30 XR=7\r\n"
       "[V] Set XU= 30\r\n[V] Set XR= 7\r\n"},
      {"only XR: the run's age", "POP3 a b c C:\\MAVO\\POP\\JOHN XR=7\r\n", kJohn, false, 45, 7,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XR=7\r\n[V] Set XR= 7\r\n"},
      {"lower case, tabs and slashes", "pop3\ta b c\tc:/mavo/pop/john xu=10\r\n", kJohn, false,
       10, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=10\r\n[V] Set XU= 10\r\n"},
      {"network mode strips both drives", "POP3 a b c D:\\MAVO\\POP\\JOHN XU=3\r\n", kJohn, true,
       3, 5,
       "[V] Looking for \"\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C D:\\MAVO\\POP\\JOHN XU=3\r\n[V] Set XU= 3\r\n"},
      {"other drive without network mode", "POP3 a b c D:\\MAVO\\POP\\JOHN XU=3\r\n", kJohn,
       false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"disabled line never matches", "; POP3 john@x a b C:\\MAVO\\POP\\JOHN XU=3\r\n", kJohn,
       false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"three blanks shift the fields", "POP3   a b c C:\\MAVO\\POP\\JOHN XU=3\r\n", kJohn, false,
       45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"two blanks count as one", "POP3  a  b  c  C:\\MAVO\\POP\\JOHN  XU=3\r\n", kJohn, false,
       3, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=3\r\n[V] Set XU= 3\r\n"},
      {"too few fields", "POP3 a b C:\\MAVO\\POP\\JOHN XU=3\r\n", kJohn, false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"settings before the fifth field are not read", "POP3 XU=9 b c C:\\MAVO\\POP\\JOHN\r\n",
       kJohn, false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 XU=9 B C C:\\MAVO\\POP\\JOHN\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"lines without settings are reported until the one with a setting",
       "POP3 a b c C:\\MAVO\\POP\\JOHN\r\n"
       "POP3 a b c C:\\MAVO\\POP\\JOHNNY XU=1\r\n"
       "POP3 d e f C:\\MAVO\\POP\\JOHN\r\n"
       "POP3 g h i C:\\MAVO\\POP\\JOHN XR=2\r\n"
       "POP3 j k l C:\\MAVO\\POP\\JOHN XU=8\r\n",
       kJohn, false, 45, 2,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN\r\n"
       "[V] Found POP3 D E F C:\\MAVO\\POP\\JOHN\r\n"
       "[V] Found POP3 G H I C:\\MAVO\\POP\\JOHN XR=2\r\n[V] Set XR= 2\r\n"},
      {"a line without settings gives the run's ages and the orphan notice",
       "POP3 a b c C:\\MAVO\\POP\\JOHN\r\n", kJohn, false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"XU=-1 is a setting that follows the run", "POP3 a b c C:\\MAVO\\POP\\JOHN XU=-1\r\n",
       kJohn, false, 45, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=-1\r\n[V] Set XU=-1\r\n"},
      {"no number reads 0, a fraction is cut, blanks skipped",
       "POP3 a b c C:\\MAVO\\POP\\JOHN XU= XR=  7.9\r\n", kJohn, false, 0, 7,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU= XR= 7.9\r\n"
       "[V] Set XU= 0\r\n[V] Set XR= 7\r\n"},
      {"out of range values are clamped", "POP3 a b c C:\\MAVO\\POP\\JOHN XU=99999\r\n", kJohn,
       false, 32767, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=99999\r\n[V] Set XU= 32767\r\n"},
      {"a host name in lower case", "POP3 a b c C:\\MAVO\\POP\\JOHN XU=4\r\n",
       "C:\\MAVO\\POP\\john.fld", false, 4, 5,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=4\r\n[V] Set XU= 4\r\n"},
      {"a dot in a directory cuts the key", "POP3 a b c C:\\MAVO\\POP XU=4\r\n",
       "C:\\MAVO\\POP.D\\JOHN.FLD", false, 4, 5,
       "[V] Looking for \"C:\\MAVO\\POP\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP XU=4\r\n[V] Set XU= 4\r\n"},
  };
  for (const Case& c : cases) {
    // The mode is set before the file is loaded, so loading and lookup work under the same one.
    base::Options.NetworkMode = c.network_mode;
    const MailAuthority authority = LoadText(c.authority);
    const LookupRun run = Lookup(authority, c.folder_path);
    EXPECT_EQ(run.age, c.age) << c.name;
    EXPECT_EQ(run.retrieved_age, c.retrieved_age) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
}

TEST_F(MailAuthorityTest, EachLookupStartsAfreshAndAnEmptyKeyChangesNothing) {
  const MailAuthority authority =
      LoadText("POP3 a b c C:\\MAVO\\POP\\JOHN XU=30 XR=7\r\nPOP3 a b c C:\\MAVO\\POP\\ANN\r\n");
  EXPECT_EQ(Lookup(authority, kJohn).age, 30);
  // ANN's line has no settings, so this must give the run's 45 and 5 and not the 30 and 7 left
  // over from JOHN.
  const LookupRun ann = Lookup(authority, "C:\\MAVO\\POP\\ANN.FLD");
  EXPECT_EQ(ann.age, 45);
  EXPECT_EQ(ann.retrieved_age, 5);
  EXPECT_EQ(Lookup(authority, kJohn).retrieved_age, 7);
  // Cut at its dot, this path leaves no key. The lookup then prints nothing and leaves the globals
  // as they were, so the 30 and 7 of the JOHN lookup just before are still there.
  const LookupRun empty = Lookup(authority, ".FLD");
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.age, 30);
  EXPECT_EQ(empty.retrieved_age, 7);
}

TEST_F(MailAuthorityTest, ManyMailboxesAreFoundInAnyOrder) {
  // Lines of many lengths, so that a lookup's lines lie anywhere in the file's reads.
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    // The age follows from the number, so a line taken by mistake usually shows: mailbox 299 has
    // XU=300 and mailbox 300 starts again at XU=1.
    text += "POP3 u" + std::to_string(i) + "@x p 0 C:\\M\\U" + std::to_string(i) + " XU=" +
            std::to_string(i % 300 + 1) + std::string(static_cast<std::size_t>(i % 97), ' ') +
            "\r\n";
    // Twenty of these long comment lines are spread through the file, so the mailbox lines lie far
    // apart and the offsets grow well beyond the sum of the short lines.
    if (i % 1000 == 0) text += "; " + std::string(70000, '-') + "\r\n";
  }
  const MailAuthority authority = LoadText(text);
  base::Options.Verbose = false;
  for (int step = 0; step < 20000; step += 37) {
    // 7919 shares no factor with 20000, so no mailbox comes up twice, and the order jumps about:
    // steps 0, 37 and 74 look up mailboxes 0, 13003 and 6006.
    const int i = step * 7919 % 20000;
    EXPECT_EQ(Lookup(authority, "C:\\M\\U" + std::to_string(i) + ".FLD").age, i % 300 + 1) << i;
  }
  // This is one past the last mailbox. U2000 does exist and must not be taken for it, so the run's
  // age remains.
  EXPECT_EQ(Lookup(authority, "C:\\M\\U20000.FLD").age, 45);
}

// The lines stay in the file; one that was changed after Load is taken only while it still
// names the mailbox looked for, never the line of another mailbox now at its place.
TEST_F(MailAuthorityTest, AFileChangedAfterLoadNeverGivesAnotherMailboxsLine) {
  // Both lines have the same length, so after the swap MARY's line starts exactly where JOHN's
  // was, and only the path in it tells them apart.
  const std::string before =
      "POP3 a b c C:\\MAVO\\POP\\JOHN XU=30\r\nPOP3 a b c C:\\MAVO\\POP\\MARY XU=60\r\n";
  struct Case {
    const char* name;
    const char* after;
    // After the swap JOHN gets the run's 45 although his line is still in the file: the lookup
    // goes to the place noted at loading and does not search the file again.
    std::int16_t john_age;
    const char* output;
  } cases[] = {
      {"the lines swapped", "POP3 a b c C:\\MAVO\\POP\\MARY XU=60\r\nPOP3 a b c C:\\MAVO\\POP\\JOHN XU=30\r\n",
       45,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
      {"a setting changed in place", "POP3 a b c C:\\MAVO\\POP\\JOHN XU=10\r\n", 10,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Found POP3 A B C C:\\MAVO\\POP\\JOHN XU=10\r\n[V] Set XU= 10\r\n"},
      {"emptied", "", 45,
       "[V] Looking for \"C:\\MAVO\\POP\\JOHN\"\r\n"
       "[V] Did not find \"C:\\MAVO\\POP\\JOHN\" match in mailauth! File is likely orphan.\r\n"},
  };
  for (const Case& c : cases) {
    const MailAuthority authority = LoadText(before);
    // The write has to come between loading and lookup, so that what was noted at loading no
    // longer fits the file.
    drive_.write("MAVO/MAIL.AUT", c.after);
    const LookupRun run = Lookup(authority, kJohn);
    EXPECT_EQ(run.age, c.john_age) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
}

TEST_F(MailAuthorityTest, TrailingCommentWarnings) {
  struct Case {
    const char* name;
    // A ; or # is taken for a trailing comment only with a blank or tab before it, and only the
    // first mark in a line is judged: in "a;b c d C:\X\JOHN ;note" the first one follows a letter,
    // so there is no warning. Lines that are comments from the start are passed over.
    const char* authority;
    // The number counts physical lines, so a header comment makes the mailbox line #2. The line is
    // shown with its tabs turned into blanks.
    const char* output;
  } cases[] = {
      {"blank and semicolon after the path",
       "; header\r\nPOP3 a b c C:\\MAVO\\POP\\JOHN ; note\r\n",
       "Warning! It appears that the following line has a trailing comment. This is\r\n"
       "         a format not directly supported by the MAVO and may cause problems.\r\n"
       "Line #2: POP3 a b c C:\\MAVO\\POP\\JOHN ; note\r\n"},
      {"tab before a hash", "POP3 a b c C:\\X\\JOHN\t# note\r\n",
       "Warning! It appears that the following line has a trailing comment. This is\r\n"
       "         a format not directly supported by the MAVO and may cause problems.\r\n"
       "Line #1: POP3 a b c C:\\X\\JOHN # note\r\n"},
      {"mark right after text", "POP3 a;b c d C:\\X\\JOHN\r\n", ""},
      {"only the first mark counts", "POP3 a;b c d C:\\X\\JOHN ;note\r\n", ""},
      {"comment lines, indented or not", "  # note ;x\r\n\t; other #y\r\n#\r\n", ""},
      {"blank line", "\r\n   \r\n", ""},
  };
  for (const Case& c : cases) {
    drive_.write("MAVO/MAIL.AUT", c.authority);
    // Nothing is loaded first: the check works on the file named by MailAuthPath.
    const std::string output = testing::ConsoleOutput([] { CheckTrailingComments(); });
    EXPECT_EQ(output, c.output) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::config
