#include "messages/line_reader.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace boxmend::messages {
namespace {

using Lines = std::vector<std::string>;

// What reading gives: the lines as the reader answers them, NULs made blanks in terminated
// lines, an LF added to an unterminated last line; an empty file answers one empty text.
Lines Expected(std::string_view bytes) {
  if (bytes.empty()) return {""};
  Lines lines;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(bytes);
      lines.back() += '\n';
      break;
    }
    std::string line(bytes.substr(0, lf + 1));
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    lines.push_back(std::move(line));
    bytes.remove_prefix(lf + 1);
  }
  return lines;
}

// The console lines in text, each without "[D] " and CR LF.
std::vector<std::string> DebugLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    lines.push_back(line.rfind("[D] ", 0) == 0 ? line.substr(4) : line);
  }
  return lines;
}

struct Reading {
  Lines lines;
  std::string after_end;  // what one more call answers once beof is true
  // Each debug line with the number of lines handed out when it was written.
  std::vector<std::pair<std::size_t, std::string>> trace;
};

// How lines are taken: one at a time with bgetline, or in runs from BufferedLines, of which
// a caller takes all, only the first line, or about half before it reads one with bgetline;
// or in runs from BufferedLinesWithNuls, whole or half, the caller making blanks of the
// NULs of what it takes, the runs reaching as far as the window or as the buffer.
enum class Taking {
  kOneByOne,
  kWholeRuns,
  kFirstOfRuns,
  kHalfRuns,
  kWholeWithNuls,
  kHalfWithNuls,
  kWholePastWindow,
  kHalfPastWindow,
};

// Reads a file the way every caller does: reset, then lines until beof.
Reading ReadBack(const testing::TempDrive& drive, std::string_view bytes,
                 const ReaderSizes& sizes = {}, Taking taking = Taking::kOneByOne) {
  drive.write("BOX.FLD", bytes);
  filesys::DosFile file = filesys::DosFile::Open("C:\\BOX.FLD", filesys::DosFile::Access::kRead);
  testing::CapturedConsole console;
  Reading reading;
  // ahead: the debug lines belong to the line about to be handed out, as those written by
  // the bgetline call that hands it out do.
  auto note = [&](std::size_t ahead = 0) {
    for (std::string& line : DebugLines(console.Take())) {
      reading.trace.emplace_back(reading.lines.size() + ahead, line);
    }
  };
  ResetReader(sizes);
  note();
  while (!beof(file)) {
    if (taking != Taking::kOneByOne) {
      const bool past_window =
          taking == Taking::kWholePastWindow || taking == Taking::kHalfPastWindow;
      const bool with_nuls =
          past_window || taking == Taking::kWholeWithNuls || taking == Taking::kHalfWithNuls;
      const bool half = taking == Taking::kHalfRuns || taking == Taking::kHalfWithNuls ||
                        taking == Taking::kHalfPastWindow;
      const bool whole = taking == Taking::kWholeRuns || taking == Taking::kWholeWithNuls ||
                         taking == Taking::kWholePastWindow;
      std::string_view run = past_window  ? BufferedLinesWithNuls(file, Reach::kBuffer)
                             : with_nuls ? BufferedLinesWithNuls(file)
                                         : BufferedLines(file);
      note(1);
      std::size_t taken = 0;
      for (std::size_t count = 0; taken < run.size(); ++count) {
        const std::size_t end = run.find('\n', taken) + 1;
        if (taking == Taking::kFirstOfRuns && count == 1) break;
        if (half && end > run.size() / 2 && count > 0) break;
        for (std::size_t at = taken; with_nuls && at < end; ++at) {
          if (run[at] == '\0') BlankNul(at);
        }
        reading.lines.emplace_back(run.substr(taken, end - taken));
        taken = end;
      }
      TakeLines(file, taken);
      note();
      if (whole && taken > 0) continue;
      if (beof(file)) break;
    }
    reading.lines.push_back(bgetline(file));
    note();
    if (reading.lines.size() > bytes.size() + 1) break;  // a reader that never ends
  }
  note();
  reading.after_end = bgetline(file);
  return reading;
}

