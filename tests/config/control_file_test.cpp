/*
 * Checks the two steps that lead to the mail authority file: FindControlFile sets ControlFilePath,
 * then ReadControlFile reads that file, sets MailAuthPath and takes the server's ages from its
 * SMTP lines. Both steps can end the program, so they run through Ends, whose result is compared
 * with an exit code or kGoesOn. The paths, run options and drive map belong to the whole process,
 * so the cases reset what an earlier one may have left in them.
 */
#include "config/control_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/run_options.h"
#include "filesys/drives.h"
#include "test_support.h"

namespace boxmend::config {
namespace {

using std::string_literals::operator""s;

using testing::Ends;
using testing::kGoesOn;

// Run options, the two paths and the console of one case, restored afterwards.
class ControlFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ControlFilePath.clear();
    MailAuthPath.clear();
    ::unsetenv("BOXMEND_DRIVE_D");
    // This comes after the variable is unset; the other way round D: would stay mapped.
    filesys::ReloadDrives();
  }

  // The run options as they are, restored afterwards.
  testing::CapturedConsole console_{base::Options};
  std::string& output_ = console_.text();
};

// Drive D: is a folder inside drive C:'s root; the working directory is moved to
// working_directory (a host path below C:'s root, "" for the root itself).
void MapDriveD(const testing::TempDrive& drive, const char* working_directory) {
  // Making WORK also makes the folder d, so D: has a directory behind it even in the cases that
  // work on C:.
  drive.mkdir("d/WORK");
  ::setenv("BOXMEND_DRIVE_D", drive.host("d").c_str(), 1);
  // A folder below d can be reached through both drives. The cases that start in d/WORK count on
  // D: being the current one.
  std::filesystem::current_path(drive.host(working_directory));
  filesys::ReloadDrives();
}

TEST_F(ControlFileTest, FindsTheControlFileInItsThreePlaces) {
  // The places are tried in this order: the current directory, \MAVO on the current drive, then
  // C:\MAVO. A directory named MAVO.CTL is passed over and the search goes on.
  struct Case {
    const char* name;
    std::vector<const char*> files;  // host paths below C:'s root
    std::vector<const char*> directories;
    const char* working_directory;
    int exit_code;
    // The name is stored in capitals whatever the host spelling, and the second place is stored
    // without a drive letter. It stays empty when nothing is found.
    const char* control_file_path;
  } cases[] = {
      {"current directory wins", {"MAIL/MAVO.CTL", "MAVO/MAVO.CTL"}, {}, "MAIL", kGoesOn,
       "C:\\MAIL\\MAVO.CTL"},
      {"at the root, any case", {"mavo.ctl"}, {}, "", kGoesOn, "C:\\MAVO.CTL"},
      {"nested directory", {"MAIL/POP/Mavo.Ctl"}, {}, "MAIL/POP", kGoesOn,
       "C:\\MAIL\\POP\\MAVO.CTL"},
      {"MAVO on the current drive", {"d/MAVO/MAVO.CTL", "MAVO/MAVO.CTL"}, {}, "d/WORK", kGoesOn,
       "\\MAVO\\MAVO.CTL"},
      {"C:\\MAVO", {"MAVO/mavo.ctl"}, {}, "d/WORK", kGoesOn, "C:\\MAVO\\MAVO.CTL"},
      {"a directory does not count", {"MAVO/MAVO.CTL"}, {"d/WORK/MAVO.CTL"}, "d/WORK", kGoesOn,
       "C:\\MAVO\\MAVO.CTL"},
      {"nowhere", {"MAIL/MAVO.CTL"}, {"MAVO/MAVO.CTL"}, "d/WORK", 1, ""},
  };
  for (const Case& c : cases) {
    testing::TempDrive drive;
    for (const char* file : c.files) drive.write(file, "MAIL_AUTH X\r\n");
    for (const char* directory : c.directories) drive.mkdir(directory);
    drive.mkdir(c.working_directory);
    MapDriveD(drive, c.working_directory);
    output_.clear();
    // Without this, a path left by the case before could pass for a result of this one.
    ControlFilePath.clear();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ends(FindControlFile), c.exit_code);
    EXPECT_EQ(ControlFilePath, c.control_file_path);
    // The three places as the host has them; a missing one as the program spells it.
    const std::string root = std::filesystem::canonical(drive.root()).string();
    // Only the failing case prints. The root is resolved with canonical because the temporary
    // folder may itself lie behind a link.
    EXPECT_EQ(output_, c.exit_code == 1
                           ? "Error: Can't locate the MAVO.CTL in the current path or C:\\MAVO.\r\n"
                             "       (searched " + root + "/d/WORK, " + root + "/d/MAVO and " +
                                 root + "/MAVO on this host)\r\n"
                           : "");
  }
}

