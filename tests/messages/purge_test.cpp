/*
 * Runs Purgepop against mailboxes written to a temporary drive and checks its answer, the
 * resulting bytes, the companion files and the console text. A test writes JOHN.FLD through the
 * host side of the drive, purges it by its DOS path, then reads the host file back. Run options,
 * the internal error count, drive settings and the remembered directory are shared by the whole
 * process, so tests reset them around a purge. HasMarker, which looks for the markers on a
 * separator line, is also tested directly on plain strings.
 */
#include "messages/purge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

using namespace std::string_literals;

// The same file as MAVO/POP/JOHN.FLD on the test drive: tests write and read it by the host name
// and purge it by this one, so the two must stay in step.
constexpr const char* kFolder = "C:\\MAVO\\POP\\JOHN.FLD";

// Formats the current local time. The buffer takes 63 characters and a NUL; the formats used here
// need about 30, and a longer one has to fit too because strftime's result is not checked.
std::string Now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Separator dates and Received: dates well past any limit, and of today.
const std::string kOldFrom = "From old@x.org Mon Jan  1 12:00:00 2001";
// Filled in once, when the program's globals are initialised. Now() depends on no other global, so
// the initialisation order of other files does not matter here.
const std::string kNewFrom = "From new@x.org " + Now("%a %b %d %H:%M:%S %Y");
const std::string kOldReceived = "Received: from a by b; Mon, 01 Jan 2001 12:00:00 +0000\n";
const std::string kNewReceived = "Received: from a by b; " + Now("%a, %d %b %Y %H:%M:%S +0000") + "\n";

// Puts a message together as separator, headers, a fixed Subject line, the blank line that ends
// the header, and the body. The separator is passed without its LF, while headers and body must
// bring their own: "From a@x" with "X: 1\n" gives "From a@x\nX: 1\nSubject: s\n\nbody\n".
std::string Message(const std::string& separator, const std::string& headers,
                    const std::string& body = "body\n") {
  return separator + "\n" + headers + "Subject: s\n\n" + body;
}

// Holds what one purge gives back: answer is Purgepop's return value, true when the mailbox was
// rewritten, and output is the console text captured while it ran.
struct Outcome {
  bool answer = false;
  std::string output;
};

// googletest builds a new fixture object for each test, so each one starts with its own empty
// drive. The options and the error count are global and outlive the object, hence the reset on
// both sides of a test.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
  }
  void TearDown() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
  }

  // Both ages are in days, and 0 switches that limit off. The folder comes last here so that it
  // can default to JOHN.FLD, whereas Purgepop takes it first.
  Outcome Purge(std::int16_t age, std::int16_t retrieved_age, const char* folder = kFolder) {
    Outcome outcome;
    // The purge runs inside the capture, and its answer leaves the lambda through the reference to
    // outcome; both fields are set once this statement is done.
    outcome.output =
        testing::ConsoleOutput([&] { outcome.answer = Purgepop(folder, age, retrieved_age); });
    return outcome;
  }

  // The mailbox as NAME.FLD only, with the given bytes, and no companion left behind.
  void ExpectMailbox(const std::string& bytes, bool index_kept, const std::string& name) {
    EXPECT_TRUE(drive_.exists("MAVO/POP/JOHN.FLD")) << name;
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), bytes) << name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BSY")) << name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BAK")) << name;
    // The index must be gone after a rewrite and still there when the mailbox was left alone. A
    // caller that passes true must therefore have written JOHN.IDX beforehand.
    EXPECT_EQ(drive_.exists("MAVO/POP/JOHN.IDX"), index_kept) << name;
  }

  testing::TempDrive drive_;
};