TEST(LineReaderTest, LinesOfSmallFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"empty file", "", {""}},
      {"CR LF lines, last without LF", "ab\r\ncd\r\nef", {"ab\r\n", "cd\r\n", "ef\n"}},
      {"last byte LF", "ab\ncd\n", {"ab\n", "cd\n"}},
      {"empty lines", "\n\n", {"\n", "\n"}},
      {"CR alone ends no line", "a\rb\r", {"a\rb\r\n"}},
      {"NULs", std::string("a\0b\n\0\nc\0", 8), {"a b\n", " \n", std::string("c\0\n", 3)}},
      {"LF only", "\n", {"\n"}},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    Reading reading = ReadBack(drive, c.bytes);
    EXPECT_EQ(reading.lines, c.lines) << c.name;
    EXPECT_EQ(reading.after_end, c.bytes.empty() ? "" : "\n") << c.name;
  }
}

// A sample with CR LF, NULs, empty lines and lines longer than the tiny windows, read at
// every length and with windows of every small size, so that every line meets every
// window boundary; and with buffers read ahead in tiny pieces, so that it meets every
// buffer boundary too.
TEST(LineReaderTest, EveryPrefixWithTinyWindows) {
  const std::string sample = std::string(
      "From a@b Mon Jan  1 12:00:00 2001\r\n"
      "x\0y\r\n\r\n\n"
      "a line that is longer than any of the windows here\n"
      "\rq\r\n"
      "zz\n"
      "From c\n",
      101);
  struct Sizes {
    std::size_t refill;
    std::size_t first_fill;
  } sizes[] = {{1, 1}, {1, 3}, {2, 2}, {2, 5}, {2, 6},  {3, 9},
               {4, 4}, {4, 9}, {4, 12}, {5, 15}, {7, 21}, {16, 48}};
  testing::TempDrive drive;
  for (std::size_t length = 0; length <= sample.size(); ++length) {
    std::string_view bytes(sample.data(), length);
    Lines expected = Expected(bytes);
    for (const Sizes& s : sizes) {
      Reading plain = ReadBack(drive, bytes, {s.refill, s.first_fill, 65534});
      ASSERT_EQ(plain.lines, expected)
          << "length " << length << ", refill " << s.refill << ", first fill " << s.first_fill;
      ASSERT_EQ(plain.after_end, length == 0 ? "" : "\n") << "length " << length;
      for (std::size_t read_ahead : {1, 2, 5, 13}) {
        Reading reading = ReadBack(drive, bytes, {s.refill, s.first_fill, 65534, read_ahead});
        ASSERT_EQ(reading.lines, expected) << "length " << length << ", refill " << s.refill
                                           << ", first fill " << s.first_fill << ", read ahead "
                                           << read_ahead;
        ASSERT_EQ(reading.trace, plain.trace) << "length " << length << ", read ahead " << read_ahead;
      }
      for (Taking taking : {Taking::kWholeRuns, Taking::kFirstOfRuns, Taking::kHalfRuns,
                            Taking::kWholeWithNuls, Taking::kHalfWithNuls}) {
        Reading runs = ReadBack(drive, bytes, {s.refill, s.first_fill, 65534, 5}, taking);
        ASSERT_EQ(runs.lines, expected) << "length " << length << ", refill " << s.refill
                                        << ", first fill " << s.first_fill << ", taking "
                                        << static_cast<int>(taking);
        ASSERT_EQ(runs.trace, plain.trace) << "length " << length << ", refill " << s.refill
                                           << ", first fill " << s.first_fill << ", taking "
                                           << static_cast<int>(taking);
      }
      // Runs past the window move it without its debug lines: the same lines and the same
      // end, whatever the buffer's reads.
      for (std::size_t read_ahead : {1, 2, 5, 13, 64}) {
        for (Taking taking : {Taking::kWholePastWindow, Taking::kHalfPastWindow}) {
          Reading runs = ReadBack(drive, bytes, {s.refill, s.first_fill, 65534, read_ahead}, taking);
          ASSERT_EQ(runs.lines, expected) << "length " << length << ", refill " << s.refill
                                          << ", first fill " << s.first_fill << ", read ahead "
                                          << read_ahead << ", taking " << static_cast<int>(taking);
          ASSERT_EQ(runs.after_end, plain.after_end) << "length " << length;
        }
      }
    }
  }
}

