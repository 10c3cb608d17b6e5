/*
 * Feeds command tails to ParseCommandLine and checks the exit code, the console text and the
 * global Options it fills in; ConfirmOptions and ShowActiveOptions are then tested on options set
 * by hand. Ends runs the parser and returns its exit code, or kGoesOn when it simply returns.
 * Options, the captured text and COMSPEC outlive a single call, so each loop starts with Reset,
 * and the parsing tests also set COMSPEC before every case.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/run_options.h"
#include "test_support.h"

namespace boxmend::driver {

using base::Options;
using base::RunOptions;

namespace {

using testing::Ends;
using testing::kGoesOn;

// Fresh run options and a captured console for one case; both restored afterwards.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv calls
    // of the tests.
    if (const char* comspec = ::getenv("COMSPEC")) saved_comspec_ = comspec;
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all, and it is then removed again rather
    // than left as an empty string.
    SetComspec(saved_comspec_ ? saved_comspec_->c_str() : nullptr);
  }

  static void SetComspec(const char* value) {
    if (value == nullptr) {
      ::unsetenv("COMSPEC");
    } else {
      ::setenv("COMSPEC", value, 1);
    }
  }

  void Reset() {
    // Clears the options and the console text but not the text of standard error, which the test
    // that reads it clears for itself.
    Options = RunOptions{};
    output_.clear();
  }

  testing::CapturedConsole console_{RunOptions{}};
  std::string& output_ = console_.text();

 private:
  std::optional<std::string> saved_comspec_;
};

// The switches that are on, as the letters of the command line (I for RemoveIndex off).
std::string FlagLetters(const RunOptions& o) {
  std::string letters;
  if (o.Compact) letters += 'C';
  if (o.Debug) letters += 'D';
  if (o.RemoveEmpty) letters += 'E';
  if (o.FixCorruption) letters += 'F';
  if (!o.RemoveIndex) letters += 'I';
  if (o.NetworkMode) letters += 'N';
  if (o.Subdirectories) letters += 'S';
  if (o.Verbose) letters += 'V';
  return letters;
}

// With this shell, or with COMSPEC unset, /C is accepted; the cases with a shell under WINDOWS or
// winnt have it refused.
constexpr const char* kDosShell = "C:\\COMMAND.COM";

// The word appears as it was typed, unlike a bad slash switch, which is reported in capitals: /x
// becomes "/X".
std::string UnknownOption(const char* word) {
  return std::string("Error: Unknown option ") + word + ". Type BOXMEND /? for help.\r\n";
}
constexpr const char* kBadRetrieved = "Error: Invalid retrieved message age given on command line.\r\n";
constexpr const char* kBadAge = "Error: Invalid age given on command line.\r\n";
constexpr const char* kNotice = "NOTICE: performance will be noticeably slower through a LAN.\r\n";
// Despite its wording this does not end the run: /C is dropped and parsing goes on. The LAN
// message below ends it with exit code 1. With both /N and a Windows shell, /C is already gone
// when the LAN check comes, so only the notice follows.
constexpr const char* kWindowsCompact =
    "Error! The /C switch is not valid through a network connection.\r\n";
constexpr const char* kLanCompact =
    "Error: Directory compacting is not supported through a LAN connection.\r\n";

// Ages are cut to whole numbers and must fit 16 bits: 30.9 gives 30 and 32768 is an error, while 0
// or plain text leaves the default of -1. /R drops the sign, so /R-7 gives 7, but it needs at
// least 1 after cutting, so /R0.5 fails. /R-32768 fails as well, since 32768 does not fit. A
// switch counts once; the second /V is left over and reported as invalid.
TEST_F(CommandLineTest, ParsesAgesSwitchesAndErrors) {
  struct Case {
    const char* tail;
    const char* comspec;
    int exit_code;
    std::string output;
    std::int16_t age;
    std::int16_t retrieved_age;
    // In the form made by FlagLetters. /D gives "DV" because debug turns verbose on as well.
    const char* flags;
  } cases[] = {
      {"", kDosShell, kGoesOn, "", -1, -1, ""},
      {"30", kDosShell, kGoesOn, "", 30, -1, ""},
      {"   30", kDosShell, kGoesOn, "", 30, -1, ""},
      {"0", kDosShell, kGoesOn, "", -1, -1, ""},
      {"abc", kDosShell, kGoesOn, "", -1, -1, ""},
      {"-5", kDosShell, kGoesOn, "", -5, -1, ""},
      {"30.9", kDosShell, kGoesOn, "", 30, -1, ""},
      {"-5.9", kDosShell, kGoesOn, "", -5, -1, ""},
      {"32767", kDosShell, kGoesOn, "", 32767, -1, ""},
      {"-32768", kDosShell, kGoesOn, "", -32768, -1, ""},
      {"32768", kDosShell, 1, kBadAge, -1, -1, ""},
      {"-32769", kDosShell, 1, kBadAge, -1, -1, ""},
      {"99999999999999999999999", kDosShell, 1, kBadAge, -1, -1, ""},
      {"/r7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R 7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R   7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R-7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R7.9", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/R32767", kDosShell, kGoesOn, "", -1, 32767, ""},
      {"10 /R30", kDosShell, kGoesOn, "", 10, 30, ""},
      {"/R30abc 10", kDosShell, kGoesOn, "", 10, 30, ""},
      {"/R", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/R   ", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/R0", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/R0.5", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/Rx", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/R32768", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/R-32768", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/V /V", kDosShell, 1, "Error: Invalid command line switch \"/V\"\r\n", -1, -1, "V"},
      {"/x", kDosShell, 1, "Error: Invalid command line switch \"/X\"\r\n", -1, -1, ""},
      {"30 /x /y", kDosShell, 1, "Error: Invalid command line switch \"/X /Y\"\r\n", -1, -1, ""},
      {"/D", kDosShell, kGoesOn, "", -1, -1, "DV"},
      {"/V", kDosShell, kGoesOn, "", -1, -1, "V"},
      {"/I", kDosShell, kGoesOn, "", -1, -1, "I"},
      {"/d/e/f/i/s/v", kDosShell, kGoesOn, "", -1, -1, "DEFISV"},
      {"/V30", kDosShell, kGoesOn, "", 30, -1, "V"},
      {"/S 45 /E /R 9", kDosShell, kGoesOn, "", 45, 9, "ES"},
      {"/C", kDosShell, kGoesOn, "", -1, -1, "C"},
      {"/C", nullptr, kGoesOn, "", -1, -1, "C"},
      {"/C", "C:\\WINDOWS\\COMMAND.COM", kGoesOn, kWindowsCompact, -1, -1, ""},
      {"/c", "  c:\\winnt\\system32\\cmd.exe ", kGoesOn, kWindowsCompact, -1, -1, ""},
      {"/N", kDosShell, kGoesOn, kNotice, -1, -1, "N"},
      {"/N /C", kDosShell, 1, std::string(kNotice) + kLanCompact, -1, -1, "CN"},
      {"/N /C", "C:\\WINDOWS\\COMMAND.COM", kGoesOn,
       std::string(kWindowsCompact) + kNotice, -1, -1, "N"},
      // Options of the Linux form: an error before any switch takes effect.
      {"-v", kDosShell, 1, UnknownOption("-v"), -1, -1, ""},
      {"--purge", kDosShell, 1, UnknownOption("--purge"), -1, -1, ""},
      {"/N 30 -x", kDosShell, 1, UnknownOption("-x"), -1, -1, ""},
      {"-", kDosShell, 1, UnknownOption("-"), -1, -1, ""},
      {"--5", kDosShell, 1, UnknownOption("--5"), -1, -1, ""},
      {"-x --help", kDosShell, 1, UnknownOption("-x"), -1, -1, ""},
      // Numbers and DOS forms stay as they were.
      {"-5abc", kDosShell, kGoesOn, "", -5, -1, ""},
      {"-.5", kDosShell, kGoesOn, "", -1, -1, ""},
      {"/R -7", kDosShell, kGoesOn, "", -1, 7, ""},
      {"/v/r -7", kDosShell, kGoesOn, "", -1, 7, "V"},
      {"/R -x", kDosShell, 1, kBadRetrieved, -1, -1, ""},
      {"/V-x", kDosShell, kGoesOn, "", -1, -1, "V"},
      {"help", kDosShell, kGoesOn, "", -1, -1, ""},
  };
  for (const Case& c : cases) {
    Reset();
    SetComspec(c.comspec);
    // A word after /R belongs to it, so "/R -x" is a bad retrieved age and not an unknown option,
    // and a dash inside a word, as in "/V-x", starts no option.
    const int exit_code = Ends([&] { ParseCommandLine(c.tail); });
    SCOPED_TRACE(std::string("tail ") + c.tail);
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(output_, c.output);
    // Options are compared only when parsing returned; in rows that end the run, the age and flag
    // columns are not read.
    if (exit_code == kGoesOn) {
      EXPECT_EQ(Options.Age, c.age);
      EXPECT_EQ(Options.RetrievedAge, c.retrieved_age);
      EXPECT_EQ(FlagLetters(Options), c.flags);
    }
  }
}

// The DOS help text ends with the /? line; --help and -h add the Linux section after it.
TEST_F(CommandLineTest, QuestionMarkAnywhereShowsHelpBeforeAnythingElse) {
  const std::string dos_last = "/? =This help display.\r\n";
  const std::string linux_last = "The manual: man 8 boxmend\r\n";
  struct Case {
    const char* tail;
    // A reference to one of the two strings above, which therefore have to be declared before the
    // table and outlive it.
    const std::string& last;
  } cases[] = {{"/?", dos_last},       {"30 ?", dos_last},          {"/x ?", dos_last},
               {"/R0 ?", dos_last},    {"/N/C?", dos_last},         {"-x ?", dos_last},
               {"--help ?", dos_last}, {"--help", linux_last},      {"-h", linux_last},
               {"/N -h", linux_last},  {"30 --help -x", linux_last}};
  for (const Case& c : cases) {
    Reset();
    SetComspec(kDosShell);
    const int exit_code = Ends([&] { ParseCommandLine(c.tail); });
    SCOPED_TRACE(std::string("tail ") + c.tail);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(output_.substr(0, 2), "\r\n");
    // Several tails hold something that alone would be refused or bring a notice, such as /R0, /x
    // or /N. Help has to win before any of it is looked at. Where ? and --help meet, ? decides and
    // the Linux section is left out.
    EXPECT_EQ(output_.find("Error"), std::string::npos);
    EXPECT_EQ(output_.find("NOTICE"), std::string::npos);
    // Stops here when the output is too short: the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(output_.size(), c.last.size());
    EXPECT_EQ(output_.substr(output_.size() - c.last.size()), c.last);
    // Holds for both forms, since the Linux section comes after the DOS text and does not replace
    // it.
    EXPECT_NE(output_.find(dos_last), std::string::npos);
  }
}

// What the run ignores is named as it was typed, once each; a tail without such words
// says nothing on standard error.
TEST_F(CommandLineTest, IgnoredWordsAreNamedOnStandardError) {
  struct Case {
    const char* tail;
    std::int16_t age;
    // The quoted words in the order typed, joined by a comma and a space; "" means that no warning
    // is expected. In "5days /F" the 5 is still taken as the age, yet the whole word is named
    // because of the text after the number.
    const char* errors;
  } cases[] = {
      {"30 /V", 30, ""},
      {"", -1, ""},
      {"-5.5", -5, ""},
      {"help", -1, "\"help\""},
      {"30 help", 30, "\"help\""},
      // The age must come first: a number after other text is no age.
      {"help 30", -1, "\"help\", \"30\""},
      {"/DRYRUN", -1, "\"/DRYRUN\""},
      {"5days /F", 5, "\"5days\""},
      {"x x /V x", -1, "\"x\""},
      {"/R7 now", -1, "\"now\""},
      {"+", -1, "\"+\""},
  };
  for (const Case& c : cases) {
    Reset();
    // Reset leaves this text alone, so without this line a warning from one case would show up in
    // the next.
    console_.errors().clear();
    SetComspec(kDosShell);
    SCOPED_TRACE(std::string("tail ") + c.tail);
    // Standard input is no terminal here: the run is never asked and goes on.
    EXPECT_EQ(Ends([&] { ParseCommandLine(c.tail); }), kGoesOn);
    EXPECT_EQ(Options.Age, c.age);
    // The warning ends in a bare newline, unlike the console lines, which end in a carriage return
    // and a newline.
    const std::string expected = *c.errors == '\0'
                                     ? ""
                                     : std::string(
                                           "boxmend: warning: ignored on the command line (neither "
                                           "a switch nor an age): ") +
                                           c.errors + "\n";
    EXPECT_EQ(console_.errors(), expected);
    // The warning must stay out of the console text, which is captured apart from standard error.
    EXPECT_EQ(output_.find("ignored"), std::string::npos);
  }
}

// A retrieved age above the age can never matter and is set to 0, while an equal one stays. This
// holds only for a real age: with /R30 and a negative age, 30 is kept and the age becomes -2. When
// neither is given both remain -1.
TEST_F(CommandLineTest, ConfirmOptionsAppliesTheRetrievedAgeRules) {
  struct Case {
    const char* name;
    std::int16_t age, retrieved_age;
    bool verbose, debug;
    const char* output;
    std::int16_t age_after, retrieved_age_after;
  } cases[] = {
      {"retrieved above age, verbose", 10, 30, true, false,
       "[V] Notice: /R30 value is more than AGE value and will be ignored.\r\n", 10, 0},
      {"retrieved above age, quiet", 10, 30, false, false, "", 10, 0},
      {"retrieved below age", 30, 10, true, false, "", 30, 10},
      {"retrieved equal to age", 30, 30, true, false, "", 30, 30},
      {"only /R", -1, 30, false, false, "", -2, 30},
      {"negative age and /R", -5, 30, false, false, "", -2, 30},
      {"defaults", -1, -1, false, false, "", -1, -1},
      {"debug", 20, -1, true, true,
       "[D] Original command line: /D  20\r\n   + Debug mode active, maximum detail display\r\n",
       20, -1},
  };
  for (const Case& c : cases) {
    Reset();
    Options.Age = c.age;
    Options.RetrievedAge = c.retrieved_age;
    Options.Verbose = c.verbose;
    Options.Debug = c.debug;
    // The tail is not parsed here, only echoed in debug mode with its two spaces intact; the
    // options come from the fields set above.
    ConfirmOptions("/D  20");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(Options.Age, c.age_after);
    EXPECT_EQ(Options.RetrievedAge, c.retrieved_age_after);
  }
}

TEST_F(CommandLineTest, ActiveOptionsShowEachOptionInBothStates) {
  RunOptions all_on;
  all_on.Age = 30;
  all_on.RetrievedAge = 5;
  all_on.Compact = all_on.Debug = all_on.Verbose = all_on.RemoveEmpty = true;
  all_on.FixCorruption = all_on.NetworkMode = all_on.Subdirectories = true;
  // Only three fields need changing, because the remaining switches are off by default.
  RunOptions all_off;
  all_off.Age = 0;
  all_off.RetrievedAge = 0;
  all_off.RemoveIndex = false;
  // An age of 0 is listed as no roll-off, but -1 is still shown as a number. The minus sign takes
  // the place of the space before a positive number, hence "than 30 days" and "than-1 days".
  struct Case {
    const char* name;
    RunOptions options;
    const char* listing;
  } cases[] = {
      {"all on", all_on,
       "* Active Options:\r\n"
       "   + Roll-off messages older than 30 days.\r\n"
       "   + Roll-off retrieved messages older than 5 days.\r\n"
       "   + Remove mailbox Index files\r\n"
       "   + Remove empty mailbox files\r\n"
       "   + Fix message corruption\r\n"
       "   + LAN path processing mode\r\n"
       "   + Compact directory extensions\r\n"
       "   + Verbose reporting mode\r\n"
       "   + Scan active POP3 directories and subdirectories\r\n"},
      {"all off", all_off,
       "* Active Options:\r\n"
       "   - No old message roll-off\r\n"
       "   - No retrieved message roll-off\r\n"
       "   - Leave mailbox Index files unless mailbox changes\r\n"
       "   - Ignore empty mailbox files\r\n"
       "   - Ignore message corruption\r\n"
       "   - Local path processing mode\r\n"
       "   - Ignore directory extensions\r\n"
       "   - Normal reporting mode\r\n"
       "   - Only scan active POP3 directories\r\n"},
      {"defaults", RunOptions{},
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
  };
  for (const Case& c : cases) {
    Reset();
    // Has to follow Reset, which would otherwise put the defaults back.
    Options = c.options;
    ShowActiveOptions();
    EXPECT_EQ(output_, c.listing) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::driver