// Table of small mailboxes, each purged with its own pair of limits. The age limit looks at the
// date in the first Received: header, the retrieved limit at the separator date of messages marked
// |r|, and a |d| marker drops a message with both limits at 0. A date that is missing or cannot be
// read keeps the message.
TEST_F(PurgeTest, RewritesTheMailboxWithoutTheMessagesThatGo) {
  // Lines of 71 bytes until 2000 is reached, which makes 29 lines and 2059 bytes.
  std::string long_body;
  while (long_body.size() < 2000) long_body += std::string(70, 'b') + "\n";
  // The date of 2001 does not make this message expire: it has neither a Received: header nor an
  // |r| marker, so "nothing to drop" holds even with both limits at 30.
  const std::string kept1 = Message("From a@x Mon Jan  1 12:00:00 2001", "X: 1\n");
  const std::string kept3 = Message("From c@x Mon Jan  1 12:00:00 2001", "X: 3\n");
  const std::string deleted = Message("From b@x Mon Jan  1 12:00:00 2001 [|d|]", "X: 2\n");
  struct Case {
    const char* name;
    std::string mailbox;
    std::int16_t age;
    std::int16_t retrieved_age;
    std::optional<std::string> expected;  // nullopt: left as it was
  } cases[] = {
      {"deleted marker", kept1 + deleted + kept3, 0, 0, kept1 + kept3},
      {"nothing to drop", kept1 + kept3, 30, 30, std::nullopt},
      {"upper-case D", kept1 + Message("From b@x Mon Jan  1 2001 [|D|]", ""), 0, 0, kept1},
      {"marker field ahead of the date", kept1 + Message("From b@x [|d|] Mon Jan  1 2001", ""),
       0, 0, kept1},
      {"brackets in the sender hide the marker",
       kept1 + Message("From b@[1.2.3.4] Mon Jan  1 2001 [|d|]", ""), 0, 0, std::nullopt},
      {"old retrieved", kept1 + Message(kOldFrom + " [|R|]", ""), 0, 30, kept1},
      {"new retrieved stays", kept1 + Message(kNewFrom + " [|r|]", ""), 0, 30, std::nullopt},
      {"retrieved limit 0", kept1 + Message(kOldFrom + " [|r|]", ""), 0, 0, std::nullopt},
      {"retrieved with an unreadable date", kept1 + Message("From b@x Foo [|r|]", ""), 0, 30,
       std::nullopt},
      {"old Received", kept1 + Message(kOldFrom, kOldReceived), 30, 0, kept1},
      {"old Received but limit 0", kept1 + Message(kOldFrom, kOldReceived), 0, 0,
       std::nullopt},
      {"new Received stays", Message(kOldFrom, kNewReceived) + deleted,
       30, 0, Message(kOldFrom, kNewReceived)},
      {"date on a continuation line",
       kept1 + Message(kOldFrom, "Received: from a\n\tby b;\n Mon, 01 Jan 2001 12:00:00 +0000\n"),
       30, 0, kept1},
      {"Received without a date", kept1 + Message(kOldFrom, "Received: from a by b\n"), 30, 0,
       std::nullopt},
      {"capitals are not tested", kept1 + Message(kOldFrom, "RECEIVED: x; Mon, 01 Jan 2001\n"),
       30, 0, std::nullopt},
      {"a tab after the colon is not tested",
       kept1 + Message(kOldFrom, "Received:\tx; Mon, 01 Jan 2001\n"), 30, 0, std::nullopt},
      {"only the first Received counts", kept1 + Message(kOldFrom, kNewReceived + kOldReceived),
       30, 0, std::nullopt},
      {"Received in the body is not tested",
       kept1 + Message(kOldFrom, "", kOldReceived), 30, 0, std::nullopt},
      {"unreadable Received date",
       kept1 + Message(kOldFrom, "Received: x; Mon, 99 Foo 99999 99:99:99\n"), 30, 0,
       std::nullopt},
      {"text before the first separator goes with a rewrite",
       "preamble\n" + kept1 + deleted, 0, 0, kept1},
      {"line ends kept", "From a@x Mon Jan  1 2001\r\nX: 1\r\n\r\nbody\r\n" + deleted, 0, 0,
       "From a@x Mon Jan  1 2001\r\nX: 1\r\n\r\nbody\r\n"},
      {"NULs become blanks, a last line gets its LF",
       kept1 + "a\0b\n"s + deleted + "From c@x Mon Jan 1 2001\n\nend", 0, 0,
       kept1 + "a b\n" + "From c@x Mon Jan 1 2001\n\nend\n"},
      // Bodies pass in runs whose NULs the separator search finds, far behind the last line
      // read alone.
      {"NULs in a body written after a drop",
       kept1 + deleted + "From c@x Mon Jan 1 2001\n\n"s + long_body + "x\0y\n\0\nz\n"s, 0, 0,
       kept1 + "From c@x Mon Jan 1 2001\n\n" + long_body + "x y\n \nz\n"},
      {"a NUL behind From in a body starts a message",
       Message("From a@x Mon Jan  1 2001", "", long_body) +
           "From\0b@x Mon Jan  1 2001 [|d|]\nX: 2\n\n"s + kept3,
       0, 0, Message("From a@x Mon Jan  1 2001", "", long_body) + kept3},
      {"a header still collecting at the next separator",
       "From a@x Mon Jan 1 2001\nX: 1\nY: 2\n" + deleted + "From c@x Mon Jan 1 2001\nZ: 3\n", 0, 0,
       "From a@x Mon Jan 1 2001\nX: 1\nY: 2\nFrom c@x Mon Jan 1 2001\nZ: 3\n"},
      {"a separator right after a kept Received header",
       "From a@x Mon Jan 1 2001\n" + kNewReceived + deleted + kept3, 30, 0,
       "From a@x Mon Jan 1 2001\n" + kNewReceived + kept3},
      {"a separator right after an expired Received header",
       "From a@x Mon Jan 1 2001\n" + kOldReceived + kept3, 30, 0, kept3},
      {"a Received header ending the file", deleted + "From a@x Mon Jan 1 2001\n" + kNewReceived,
       30, 0, "From a@x Mon Jan 1 2001\n" + kNewReceived},
      {"a Received header with its continuations ending the file",
       deleted + "From a@x Mon Jan 1 2001\n" + kNewReceived + "\tcont\n", 30, 0,
       "From a@x Mon Jan 1 2001\n" + kNewReceived + "\tcont\n"},
      {"an unterminated Received header ending the file",
       deleted + "From a@x Mon Jan 1 2001\nReceived: x", 30, 0,
       "From a@x Mon Jan 1 2001\nReceived: x\n"},
  };
  // Mailbox and index are written anew for each case, since a rewrite in the case before replaces
  // the one and removes the other.
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", c.mailbox);
    drive_.write("MAVO/POP/JOHN.IDX", "index");
    const Outcome outcome = Purge(c.age, c.retrieved_age);
    // One optional drives all the expectations. With a value, the answer is true, the bytes are
    // the new ones and the index is gone; with nullopt, the answer is false and both files are as
    // they were written.
    EXPECT_EQ(outcome.answer, c.expected.has_value()) << c.name;
    ExpectMailbox(c.expected.value_or(c.mailbox), !c.expected.has_value(), c.name);
    // Without /V a purge is silent, whether or not it drops something.
    EXPECT_EQ(outcome.output, "") << c.name;
  }
}