// A mailbox of 64-byte lines of the given size; the bytes that remain make a shorter last
// line, with or without its LF.
std::string Mailbox(std::size_t size, bool last_lf = true) {
  std::string bytes;
  std::string line(63, 'm');
  line += '\n';
  while (bytes.size() + 64 <= size) bytes += line;
  if (bytes.size() < size) {
    bytes.append(size - bytes.size(), 'e');
    if (last_lf) bytes.back() = '\n';
  }
  return bytes;
}

using Trace = std::vector<std::pair<std::size_t, std::string>>;

// The debug lines of the window rules at the boundary sizes, each at the line where it is
// written: a file of 12288 bytes is never refilled, 12289 to 16383 bytes get one final
// refill, larger files ordinary refills (which write nothing) and a final one when their
// size minus 12288 is no multiple of 4096.
TEST(LineReaderTest, TraceAtTheBoundarySizes) {
  const std::string reset = "Resetting bgetline buffers.";
  const std::string first = "Filling bgetline buffer for the first time (12288 bytes)";
  const std::string end = "Bgetline setting end of file condition";
  const std::string beof = "Beof found end of file condition";
  struct Case {
    std::size_t size;
    bool last_lf;
    Trace trace;
  } cases[] = {
      {0, true,
       {{0, reset},
        {1, "Filling bgetline buffer for the first time with whole file (0 bytes)"},
        {1, end + "."},
        {1, beof}}},
      {10, false,
       {{0, reset},
        {1, "Filling bgetline buffer for the first time with whole file (10 bytes)"},
        {1, end + "."},
        {1, beof}}},
      {12287, true,
       {{0, reset},
        {1, "Filling bgetline buffer for the first time with whole file (12287 bytes)"},
        {192, end},
        {192, beof}}},
      {12288, true, {{0, reset}, {1, first}, {192, end}, {192, beof}}},
      {12289, true,
       {{0, reset},
        {1, first},
        {66, "Adding 1 bytes to buffer from file."},
        {66, "Filling bgetline buffer for the last time (1 bytes)"},
        {193, end},
        {193, beof}}},
      {12289, false,
       {{0, reset},
        {1, first},
        {66, "Adding 1 bytes to buffer from file."},
        {66, "Filling bgetline buffer for the last time (1 bytes)"},
        {193, end + "."},
        {193, beof}}},
      {16383, true,
       {{0, reset},
        {1, first},
        {66, "Adding 4095 bytes to buffer from file."},
        {66, "Filling bgetline buffer for the last time (4095 bytes)"},
        {256, end},
        {256, beof}}},
      {16384, true, {{0, reset}, {1, first}, {256, end}, {256, beof}}},
      {20480, true, {{0, reset}, {1, first}, {320, end}, {320, beof}}},
      {20481, true,
       {{0, reset},
        {1, first},
        {194, "Adding 1 bytes to buffer from file."},
        {194, "Filling bgetline buffer for the last time (1 bytes)"},
        {321, end},
        {321, beof}}},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    std::string bytes = Mailbox(c.size, c.last_lf);
    for (Taking taking : {Taking::kOneByOne, Taking::kWholeRuns, Taking::kHalfRuns,
                          Taking::kHalfWithNuls}) {
      Reading reading = ReadBack(drive, bytes, {}, taking);
      EXPECT_EQ(reading.trace, c.trace) << c.size << (c.last_lf ? "" : " without last LF")
                                        << ", taking " << static_cast<int>(taking);
      EXPECT_EQ(reading.lines, Expected(bytes)) << c.size;
    }
  }
}