TEST_F(ControlFileTest, ReadsTheMailAuthorityPathAndTheServerAges) {
  const std::string locating = "* Locating mail authority file in C:\\MAVO\\MAVO.CTL\r\n";
  const std::string no_authority = locating + "* No mail authority file found.\r\n";
  struct Case {
    const char* name;
    // A trailing & joins the next meaningful line, and comments in between are skipped. A
    // MAIL_AUTH line without a path counts as none.
    std::string control;
    // A negative age is open to a value from the control file: -1 and the marker -2 both give way
    // to POP_UNREAD=30, while a 30 or 2 already given stays. POP_UNREAD goes to the age and
    // POP_READ to the retrieved age.
    std::int16_t age, retrieved_age;  // before the control file is read
    bool network_mode;
    // The exit code is 0 when no line names an authority file and 2 when the one named is not an
    // ordinary file.
    int exit_code;
    std::string mail_auth_path;
    // For the ages the first value that is not negative wins: POP_READ of -3, 9 and 4 gives 9.
    // Fractions are rounded, so 7.6 becomes 8, and 99999 is held at 32767, the most an int16_t can
    // take.
    std::int16_t age_after, retrieved_age_after;
    std::string output;
  } cases[] = {
      {"plain", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", -1, -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT",
       -1, -1, locating},
      {"lower case, slashes, blanks", "  mail_auth   c:/mavo/auth.txt  \r\n", -1, -1, false,
       kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"second MAIL_AUTH wins", "MAIL_AUTH C:\\NOPE.TXT\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", -1,
       -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"continued line", "MAIL_AUTH &\r\n; between\r\n   C:\\MAVO\\AUTH.TXT\r\n", -1, -1, false,
       kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"server ages", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP X POP_READ=5 POP_UNREAD=30\r\n", -1,
       -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", 30, 5, locating},
      {"server ages on a continued line",
       "SMTP POP_READ=5 &\r\n# between\r\nPOP_UNREAD=30\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n", -1,
       -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", 30, 5, locating},
      {"command line ages stay",
       "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=5 POP_UNREAD=10\r\n", 30, 2, false, kGoesOn,
       "C:\\MAVO\\AUTH.TXT", 30, 2, locating},
      {"only /R: the marker is replaced",
       "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_UNREAD=30\r\n", -2, 60, false, kGoesOn,
       "C:\\MAVO\\AUTH.TXT", 30, 60, locating},
      {"rounded, clamped", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nsmtp pop_read=7.6 pop_unread=99999\r\n",
       -1, -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", 32767, 8, locating},
      {"first non-negative SMTP value wins",
       "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=-3\r\nSMTP POP_READ=9\r\nSMTP POP_READ=4\r\n",
       -1, -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, 9, locating},
      {"only lines beginning with SMTP", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nXSMTP POP_READ=5\r\n"
       "POP_UNREAD=6\r\n; SMTP POP_READ=7\r\n", -1, -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT",
       -1, -1, locating},
      {"network mode drops the drive", "MAIL_AUTH D:\\MAVO\\AUTH.TXT\r\n", -1, -1, true, kGoesOn,
       "\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"Ctrl-Z ends the file", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n\x1aMAIL_AUTH C:\\NOPE.TXT\r\n",
       -1, -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"LF-only lines", "; x\nSMTP POP_READ=3\nMAIL_AUTH C:\\MAVO\\AUTH.TXT", -1, -1, false,
       kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, 3, locating},
      {"CR-only lines", "SMTP POP_READ=3\rMAIL_AUTH C:\\MAVO\\AUTH.TXT\r", -1, -1, false,
       kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, 3, locating},
      {"binary junk", "\0\xff\x1b[2J\r\n\0MAIL_AUTH X\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n"s, -1,
       -1, false, kGoesOn, "C:\\MAVO\\AUTH.TXT", -1, -1, locating},
      {"no MAIL_AUTH", "; nothing\r\nSMTP POP_READ=5\r\nMAIL_AUTH\r\n", -1, -1, false, 0, "", -1,
       5, no_authority},
      {"empty control file", "", -1, -1, false, 0, "", -1, -1, no_authority},
      {"missing file", "MAIL_AUTH C:\\MAVO\\NOPE.TXT\r\n", -1, -1, false, 2,
       "C:\\MAVO\\NOPE.TXT", -1, -1,
       locating + "Error: Mail authority file \"C:\\MAVO\\NOPE.TXT\" not found!\r\n"},
      {"relative to the current directory", "MAIL_AUTH AUTH.TXT\r\n", -1, -1, false, 2,
       "AUTH.TXT", -1, -1, locating + "Error: Mail authority file \"AUTH.TXT\" not found!\r\n"},
      {"a directory", "MAIL_AUTH C:\\MAVO\\POP\r\n", -1, -1, false, 2, "C:\\MAVO\\POP", -1, -1,
       locating + "Error: Mail authority file \"C:\\MAVO\\POP\" not found!\r\n"},
      {"a FIFO", "MAIL_AUTH C:\\MAVO\\PIPE.TXT\r\n", -1, -1, false, 2, "C:\\MAVO\\PIPE.TXT", -1,
       -1, locating + "Error: Mail authority file \"C:\\MAVO\\PIPE.TXT\" not found!\r\n"},
      {"wildcards", "MAIL_AUTH C:\\MAVO\\*.TXT\r\n", -1, -1, false, 2, "C:\\MAVO\\*.TXT", -1, -1,
       locating + "Error: Mail authority file \"C:\\MAVO\\*.TXT\" not found!\r\n"},
  };
  for (const Case& c : cases) {
    testing::TempDrive drive;
    drive.write("MAVO/MAVO.CTL", c.control);
    drive.write("MAVO/AUTH.TXT", "POP3 john@x.com C:\\MAVO\\POP\\JOHN\r\n");
    drive.mkdir("MAVO/POP");
    // Opening a FIFO for reading waits for a writer, so the program has to turn it down by its
    // type; if it opened the pipe, the test would hang.
    ASSERT_EQ(::mkfifo(drive.host("MAVO/PIPE.TXT").c_str(), 0600), 0);
    // ReadControlFile writes ages into the options, so each case starts from fresh ones and then
    // sets its own.
    base::Options = base::RunOptions{};
    base::Options.Age = c.age;
    base::Options.RetrievedAge = c.retrieved_age;
    base::Options.NetworkMode = c.network_mode;
    // The path is set by hand, which keeps this test independent of the search and of the working
    // directory.
    ControlFilePath = "C:\\MAVO\\MAVO.CTL";
    MailAuthPath.clear();
    output_.clear();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ends(ReadControlFile), c.exit_code);
    EXPECT_EQ(MailAuthPath, c.mail_auth_path);
    EXPECT_EQ(base::Options.Age, c.age_after);
    EXPECT_EQ(base::Options.RetrievedAge, c.retrieved_age_after);
    EXPECT_EQ(output_, c.output);
  }
}

TEST_F(ControlFileTest, VerboseModeShowsTheMailAuthLines) {
  testing::TempDrive drive;
  // The first file does not exist, yet both lines are shown, already in their normal spelling, and
  // the run goes on with the second.
  drive.write("MAVO/MAVO.CTL", "mail_auth c:/nope.txt\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n");
  // An empty authority file is enough here, since this step needs it to exist but does not ask for
  // mailboxes in it.
  drive.write("MAVO/AUTH.TXT", "");
  base::Options = base::RunOptions{};
  base::Options.Verbose = true;
  ControlFilePath = "C:\\MAVO\\MAVO.CTL";
  EXPECT_EQ(Ends(ReadControlFile), kGoesOn);
  EXPECT_EQ(output_,
            "* Locating mail authority file in C:\\MAVO\\MAVO.CTL\r\n"
            "[V]   Found MAIL_AUTH C:\\NOPE.TXT\r\n"
            "[V]   Found MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n");
}

}  // namespace
}  // namespace boxmend::config