// The copy is written only from the first dropped message on; everything in front of it is
// then brought over from the mailbox. Whichever message goes, the copy must be what copying
// line by line gives: NULs made blanks, lines longer than the reader's window, CR LF, the
// front crossing the reader's buffer boundaries, and an unterminated last line that keeps
// its NULs and gets its LF.
TEST_F(PurgeTest, CopyWrittenFromTheFirstDropIsByteExact) {
  // A fixed seed makes a failure repeatable. The standard lays down the numbers mt19937 yields,
  // and the plain remainders below avoid the distribution classes, whose results differ between
  // libraries.
  std::mt19937 random(20110122);
  std::vector<std::string> messages;
  for (int n = 0; n < 24; ++n) {
    std::string body;
    const int lines = 20 + static_cast<int>(random() % 150);
    for (int i = 0; i < lines; ++i) {
      // About one line in 60 has 13000 to 21999 bytes, to outgrow the reader's window; the others
      // have 0 to 89, so empty lines occur as well.
      std::string line(random() % 60 == 0 ? 13000 + random() % 9000 : random() % 90, 'b');
      // The size test comes first because a remainder by zero would be undefined for an empty
      // line.
      if (!line.empty() && random() % 5 == 0) line[random() % line.size()] = '\0';
      // Messages 0, 3, 6 and so on end their body lines in CR LF and the others in LF, so one
      // mailbox mixes both and neither may be converted.
      body += line + (n % 3 == 0 ? "\r\n" : "\n");
    }
    messages.push_back(Message("From m" + std::to_string(n) + "@x Mon Jan  1 12:00:00 2001",
                               "X: " + std::to_string(n) + "\n", body));
  }
  // The s suffix keeps the text behind the embedded NUL; made from a plain literal, the string
  // would end after "no".
  const std::string unterminated = "From last@x Mon Jan  1 2001\n\nno\0LF"s;
  auto blanked = [](std::string text) {
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
    return text;
  };
  // Purges 48 mailboxes: each of the 24 messages is the dropped one in turn, with and without the
  // unterminated end. Dropping message 0 leaves no messages in front to bring over, dropping
  // message 23 leaves all the others in front.
  for (std::size_t dropped = 0; dropped < messages.size(); ++dropped) {
    for (bool with_last : {true, false}) {
      std::string mailbox;
      std::string expected;
      for (std::size_t n = 0; n < messages.size(); ++n) {
        const std::string& message = messages[n];
        // Cutting at the first LF puts the marker at the end of the separator line, so "From m0@x
        // ... 2001" becomes "From m0@x ... 2001 [|d|]" and the rest of the message is unchanged.
        // Separators end in a bare LF even in the CR LF messages.
        if (n == dropped) {
          // The marker goes on the separator line.
          mailbox += message.substr(0, message.find('\n')) + " [|d|]" +
                     message.substr(message.find('\n'));
        } else {
          mailbox += message;
          expected += blanked(message);
        }
      }
      if (with_last) {
        mailbox += unterminated;
        // Not passed through blanked(): the NUL in the unterminated line has to survive, and an LF
        // is added behind it.
        expected += unterminated + "\n";
      }
      drive_.write("MAVO/POP/JOHN.FLD", mailbox);
      const Outcome outcome = Purge(0, 0);
      const std::string name = "message " + std::to_string(dropped) + " dropped" +
                               (with_last ? ", unterminated last line" : "");
      EXPECT_TRUE(outcome.answer) << name;
      // ASSERT ends the test at the first mismatch; going on could print dozens of differences
      // between very large strings.
      ASSERT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), expected) << name;
      EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BAK")) << name;
    }
  }
}