TEST(LineReaderTest, WarningWhenTheWindowGrowsPastItsLevel) {
  // Ordinary refills of 4 bytes into a window of 12: 4 read + 12 held - 3 = 13.
  struct Case {
    std::size_t warning;
    bool warned;
  } cases[] = {{12, true}, {13, false}};
  const std::string warning = "Warning: disk I/O buffer size appears to be growing too large!";
  testing::TempDrive drive;
  for (const Case& c : cases) {
    Reading reading = ReadBack(drive, "ab\ncd\nef\ngh\nij\nkl\nmn\nop\nqr\n", {4, 12, c.warning});
    bool warned = false;
    for (const auto& [line, text] : reading.trace) warned = warned || text == warning;
    EXPECT_EQ(warned, c.warned) << "level " << c.warning;
    EXPECT_EQ(reading.lines.size(), 9u) << "level " << c.warning;
  }
}

// Lines longer than the window, with the default sizes.
TEST(LineReaderTest, LongLinesAreAnsweredWhole) {
  std::mt19937 random(20110122);
  std::string mixed;
  for (int i = 0; i < 400; ++i) {
    std::size_t length = random() % 3 == 0 ? random() % 30000 : random() % 200;
    for (std::size_t j = 0; j < length; ++j) {
      mixed += "abc \r\0"[random() % 6];
    }
    mixed += '\n';
  }
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // A line that ends exactly at the end of the window, with the file going on.
      {"window ends with a line", std::string(3999, 'a') + "\n" + std::string(8287, 'b') +
                                      "\n" + std::string(100, 'c') + "\n"},
      {"line just over the unread window", std::string(4000, 'a') + "\n" +
                                               std::string(8288, 'b') + "\nnext\n"},
      {"long line to the end, no LF", "From a\n" + std::string(20000, 'x')},
      {"long line to the end, LF", "From a\n" + std::string(20000, 'x') + "\n"},
      {"long first line", std::string(12289, 'y') + "\nz\n"},
      // The CR of the third line comes with the first fill, its LF with the first refill.
      {"CR LF across a refill", std::string(4095, 'a') + "\r\n" + std::string(4095, 'b') +
                                    "\r\n" + std::string(4093, 'c') + "\r\n" +
                                    Mailbox(10000)},
      {"random lines up to 30000 bytes", mixed},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    Reading reading = ReadBack(drive, c.bytes);
    ASSERT_EQ(reading.lines, Expected(c.bytes)) << c.name;
    EXPECT_EQ(reading.after_end, "\n") << c.name;
  }
}

TEST(LineReaderTest, FiftyMegabyteLineHeldOnce) {
  const std::size_t size = 50u << 20;
  struct Case {
    const char* name;
    bool last_lf;
  } cases[] = {{"terminated", true}, {"unterminated", false}};
  testing::TempDrive drive;
  for (const Case& c : cases) {
    std::string huge(size, 'h');
    huge[size / 2] = '\0';
    std::string bytes = "From a\n" + huge + (c.last_lf ? "\ntail\n" : "");
    drive.write("BIG.FLD", bytes);
    bytes.clear();
    bytes.shrink_to_fit();
    filesys::DosFile file =
        filesys::DosFile::Open("C:\\BIG.FLD", filesys::DosFile::Access::kRead);
    ResetReader();
    std::string line;
    Lines short_lines;
    std::size_t long_lines = 0;
    while (!beof(file)) {
      bgetline(file, line);
      if (line.size() < 100) {
        short_lines.push_back(line);
        continue;
      }
      ++long_lines;
      EXPECT_EQ(line.size(), size + 1) << c.name;
      EXPECT_LT(line.capacity(), line.size() + 4096) << c.name;
      if (c.last_lf) huge[size / 2] = ' ';
      EXPECT_TRUE(line.compare(0, size, huge) == 0 && line.back() == '\n') << c.name;
    }
    EXPECT_EQ(long_lines, 1u) << c.name;
    EXPECT_EQ(short_lines, c.last_lf ? Lines({"From a\n", "tail\n"}) : Lines({"From a\n"}))
        << c.name;
  }
}

}  // namespace
}  // namespace boxmend::messages
