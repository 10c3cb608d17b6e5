#include "messages/corruption_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "messages/header_rules.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

using namespace std::string_literals;

const std::string P(PlaceholderAddress);
constexpr const char* kFolder = "C:\\POP\\JOHN.FLD";

struct ScanResult {
  bool replaced = false;
  std::string mailbox;  // JOHN.FLD afterwards
  std::string output;   // console lines
};

class ScanpopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
  }

  ScanResult Scan(const std::string& content) {
    drive_.write("POP/JOHN.FLD", content);
    return ScanWritten();
  }

  ScanResult ScanWritten() {
    ScanResult result;
    result.output = testing::ConsoleOutput([&] { result.replaced = Scanpop(kFolder); });
    filesys::ForgetDirectoryIndex();
    result.mailbox = drive_.read("POP/JOHN.FLD");
    return result;
  }

  testing::TempDrive drive_;
};

struct ScanCase {
  const char* name;
  std::string input;
  std::string expected;  // empty: the mailbox stays as it was
  std::string output;    // console lines
};

const std::string kSwapped = " * Warning - To: found after From: (swapped.)\r\n";

TEST_F(ScanpopTest, EachRuleFiresOnItsLinesOnly) {
  const ScanCase cases[] = {
      {"nothing to repair, NULs and body headers kept",
       "From a@b Mon Jan  1 10:00:00 2001\r\nTo: <u@x>\r\nFrom: <a@b>\r\nSubject: s\0t\r\n\r\n"
       "body \0 line\r\nTo: <>\r\nFrom: xxxxxxxxxx\r\nDate: x +9999\r\n"s,
       "", ""},
      {"image in a body line", "From a\r\nSubject: s\r\n\r\n<img src=\"x\">\r\n",
       "From a\r\nSubject: s\r\n\r\n<img alt=\"x\">\r\n", ""},
      {"file link in a body line", "From a\r\n\r\nsee file://h/x\n", "From a\r\n\r\nsee file:;/h/x\n",
       ""},
      {"image and link in a header line", "From a\r\nX-A: <img src=x> file://y\r\n\r\nb\r\n", "",
       ""},
      {"Date: offset no zone has",
       "From a\r\nDate: Mon, 1 Jan 2001 10:00:00 +9999 (bogus)\r\nSubject: s\r\n\r\nb\r\n",
       "From a\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: s\r\n\r\nb\r\n", ""},
      {"Date: ordinary offset", "From a\n\nb\nFrom c\nDate: x -0500\n\nb\n", "", ""},
      {"empty To: address", "From a\r\nTo: <>\r\nFrom: <b@c>\r\n\r\nb\r\n",
       "From a\r\nTo: " + P + "\r\nFrom: <b@c>\r\n\r\nb\r\n", ""},
      {"empty From: address", "From a\nFrom: \"x\" <>\nTo: <b@c>\nX: y\n\nb\n",
       "From a\nTo: <b@c>\nFrom: \"x\" " + P + "\nX: y\n\nb\n", kSwapped},
      {"second To: dropped",
       "From a\r\nTo: <x@y>\r\nTo: <z@y>\r\nFrom: <b@c>\r\nSubject: s\r\n\r\nb\r\n",
       "From a\r\nTo: <x@y>\r\nFrom: <b@c>\r\nSubject: s\r\n\r\nb\r\n",
       " * Warning - Multiple To: lines found (To: <z@y>)\r\n"},
      {"second From: dropped", "From a\nFrom: <b@c>\nTO: <x@y>\nfrom: <d@e>\n\nb\n",
       "From a\nTO: <x@y>\nFrom: <b@c>\n\nb\n",
       kSwapped + " * Warning - Multiple From: lines found (from: <d@e>)\r\n"},
      {"From: before To: is swapped",
       "From a\r\nFrom: <b@c>\r\nX-Mailer: m\r\nTo: <x@y>\r\nSubject: s\r\n\r\nb\r\n",
       "From a\r\nX-Mailer: m\r\nTo: <x@y>\r\nFrom: <b@c>\r\nSubject: s\r\n\r\nb\r\n", kSwapped},
      {"duplicates count within one header",
       "From a\nTo: <x@y>\nFrom: <b@c>\n\nb\nFrom d\nTo: <x@y>\nFrom: <b@c>\n\nb\n", "", ""},
      {"ten blanks in a From: line", "From a\nTo: <x@y>\nFrom: a          b\n\nb\n",
       "From a\nTo: <x@y>\nFrom:ab\n\nb\n", ""},
      {"ten letters in a From: line", "From a\nTo: <x@y>\nFrom: xxxxxxxxxx X\n\nb\n",
       "From a\nTo: <x@y>\nFrom:  X\n\nb\n", ""},
      {"lone To: written before the blank line", "From a\r\nTo: <>\r\nSubject: s\r\n\r\nb\r\n",
       "From a\r\nSubject: s\r\nTo: " + P + "\r\n\r\nb\r\n", ""},
      {"pair at the end of the file", "From a\r\nFrom: <>\r\nTo: <x@y>\r\n",
       "From a\r\nTo: <x@y>\r\nFrom: " + P + "\r\n", kSwapped},
      {"continuation lines stay with their field",
       "From a\r\nFrom: <b@c>,\r\n\t<>\r\nTo: <x@y>,\r\n <z@y>\r\nSubject: s\r\n\r\nb\r\n",
       "From a\r\nTo: <x@y>,\r\n <z@y>\r\nFrom: <b@c>,\r\n\t" + P + "\r\nSubject: s\r\n\r\nb\r\n",
       kSwapped},
      {"continuation of a dropped To: goes with it",
       "From a\r\nTo: <x@y>\r\nTo: <z@y>,\r\n <w@y>\r\nFrom: <b@c>\r\n\r\nb\r\n",
       "From a\r\nTo: <x@y>\r\nFrom: <b@c>\r\n\r\nb\r\n",
       " * Warning - Multiple To: lines found (To: <z@y>,)\r\n"},
      {"moved To: line, then a repair further on",
       "From a\nTo: <x@y>\nSubject: s\nFrom: <b@c>\n\n<img src=x>\n",
       "From a\nSubject: s\nTo: <x@y>\nFrom: <b@c>\n\n<img alt=x>\n", ""},
      {"repair in a last line without LF", "From a\n\nsee <img src=x>", "From a\n\nsee <img alt=x>\n",
       ""},
      {"separator in an open header starts a new message",
       "From a\r\nFrom: <>\r\nFrom b\r\nFrom: <c@d>\r\nTo: <x@y>\r\n\r\nbody\r\n",
       "From a\r\nFrom: " + P + "\r\nFrom b\r\nTo: <x@y>\r\nFrom: <c@d>\r\n\r\nbody\r\n", kSwapped},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanResult result = Scan(c.input);
    const bool changes = !c.expected.empty();
    EXPECT_EQ(result.replaced, changes);
    EXPECT_EQ(result.mailbox, changes ? c.expected : c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
    EXPECT_FALSE(drive_.exists("POP/JOHN.BAK"));
  }
}

TEST_F(ScanpopTest, RewrittenMailboxTurnsNulsIntoBlanks) {
  const ScanResult result = Scan("From a\nSubject: \0\n\n<img src=x>\0\n"s);
  EXPECT_TRUE(result.replaced);
  EXPECT_EQ(result.mailbox, "From a\nSubject:  \n\n<img alt=x> \n");
}

// A NUL reads as the blank it becomes, so it can complete what a rule wants: a separator, an
// image tag, a continuation line, a Date: offset. The scan finds the NULs of the lines it
// passes over itself, so each such NUL is put at every place around the edges of its
// searches' blocks (16, 32, 64 and 256 bytes) and of the reader's runs of lines.
TEST_F(ScanpopTest, NulMadeABlankCompletesWhatARuleWants) {
  struct Case {
    const char* name;
    std::string piece;     // lines put into the mailbox, each NUL of them a blank
    std::string repaired;  // the same lines in the repaired copy
  };
  const Case cases[] = {
      {"separator in a body", "From\0b\nTo: <>\n\n"s, "From b\nTo: " + P + "\n\n"},
      {"image tag in a body", "see <IMG\0SRC=x>\n"s, "see <IMG alt=x>\n"},
      {"continuation of a To: line", "From b\nTo: <x@y>,\n\0<>\n\n"s,
       "From b\nTo: <x@y>,\n " + P + "\n\n"},
      {"Date: offset", "From b\nDate: x\0+9999\nX: y\n\n"s, "From b\nDate: x +0000\r\nX: y\n\n"},
      {"blank behind a repair", "see file://x\n" + std::string(70, 'f') + "\nthe \0 end\n"s,
       "see file:;/x\n" + std::string(70, 'f') + "\nthe   end\n"},
  };
  // Behind the piece, the last line alone, or lines enough that its lines are searched a
  // block at a time, not only as the last few lines of a run.
  std::string long_end;
  for (int line = 0; line < 5; ++line) long_end += std::string(50, 'e') + "\n";
  long_end += "last\n";
  // Every place of the first blocks, those around the end of a group of four of the widest,
  // and those around the reader's first fill and refill. The last line alone behind the
  // piece puts it at the end of a run, where the lines are searched one by one.
  struct Front {
    std::size_t from, to;
    bool short_end;
  };
  const Front fronts[] = {
      {0, 70, true}, {71, 140, false}, {236, 276, false}, {4080, 4112, true}, {12272, 12304, true}};
  for (const Case& c : cases) {
    for (const Front& range : fronts) {
      for (std::size_t front = range.from; front <= range.to; ++front) {
        for (const std::string& after : {long_end, "last\n"s}) {
          if (after.size() < long_end.size() && !range.short_end) continue;
          SCOPED_TRACE(std::string(c.name) + " behind " + std::to_string(front) + " bytes, " +
                       std::to_string(after.size()) + " bytes before the end");
          // A first message, then body lines that put the piece front bytes on.
          std::string before = "From a\n\nfirst\n";
          const std::size_t start = before.size();
          while (before.size() < start + front) {
            const std::size_t room = start + front - before.size();
            before += room > 70 ? std::string(63, 'b') + "\n" : std::string(room - 1, 'c') + "\n";
          }
          const ScanResult result = Scan(before + c.piece + after);
          EXPECT_TRUE(result.replaced);
          EXPECT_EQ(result.mailbox, before + c.repaired + after);
        }
      }
    }
  }
}

// The unchanged front of a repaired mailbox reaches the copy whole, whatever its size.
TEST_F(ScanpopTest, LongUnchangedFrontBeforeTheFirstRepair) {
  for (std::size_t front_size : {8u, 65535u, 65536u, 65537u, 200003u}) {
    SCOPED_TRACE(front_size);
    std::string front = "From a\n\n";
    while (front.size() < front_size) {
      const std::size_t room = front_size - front.size();
      front += room > 80 ? std::string(40, 'b') + "\0"s + std::string(38, 'c') + "\n"
                         : std::string(room - 1, 'd') + "\n";
    }
    const ScanResult result = Scan(front + "file://x\n");
    std::string expected = front;
    std::replace(expected.begin(), expected.end(), '\0', ' ');
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(result.mailbox, expected + "file:;/x\n");
  }
}

TEST_F(ScanpopTest, BadInputKeepsEveryMessage) {
  std::string to = "To: ";
  for (int i = 0; i < 10000; ++i) to += "<user" + std::to_string(i) + "@example.org>, ";
  std::string folded = "X-Folded: start\r\n";
  while (folded.size() < (1u << 20)) folded += "\tcontinued line of a big header\r\n";
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(random() % 256);
  const std::string input = "From a\r\n" + to + "\r\n" + "From: " + std::string(100000, 'q') +
                            "\r\n" + folded + "\r\n<IMG SRC=never closed\r\n" +
                            "From b\r\nTo: <>\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n" +
                            noise + "\nFrom c\r\n\r\nlast\r\n";
  const ScanResult result = Scan(input);
  EXPECT_TRUE(result.replaced);
  EXPECT_NE(result.mailbox.find(to + "\r\nFrom: \r\n" + folded), std::string::npos);
  EXPECT_NE(result.mailbox.find("\r\n<IMG alt=never closed\r\n"), std::string::npos);
  EXPECT_NE(result.mailbox.find("X-Big: " + std::string(1 << 20, 'h')), std::string::npos);
  for (const char* separator : {"From a\r\n", "\r\nFrom b\r\n", "\nFrom c\r\n\r\nlast\r\n"}) {
    EXPECT_NE(result.mailbox.find(separator), std::string::npos) << separator;
  }
}

// Lines that a rule wants, wherever they fall against the reader's window and its refills:
// each is repaired, and everything around it stays as it was.
TEST_F(ScanpopTest, RepairsWhereverTheLinesFall) {
  struct Special {
    const char* name;
    std::string line;
    std::string repaired;
  };
  const Special specials[] = {
      {"image", "see <IMG src=x>\r\n", "see <IMG alt=x>\r\n"},
      {"file link", "fIlE://x\n", "fIlE:;/x\n"},
      {"next message", "From b\r\nTo: <>\r\n\r\n", "From b\r\nTo: " + P + "\r\n\r\n"},
      // The ends of header lines are found sixty-four bytes at a time, and sixteen where the
      // pairs of the field rules are looked for: lines around both sizes, the repair on the
      // last, wherever the run ends among them.
      {"header lines around sixteen bytes",
       "From b\r\nX-Fifteen: 12\r\nX-Sixteen: 123\r\nX-Seventeen: 12\r\nFrom: <>\r\n\r\n",
       "From b\r\nX-Fifteen: 12\r\nX-Sixteen: 123\r\nX-Seventeen: 12\r\nFrom: " + P +
           "\r\n\r\n"},
      // A field that needs no change is held where the reader has it, and must outlive
      // the run that ends behind it.
      {"held field swapped", "From b\r\nFrom: a@b\r\nX: 1\r\nTo: c@d\r\n\r\n",
       "From b\r\nX: 1\r\nTo: c@d\r\nFrom: a@b\r\n\r\n"},
      {"header lines around sixty-four bytes",
       "From b\r\nX: " + std::string(58, 'y') + "\r\nX: " + std::string(59, 'y') +
           "\r\nX: " + std::string(60, 'y') + "\r\nTo: <>\r\n\r\n",
       "From b\r\nX: " + std::string(58, 'y') + "\r\nX: " + std::string(59, 'y') +
           "\r\nX: " + std::string(60, 'y') + "\r\nTo: " + P + "\r\n\r\n"},
  };
  const std::string filler = std::string(60, 'b') + " F < : file:/ <img\r\n";
  for (std::size_t at : {12u, 4000u, 4095u, 4096u, 4097u, 4170u, 8192u, 12287u, 12288u, 12289u,
                         16383u, 16384u, 16385u, 65536u, 262143u, 262144u, 262145u}) {
    for (const Special& special : specials) {
      SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at));
      std::string front = "From a\r\n\r\n";
      while (front.size() + filler.size() < at) front += filler;
      front += std::string(at - front.size() - 1, 'c') + "\n";
      std::string back;
      while (back.size() < 20000) back += filler;
      const ScanResult result = Scan(front + special.line + back);
      EXPECT_TRUE(result.replaced);
      EXPECT_EQ(result.mailbox, front + special.repaired + back);
    }
  }
}