// Bodies and dropped messages are passed over many lines at a time, across the reader's
// refills; each line must still be copied or dropped with its message and counted, so that
// the verbose report names every long line by its number. Lines that merely look like a
// separator stay in their message.
TEST_F(PurgeTest, EveryLineOfLargeMailboxesIsCopiedAndCounted) {
  base::Options.Verbose = true;
  std::mt19937 random(19950101);
  // None of these has "From" and a blank at the very start of the line, so none may begin a
  // message, even right behind an empty line.
  const std::string lookalikes[] = {">From a@x\n", "From\n", "Fr\n", "Fro\n", "FromX\n",
                                    " From a@x\n", "from a@x\n", "F\n", "\n"};
  for (const bool crlf : {false, true}) {
    std::string mailbox = "preamble\n";
    std::string expected;
    std::vector<long> long_lines;
    long line_number = 1;
    // Adds one line to the mailbox and, if its message stays, to the expected result. The line
    // must end in LF, because the CR is put in front of its last character. Lines of dropped
    // messages are counted and recorded too: line numbers refer to the mailbox as it was, not to
    // the copy.
    auto add = [&](std::string line, bool kept) {
      if (crlf) line.insert(line.size() - 1, "\r");
      ++line_number;
      // The length includes the line end. A line of 997 letters is 998 bytes with LF and passes,
      // but 999 with CR LF and is reported.
      if (line.size() > 998) long_lines.push_back(line_number);
      mailbox += line;
      if (kept) expected += line;
    };
    for (int n = 0; n < 80; ++n) {
      const bool kept = random() % 3 != 0;
      add("From m" + std::to_string(n) + "@x Mon Jan  1 12:00:00 2001" + (kept ? "" : " [|d|]") +
              "\n",
          kept);
      add("X: " + std::to_string(n) + "\n", kept);
      add("\n", kept);
      // Bodies from nothing to several refills of the reader, so that separators fall at
      // every distance from a refill.
      const int lines = n % 7 == 0 ? 0 : static_cast<int>(random() % 400);
      for (int i = 0; i < lines; ++i) {
        // Of 40 values, 0 gives a line of 997 to 6996 letters, 1 to 3 give a lookalike, and the
        // other 36 give 0 to 119 copies of one letter, which cannot form a separator.
        const auto kind = random() % 40;
        if (kind == 0) {
          add(std::string(997 + random() % 6000, 'L') + "\n", kept);
        } else if (kind < 4) {
          add(lookalikes[random() % std::size(lookalikes)], kept);
        } else {
          add(std::string(random() % 120, static_cast<char>('a' + n % 26)) + "\n", kept);
        }
      }
    }
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    const Outcome outcome = Purge(0, 0);
    const std::string name = crlf ? "CR LF" : "LF";
    EXPECT_TRUE(outcome.answer) << name;
    ASSERT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), expected) << name;
    std::vector<long> reported;
    const std::string report = "[V] Error: RFC2822 violation-line ";
    // Collects the number behind each report. stol stops at the blank after the digits, and the
    // search goes on from there until find returns npos, which ends the loop.
    for (std::size_t at = 0; (at = outcome.output.find(report, at)) != std::string::npos;) {
      at += report.size();
      reported.push_back(std::stol(outcome.output.substr(at)));
    }
    // Comparing whole vectors demands the right order as well: a line reported twice, left out or
    // numbered one off fails.
    EXPECT_EQ(reported, long_lines) << name;
  }
}

TEST_F(PurgeTest, LargeHeadersAreBoundedAndTheirMessagesKept) {
  const std::string filler(200, 'x');
  // Each filler line is 211 bytes, so the loop stops after 78 lines at 16458 bytes, just past the
  // limit being tested.
  std::string big_header;
  while (big_header.size() <= 16384) big_header += "X-Filler: " + filler + "\n";
  std::string hundreds;
  for (int i = 0; i < 300; ++i) hundreds += "\tby host" + std::to_string(i) + "\n";
  // Continuation lines of 202 bytes, 347 of them, 70094 bytes in all. The date stands in the first
  // line of the header, yet the message must stay once the joined header is too long.
  std::string too_many;
  while (too_many.size() <= 70000) too_many += "\t" + filler + "\n";
  // Goes behind the message under test in each case. It forces a rewrite, so the answer is true
  // even where the tested message stays, and it shows that the next separator is still found after
  // the oversized header.
  const std::string deleted = Message("From b@x Mon Jan 1 2001 [|d|]", "");
  const std::string kept = Message("From a@x Mon Jan 1 2001", "X: 1\n");
  struct Case {
    const char* name;
    std::string message;
    bool dropped;
  } cases[] = {
      {"header over 16384 before Received", Message(kOldFrom, big_header + kOldReceived), false},
      {"hundreds of continuation lines, date first",
       Message(kOldFrom, "Received: from a; Mon, 01 Jan 2001 12:00:00 +0000\n" + hundreds),
       true},
      {"a joined header past its limit",
       Message(kOldFrom, "Received: from a; Mon, 01 Jan 2001 12:00:00 +0000\n" + too_many),
       false},
      {"a 100 KB separator", Message(kOldFrom + std::string(100000, ' ') + "x", kOldReceived),
       false},
      {"a 100 KB separator with a marker",
       Message(kOldFrom + " [|d|]" + std::string(100000, 'y'), ""), true},
  };
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", kept + c.message + deleted);
    drive_.write("MAVO/POP/JOHN.IDX", "index");
    EXPECT_TRUE(Purge(30, 0).answer) << c.name;
    ExpectMailbox(c.dropped ? kept : kept + c.message, false, c.name);
  }
}

// Both limits are on, yet nothing may be dropped. Without any LF the CR text is a single
// unterminated line, and so even its [|d|] marker does not cause a rewrite.
TEST_F(PurgeTest, MailboxesWithoutMessagesAreLeftAlone) {
  std::mt19937 random(7);
  std::string noise(50000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string mailbox;
  } cases[] = {
      {"random bytes", noise},
      {"NULs", std::string(30000, '\0')},
      {"CR line ends only", "From a@x Mon Jan 1 2001 [|d|]\rX: 1\r\rbody\r"},
      {"CR line ends after an old Received header",
       "From a@x Mon Jan 1 2001\nReceived: x; Mon, 01 Jan 2001 12:00:00 +0000\rX: 1\r\rbody\r"},
      {"no LF at all", std::string(20000, 'z')},
  };
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", c.mailbox);
    drive_.write("MAVO/POP/JOHN.IDX", "index");
    EXPECT_FALSE(Purge(30, 30).answer) << c.name;
    ExpectMailbox(c.mailbox, true, c.name);
  }
}

TEST_F(PurgeTest, ReportsWhatItDoes) {
  base::Options.Verbose = true;
  const std::string long_line(997, 'l');
  drive_.write("MAVO/POP/JOHN.FLD", Message("From a@x Mon Jan 1 2001", "X: 1\n", long_line + "\r\n") +
                                        Message("From b@x Mon Jan 1 2001 [|d|]", ""));
  drive_.write("MAVO/POP/JOHN.IDX", "index");
  const Outcome outcome = Purge(30, 7);
  EXPECT_TRUE(outcome.answer);
  // The lines are looked for one by one, so their order is not tested here. The last one names
  // JOHN.BSY, the name the mailbox has while it is being worked on.
  for (const char* line : {
           "[V]   + Purge C:\\MAVO\\POP\\JOHN.FLD of mail older than 30 days\r\n",
           "[V]   + Purge C:\\MAVO\\POP\\JOHN.FLD of retrieved mail older than 7 days\r\n",
           "[V]   + Remove messages marked as deleted from C:\\MAVO\\POP\\JOHN.FLD\r\n",
           "[V] Error: RFC2822 violation-line 5 is longer than 998 bytes in C:\\MAVO\\POP\\JOHN\r\n",
           "[V]   Found 1 old or deleted messages in C:\\MAVO\\POP\\JOHN.BSY\r\n",
       }) {
    EXPECT_NE(outcome.output.find(line), std::string::npos) << line << outcome.output;
  }
  // Guards the counting against being one line short, and the check after it shows that an
  // overlong line is reported but copied unchanged.
  EXPECT_EQ(outcome.output.find("RFC2822 violation-line 4"), std::string::npos);
  EXPECT_NE(drive_.read("MAVO/POP/JOHN.FLD").find(long_line + "\r\n"), std::string::npos);
}