// A From: line that needs no change is held where the reader has it while the header goes
// on; a header far longer than the reader's memory must still bring it out whole, behind
// the To: line that comes after it (a view kept too long reads freed memory, which the
// sanitizer build reports).
TEST_F(ScanpopTest, HeldFieldOutlivesTheReadersMemory) {
  std::string others;
  for (int i = 0; others.size() < 600000; ++i) others += "X-" + std::to_string(i) + ": y\r\n";
  const std::string body = "\r\nbody\r\n";
  const ScanResult result = Scan("From b\r\nFrom: a@b\r\n" + others + "To: c@d\r\n" + body);
  EXPECT_TRUE(result.replaced);
  EXPECT_EQ(result.mailbox, "From b\r\n" + others + "To: c@d\r\nFrom: a@b\r\n" + body);
}

// The reader tells of the end of the file as it hands out the last line, before the scan
// shows what it does to that line.
TEST_F(ScanpopTest, DebugLinesOfTheLastLineInOrder) {
  base::Options.Debug = true;
  base::Options.Verbose = true;
  std::string input = "From a\n\n";
  while (input.size() < 20000) input += std::string(70, 'b') + "\n";
  const ScanResult result = Scan(input + "<img src=x>\n");
  EXPECT_TRUE(result.replaced);
  const std::string end =
      "[D] Bgetline setting end of file condition\r\n[D] Neuter: <img alt=x>\r\n"
      "[D] Beof found end of file condition\r\n";
  EXPECT_NE(result.output.find(end), std::string::npos) << result.output;
}