TEST_F(PurgeTest, TracesEachDecisionInDebugMode) {
  base::Options.Verbose = true;
  base::Options.Debug = true;
  std::string big_header;
  while (big_header.size() <= 16384) big_header += "X-Filler: " + std::string(100, 'x') + "\n";
  // Five messages, one for each way a decision can go: a separator without a machine name (kept),
  // a deleted one, an expired retrieved one, one with an old Received: date, and a header too
  // large to hold (kept). That makes the 3 dropped messages in the last expected line.
  const std::string mailbox =
      Message("From nobody", "") + Message("From b@x Mon Jan 1 2001 [|d|]", "") +
      Message(kOldFrom + " [|r|]", "") + Message(kNewFrom, kOldReceived) +
      Message(kNewFrom, big_header);
  drive_.write("MAVO/POP/JOHN.FLD", mailbox);
  const Outcome outcome = Purge(30, 30);
  EXPECT_TRUE(outcome.answer);
  // Each search starts where the previous line was found, so the lines must appear in this order,
  // though others may stand between them.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "[D] Checking disk space for " + std::to_string(mailbox.size()) +
               " bytes available.\r\n",
           "[D] Looking for message header number 1\r\n",
           "[D] Found message header number 1\r\n",
           "[D] Unable to parse machine name. Malformed message header?\r\n",
           "[D] >>\"From nobody\"\r\n",
           "[D] Found end of header, looking for end of body\r\n",
           "[D] Found message header number 2\r\n",
           "[D] This is a deleted message\r\n",
           "[D] Found message header number 3\r\n",
           "[D] This is an expired retrieved message\r\n",
           "[D] Found message header number 4\r\n",
           "[D] This is an expired message\r\n",
           "[D] Found message header number 5\r\n",
           "[D] Header too large to buffer. Skipping to next header.\r\n",
           "[V]   Found 3 old or deleted messages in C:\\MAVO\\POP\\JOHN.BSY\r\n",
       }) {
    const std::size_t found = outcome.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << outcome.output.substr(at);
    at = found;
  }

  // A second purge with a single new message reaches the path on which nothing is dropped, which
  // has a debug line of its own.
  drive_.write("MAVO/POP/JOHN.FLD", Message(kNewFrom, ""));
  EXPECT_NE(Purge(30, 30).output.find(
                "[D] No messages in C:\\MAVO\\POP\\JOHN.FLD were old or deleted.\r\n"),
            std::string::npos);
}

TEST_F(PurgeTest, RefusesWithoutTouchingTheMailbox) {
  const std::string mailbox = Message("From b@x Mon Jan 1 2001 [|d|]", "");
  struct Case {
    const char* name;
    const char* folder;
    const char* free_bytes;  // BOXMEND_FREE_C, or nullptr
    bool busy_exists;
    const char* output;
  } cases[] = {
      {"missing folder file", "C:\\MAVO\\POP\\ANN.FLD", nullptr, false, ""},
      {"not enough room", kFolder, "10", false,
       "  * Not enough free disk space to purge mailbox C:\\MAVO\\POP\\JOHN.FLD\r\n"},
      {"lock refused", kFolder, nullptr, true,
       "  + Error: unable to lock mailbox C:\\MAVO\\POP\\JOHN.FLD\r\n"},
  };
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    // Clears the busy file that an earlier case may have left, so that only the case asking for
    // one finds its lock refused.
    std::filesystem::remove(drive_.host("MAVO/POP/JOHN.BSY"));
    if (c.busy_exists) drive_.write("MAVO/POP/JOHN.BSY", "other");
    if (c.free_bytes) ::setenv("BOXMEND_FREE_C", c.free_bytes, 1);
    // The drive settings are reloaded after the variable is set and again after it is removed;
    // otherwise the small free space would carry over to later cases and tests.
    filesys::ReloadDrives();
    const Outcome outcome = Purge(0, 0, c.folder);
    ::unsetenv("BOXMEND_FREE_C");
    filesys::ReloadDrives();
    EXPECT_FALSE(outcome.answer) << c.name;
    EXPECT_EQ(outcome.output, c.output) << c.name;
    // Holds for the missing folder too: ANN.FLD was asked for, and JOHN.FLD beside it must not be
    // touched.
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), mailbox) << c.name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BAK")) << c.name;
  }
}

TEST_F(PurgeTest, RefusesOnAFloppyDrive) {
  drive_.write("MAVO/POP/JOHN.FLD", "From b@x Mon Jan 1 2001 [|d|]\n");
  drive_.mkdir("FLOPPY");
  ::setenv("BOXMEND_DRIVE_A", drive_.host("FLOPPY").c_str(), 1);
  // The folder passed in is still on C:. What makes the purge refuse is that the current directory
  // lies on the floppy drive.
  std::filesystem::current_path(drive_.host("FLOPPY"));
  filesys::ReloadDrives();
  const Outcome outcome = Purge(0, 0);
  // The current directory belongs to the process, so it is set back before the checks and before
  // the next test.
  std::filesystem::current_path(drive_.root());
  ::unsetenv("BOXMEND_DRIVE_A");
  filesys::ReloadDrives();
  EXPECT_FALSE(outcome.answer);
  EXPECT_EQ(outcome.output, " - Error: Unable to purge POP3 mailbox on floppy drives.\r\n");
  EXPECT_TRUE(drive_.exists("MAVO/POP/JOHN.FLD"));
}

// A copy that cannot be made, or a busy file that DOS cannot erase, leaves the mailbox
// whole and unlocked at once: left busy, the mail server could not use it until the next run.
TEST_F(PurgeTest, ARewriteThatCannotBeDoneLeavesTheMailboxWhole) {
  const std::string mailbox = Message("From a@x Mon Jan 1 2001", "") +
                              Message("From b@x Mon Jan 1 2001 [|d|]", "");
  struct Case {
    const char* name;
    bool old_copy;          // a read-only copy left from before is in the way
    const char* mailbox_attributes;  // user.DOSATTRIB of the mailbox, or nullptr
    const char* output;
  } cases[] = {
      {"read-only copy left from before", true, nullptr,
       "Internal Error 5 at 530 PLEASE REPORT!\r\n"},
      // A hidden file can be renamed and read, not erased.
      {"hidden mailbox", false, "0x22", ""},
  };
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    // Removing the read-only copy of the case before works because POSIX asks for write permission
    // on the directory, not on the file.
    std::filesystem::remove(drive_.host("MAVO/POP/JOHN.BAK"));
    if (c.old_copy) {
      drive_.write("MAVO/POP/JOHN.BAK", "old copy");
      ::chmod(drive_.host("MAVO/POP/JOHN.BAK").c_str(), 0444);
    }
    // The length 4 covers the characters of the value without the closing NUL.
    if (c.mailbox_attributes != nullptr &&
        ::setxattr(drive_.host("MAVO/POP/JOHN.FLD").c_str(), "user.DOSATTRIB",
                   c.mailbox_attributes, 4, 0) != 0) {
      continue;  // no user extended attributes here
    }
    // Mode and attributes were changed through host calls, outside the DOS file layer, so what it
    // remembers of the directory is dropped before the purge looks.
    filesys::ForgetDirectoryIndex();
    base::ResetInternalErrors();
    const Outcome outcome = Purge(0, 0);
    EXPECT_FALSE(outcome.answer) << c.name;
    EXPECT_EQ(outcome.output, c.output) << c.name;
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), mailbox) << c.name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BSY")) << c.name;
    // For the case without an old copy the expected text is empty, which means that no partly
    // written copy with content may be left.
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.BAK"), c.old_copy ? "old copy" : "") << c.name;
    ::removexattr(drive_.host("MAVO/POP/JOHN.FLD").c_str(), "user.DOSATTRIB");
  }
}

// A read-only mailbox is the operator's "leave it alone": it is neither locked nor copied,
// one line says so (/V adds why), and it is no internal error.
TEST_F(PurgeTest, LeavesAReadOnlyMailboxAsItIs) {
  const std::string mailbox = Message("From b@x Mon Jan 1 2001 [|d|]", "");
  const std::string line = "  + Read-only mailbox C:\\MAVO\\POP\\JOHN.FLD left as it is.\r\n";
  const std::string reason =
      "[V]     (A read-only mailbox is never purged; clear its read-only attribute to allow "
      "it.)\r\n";
  struct Case {
    const char* name;
    bool by_mode;  // the owner-write bit clear, or else the DOS attribute set
    bool verbose;
  } cases[] = {
      {"mode", true, false}, {"mode, verbose", true, true}, {"DOS attribute", false, false}};
  for (const Case& c : cases) {
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    const std::string host = drive_.host("MAVO/POP/JOHN.FLD").string();
    if (c.by_mode) {
      ::chmod(host.c_str(), 0444);
    } else if (::setxattr(host.c_str(), "user.DOSATTRIB", "0x21", 4, 0) != 0) {
      continue;  // no user extended attributes here
    }
    filesys::ForgetDirectoryIndex();
    // Set for one purge and cleared right after it, since the second case is verbose and the third
    // is not.
    base::Options.Verbose = c.verbose;
    const Outcome outcome = Purge(0, 0);
    base::Options.Verbose = false;
    EXPECT_FALSE(outcome.answer) << c.name;
    EXPECT_EQ(outcome.output, line + (c.verbose ? reason : "")) << c.name;
    // The output would not be enough to show this on its own; the count is zeroed in SetUp, so an
    // error in any of the cases would still be seen.
    EXPECT_EQ(base::InternalErrorCount(), 0) << c.name;
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), mailbox) << c.name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BSY")) << c.name;
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BAK")) << c.name;
    ::chmod(host.c_str(), 0644);
    ::removexattr(host.c_str(), "user.DOSATTRIB");
  }
}