TEST_F(ScanpopTest, MissingMailboxIsNoScan) {
  const ScanResult result = ScanWritten();
  EXPECT_FALSE(result.replaced);
  EXPECT_EQ(result.output, "");
}

TEST_F(ScanpopTest, TooLittleFreeSpaceLeavesTheMailbox) {
  ::setenv("BOXMEND_FREE_C", "10", 1);
  filesys::ReloadDrives();
  const std::string input = "From a\nTo: <>\n\nbody\n";
  const ScanResult result = Scan(input);
  ::unsetenv("BOXMEND_FREE_C");
  filesys::ReloadDrives();
  EXPECT_FALSE(result.replaced);
  EXPECT_EQ(result.mailbox, input);
  EXPECT_EQ(result.output, "  * Not enough free disk space for mailbox C:\\POP\\JOHN.FLD\r\n");
}

// A mailbox whose file must not be replaced stays as it is and unlocked, where leaving it
// busy would keep the mail server out of it: a read-only one is not even locked (one line
// says so, /V adds why), a hidden one (DOS cannot erase it) is given back unrepaired.
TEST_F(ScanpopTest, MailboxThatCannotBeReplacedStaysUnchanged) {
  const std::string input = "From a\nTo: <>\n\nbody\n";
  struct Case {
    const char* name;
    const char* dos_attributes;  // user.DOSATTRIB, or nullptr for a mode without owner-write
    bool verbose;
    std::string output;
  } cases[] = {
      {"read-only", nullptr, false, "  + Read-only mailbox C:\\POP\\JOHN.FLD left as it is.\r\n"},
      {"read-only, verbose", nullptr, true,
       "  + Read-only mailbox C:\\POP\\JOHN.FLD left as it is.\r\n"
       "[V]     (A read-only mailbox is never repaired; clear its read-only attribute to allow "
       "it.)\r\n"},
      {"hidden", "0x22", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.write("POP/JOHN.FLD", input);
    const std::string host = drive_.host("POP/JOHN.FLD").string();
    if (c.dos_attributes == nullptr) {
      ::chmod(host.c_str(), 0444);
    } else if (::setxattr(host.c_str(), "user.DOSATTRIB", c.dos_attributes, 4, 0) != 0) {
      continue;  // no user extended attributes here
    }
    filesys::ForgetDirectoryIndex();
    base::Options.Verbose = c.verbose;
    const ScanResult result = ScanWritten();
    base::Options.Verbose = false;
    EXPECT_FALSE(result.replaced);
    EXPECT_EQ(result.mailbox, input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(base::InternalErrorCount(), 0);
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
    EXPECT_FALSE(drive_.exists("POP/JOHN.BAK"));
    ::chmod(host.c_str(), 0644);
  }
}

TEST_F(ScanpopTest, FailureDuringTheScanGivesTheMailboxBack) {
  const std::string input = "From a\nTo: <>\n\nbody\n";
  drive_.write("POP/JOHN.FLD", input);
  drive_.write("POP/JOHN.BAK", "stale");
  ::chmod(drive_.host("POP/JOHN.BAK").c_str(), 0444);  // the copy cannot be made
  const ScanResult result = ScanWritten();
  EXPECT_FALSE(result.replaced);
  EXPECT_EQ(result.mailbox, input);
  EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
  EXPECT_EQ(result.output, "Internal Error 5 at 540 PLEASE REPORT!\r\n");
}

TEST_F(ScanpopTest, StaleLockMarkerGoesWithTheUnlock) {
  drive_.write("POP/JOHN.LCK", "");
  const std::string input = "From a\nSubject: s\n\nbody\n";
  const ScanResult result = Scan(input);
  EXPECT_FALSE(result.replaced);
  EXPECT_EQ(result.mailbox, input);
  EXPECT_FALSE(drive_.exists("POP/JOHN.LCK"));
}

}  // namespace
}  // namespace boxmend::messages