// A rewritten mailbox keeps its POSIX ACL (user 8 may read and write it, the group may not):
// the copy that takes its place carries the ACL, not just the mode bits it implies.
TEST_F(PurgeTest, RewrittenMailboxKeepsItsAcl) {
  // user::rw-, user:8:rw-, group::---, mask::rw-, other::---
  const std::string acl(
      "\x02\x00\x00\x00"
      "\x01\x00\x06\x00\xff\xff\xff\xff"
      "\x02\x00\x06\x00\x08\x00\x00\x00"
      "\x04\x00\x00\x00\xff\xff\xff\xff"
      "\x10\x00\x06\x00\xff\xff\xff\xff"
      "\x20\x00\x00\x00\xff\xff\xff\xff",
      44);
  const std::string kept = Message("From a@x Mon Jan  1 12:00:00 2001", "");
  drive_.write("MAVO/POP/JOHN.FLD", kept + Message("From b@x Mon Jan 1 2001 [|d|]", ""));
  const std::string host = drive_.host("MAVO/POP/JOHN.FLD").string();
  if (::setxattr(host.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on this file system";
  }
  filesys::ForgetDirectoryIndex();
  EXPECT_TRUE(Purge(0, 0).answer);
  ExpectMailbox(kept, false, "rewritten");
  char value[64];
  const ssize_t size = ::getxattr(host.c_str(), "system.posix_acl_access", value, sizeof value);
  // A failed getxattr returns -1, which is turned into an empty string here; cast to size_t it
  // would be a huge length read far past the buffer.
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(size < 0 ? 0 : size)), acl);
  struct stat info {};
  ASSERT_EQ(::stat(host.c_str(), &info), 0);
  // With an ACL the group bits of the mode show the mask, here rw-, and not the entry of the
  // owning group, which has no rights. Hence 0660 rather than 0600.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

// A DOS attribute value far longer than Samba's own (5,000 bytes of which its text part marks
// the file read-only) is read whole: the mailbox is read-only and stays as it is. Most disk
// file systems keep no value that long; the drive is made on a memory file system, which does.
TEST(PurgeAttributeTest, ReadOnlyMarkInALongDosAttributeIsHonoured) {
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", "/dev/shm", 1);
  // The optional puts off construction until TMPDIR points to the memory file system. The variable
  // is put back as soon as the drive exists, or removed if it was not set before.
  std::optional<testing::TempDrive> drive;
  drive.emplace();
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  const std::string mailbox = Message("From b@x Mon Jan 1 2001 [|d|]", "");
  drive->write("MAVO/POP/JOHN.FLD", mailbox);
  // The attribute text takes 4 bytes and NULs fill the value up to 5000, so a reader with a small
  // fixed buffer would fail on it instead of seeing the mark.
  std::string value = "0x21";
  value.resize(5000, '\0');
  if (::setxattr(drive->host("MAVO/POP/JOHN.FLD").c_str(), "user.DOSATTRIB", value.data(),
                 value.size(), 0) != 0) {
    GTEST_SKIP() << "no file system here keeps a value of 5,000 bytes";
  }
  base::Options = base::RunOptions{};
  base::ResetInternalErrors();
  // Starts as true so that the check for false can pass only if Purgepop ran and returned false.
  bool changed = true;
  const std::string output =
      testing::ConsoleOutput([&] { changed = Purgepop(kFolder, 0, 0); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(output, "  + Read-only mailbox C:\\MAVO\\POP\\JOHN.FLD left as it is.\r\n");
  EXPECT_EQ(drive->read("MAVO/POP/JOHN.FLD"), mailbox);
  EXPECT_FALSE(drive->exists("MAVO/POP/JOHN.BSY"));
}

// The marker counts only between the first '[' and a ']' behind it. "From a@[1] Mon [|d|]" gives
// false because the first pair holds just "1", and "[|d|" gives false because it is not closed.
// Other markers may share the brackets, as in "[|r||d|]".
TEST(HasMarkerTest, MarkerBetweenTheFirstBrackets) {
  struct Case {
    const char* text;
    bool deleted;
  } cases[] = {
      {"From a@x Mon [|d|]", true},   {"From a@x Mon [|D|]", true},
      {"From a@x Mon [|r||d|]", true}, {"From a@x Mon |d| []", false},
      {"From a@x Mon [|d|", false},   {"From a@[1] Mon [|d|]", false},
      {"From a@x Mon [|x|]", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasMarker(c.text, "|d|"), c.deleted) << c.text;
  // The marker is passed in lower case and matches the upper-case R, so case is ignored for |r| as
  // it is for |d| above.
  EXPECT_TRUE(HasMarker("From a@x Mon [|R|]", "|r|"));
}

}  // namespace
}  // namespace boxmend::messages
