/*
 * Checks how ConfigFile cuts a DOS text file into physical lines, how ReadConfigLine picks the
 * meaningful ones, and how StripDrive shortens a path. The file tests write exact bytes to
 * CONFIG.TXT, and most of them open it with several buffer sizes so that line ends fall on
 * different sides of a buffer edge. ConfigLineNumber is a global that sequential reading advances,
 * that starts again with a new file or a Rewind, and that reading at an offset leaves alone.
 */
#include "config/config_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/run_options.h"
#include "filesys/dos_file.h"
#include "test_support.h"

namespace boxmend::config {
namespace {

using std::string_literals::operator""s;

// A small chunk_bytes forces the buffer to be refilled in the middle of a line; the default is the
// size used outside such tests.
ConfigFile OpenConfig(std::size_t chunk_bytes = ConfigFile::kChunkBytes) {
  return ConfigFile(filesys::DosFile::Open("C:\\CONFIG.TXT", filesys::DosFile::Access::kRead),
                    chunk_bytes);
}

std::vector<std::string> PhysicalLines(ConfigFile& file) {
  std::vector<std::string> lines;
  std::string line;
  while (file.ReadPhysicalLine(line)) lines.push_back(line);
  return lines;
}

// CR LF is one line end even if its two bytes arrive in different chunks, but LF CR is two:
// "a\n\rb" gives a, an empty line and b. Ctrl-Z ends the file. Text before it on the same line
// still counts, while a Ctrl-Z at the start of a line gives no line at all.
TEST(ConfigFileTest, SplitsPhysicalLinesWhereverTheChunksEnd) {
  struct Case {
    const char* name;
    // A std::string, because some contents hold a NUL; those literals need the s suffix to keep
    // what follows it.
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"last line without end", "a", {"a"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"CR only", "a\rb\r", {"a", "b"}},
      {"LF only", "a\nb\n", {"a", "b"}},
      {"LF then CR are two ends", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"empty lines", "\r\n\r\n", {"", ""}},
      {"Ctrl-Z after a line", "a\r\n\x1a\r\nb\r\n", {"a"}},
      {"Ctrl-Z inside a line", "ab\x1a" "cd\r\n", {"ab"}},
      {"Ctrl-Z first", "\x1a" "a\r\n", {}},
      {"NUL and high bytes", "a\0b\r\n\xff\xfe"s, {"a\0b"s, "\xff\xfe"}},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    drive.write("CONFIG.TXT", c.bytes);
    // The six bytes of "a\r\nb\r\n" are read with chunks of 1 to 7 bytes, so a chunk ends at each
    // position once and the last size takes the whole file with room to spare.
    for (std::size_t chunk = 1; chunk <= c.bytes.size() + 1; ++chunk) {
      ConfigFile file = OpenConfig(chunk);
      SCOPED_TRACE(std::string(c.name) + ", chunk of " + std::to_string(chunk));
      EXPECT_EQ(PhysicalLines(file), c.lines);
      EXPECT_EQ(ConfigLineNumber, static_cast<std::int32_t>(c.lines.size()));
      EXPECT_TRUE(file.AtEnd());
    }
  }
}

TEST(ConfigFileTest, ReadsLongLinesAndRewinds) {
  testing::TempDrive drive;
  const std::string long_line(100 * 1024, 'x');
  drive.write("CONFIG.TXT", long_line + "\r\nlast");
  // The sizes around kChunkBytes catch mistakes of one byte at the edge of the buffer, and the
  // line of 102400 bytes must come out whole with any of them.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, ConfigFile::kChunkBytes - 1,
                            ConfigFile::kChunkBytes, ConfigFile::kChunkBytes + 1}) {
    ConfigFile file = OpenConfig(chunk);
    SCOPED_TRACE("chunk of " + std::to_string(chunk));
    EXPECT_EQ(PhysicalLines(file), (std::vector<std::string>{long_line, "last"}));
    // Rewinding has to undo three things: the position, the line count and the end-of-file state.
    file.Rewind();
    EXPECT_EQ(ConfigLineNumber, 0);
    EXPECT_FALSE(file.AtEnd());
    EXPECT_EQ(PhysicalLines(file).size(), 2u);
    EXPECT_EQ(ConfigLineNumber, 2);
  }
}

TEST(ConfigFileTest, ReadsALineAgainWhereItStarted) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF", "ab\r\ncd\r\nef", {"ab", "cd", "ef"}},
      {"CR only and LF only", "a\rb\nc\r\r\nd", {"a", "b", "c", "", "d"}},
      {"NUL inside, Ctrl-Z at the end", "a\0b\r\nc\x1a" "d\r\n"s, {"a\0b"s, "c"}},
      {"long line between short ones", "x\r\n" + std::string(300, 'y') + "\r\nz\r\n",
       {"x", std::string(300, 'y'), "z"}},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    drive.write("CONFIG.TXT", c.bytes);
    for (std::size_t chunk = 1; chunk <= c.bytes.size() + 1; ++chunk) {
      SCOPED_TRACE(std::string(c.name) + ", chunk of " + std::to_string(chunk));
      ConfigFile file = OpenConfig(chunk);
      std::vector<std::uint64_t> offsets;
      std::string line;
      // The offset is taken before each read, so it is where that line starts: "ab\r\ncd\r\nef"
      // gives 0, 4 and 8.
      for (std::uint64_t at = file.Offset(); file.ReadPhysicalLine(line); at = file.Offset()) {
        offsets.push_back(at);
      }
      // This has to stop the test on failure, because the loops below use the same index for both
      // lists.
      ASSERT_EQ(offsets.size(), c.lines.size());
      // Backwards and then forwards, so that the buffer holds the offset in some reads and
      // not in others; the line count stays that of the first reading.
      for (std::size_t i = offsets.size(); i-- > 0;) {
        EXPECT_TRUE(file.ReadPhysicalLineAt(offsets[i], line));
        EXPECT_EQ(line, c.lines[i]) << "line " << i;
      }
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_TRUE(file.ReadPhysicalLineAt(offsets[i], line));
        EXPECT_EQ(line, c.lines[i]) << "line " << i;
        // Reading at an offset also moves the position, which must then stand at the start of the
        // following line. The last line is left out, as no later offset was recorded.
        if (i + 1 < offsets.size()) {
          EXPECT_EQ(file.Offset(), offsets[i + 1]) << "line " << i;
        }
      }
      EXPECT_EQ(ConfigLineNumber, static_cast<std::int32_t>(c.lines.size()));
      // No line starts at the end of the bytes, past it, or at the Ctrl-Z.
      line = "stale";
      // A failed read clears the string, so a caller cannot mistake the previous line for a new
      // one.
      EXPECT_FALSE(file.ReadPhysicalLineAt(c.bytes.size(), line));
      EXPECT_EQ(line, "");
      EXPECT_FALSE(file.ReadPhysicalLineAt(c.bytes.size() + 10, line));
      const std::size_t ctrl_z = c.bytes.find('\x1a');
      if (ctrl_z != std::string::npos) {
        EXPECT_FALSE(file.ReadPhysicalLineAt(ctrl_z, line));
      }
    }
  }
}

TEST(ConfigFileTest, ReadsALongLineAgainBeyondOneSmallRead) {
  testing::TempDrive drive;
  const std::string long_line(10000, 'y');
  drive.write("CONFIG.TXT", "a\r\n" + long_line + "\r\nb\r\n");
  for (std::size_t chunk : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                            ConfigFile::kChunkBytes}) {
    SCOPED_TRACE("chunk of " + std::to_string(chunk));
    ConfigFile file = OpenConfig(chunk);
    std::string line;
    while (file.ReadPhysicalLine(line)) {
    }
    // The buffer is used up: each line is read again from the file, the long one in more
    // than one read.
    EXPECT_TRUE(file.ReadPhysicalLineAt(3, line));
    EXPECT_EQ(line, long_line);
    // Plain reading goes on from the line just read again, so the next one is b.
    EXPECT_TRUE(file.ReadPhysicalLine(line));
    EXPECT_EQ(line, "b");
    EXPECT_TRUE(file.ReadPhysicalLineAt(0, line));
    EXPECT_EQ(line, "a");
    EXPECT_TRUE(file.ReadPhysicalLineAt(3, line));
    EXPECT_EQ(line, long_line);
  }
}

// A line starting with a semicolon is kept only if it looks like a disabled mailbox: a blank, POP3
// in capitals, then a field with an @ in it. "; POP3 john C:\a@b" has its @ one field too late and
// is dropped. Kept lines of this kind are not trimmed, though a tab still becomes a blank.
TEST(ReadConfigLineTest, SkipsCommentsAndBlankLinesAndKeepsDisabledMailboxes) {
  struct Case {
    const char* name;
    std::string bytes;
    // Each meaningful line with the number of the last physical line read for it.
    std::vector<std::pair<std::string, std::int32_t>> lines;
  } cases[] = {
      {"comments, blanks, tabs", "; c\r\n# c\r\n   \r\n\tKEY  value \t\r\n", {{"KEY  value", 4}}},
      {"indented comment, later ';' stays", "  ; x\r\n\t# y\r\nA ; not a comment\r\n",
       {{"A ; not a comment", 3}}},
      {"disabled mailbox kept untrimmed", "; POP3 john@x.com C:\\MAIL\\  \r\nB\r\n",
       {{"; POP3 john@x.com C:\\MAIL\\  ", 1}, {"B", 2}}},
      {"disabled mailbox, blanks before field", "; POP3    john@x.com\r\n",
       {{"; POP3    john@x.com", 1}}},
      {"disabled mailbox, tab made a blank", "; POP3\tjohn@x.com\r\n", {{"; POP3 john@x.com", 1}}},
      {"disabled mailbox without address", "; POP3 john C:\\MAIL\\\r\nB\r\n", {{"B", 2}}},
      {"address only in second field", "; POP3 john C:\\a@b\r\n", {}},
      {"no blank after semicolon", ";POP3 a@b\r\n", {}},
      {"lower-case keyword", "; pop3 a@b\r\n", {}},
      {"only comments", "; a\r\n; b\r\n\r\n", {}},
      {"Ctrl-Z ends the file", "A\r\n\x1a" "B\r\n", {{"A", 1}}},
      {"LF-only file", "; c\nA\n\nB", {{"A", 2}, {"B", 4}}},
      {"binary junk", "\0\0\r\n\xff;x"s, {{"\0\0"s, 1}, {"\xff;x", 2}}},
  };
  testing::TempDrive drive;
  for (const Case& c : cases) {
    drive.write("CONFIG.TXT", c.bytes);
    ConfigFile file = OpenConfig();
    std::vector<std::pair<std::string, std::int32_t>> lines;
    // An empty string means the end of the file, which works because blank lines are skipped and
    // never handed out.
    for (std::string line = ReadConfigLine(file); !line.empty(); line = ReadConfigLine(file)) {
      // The number has to be taken now, since the next call moves it on.
      lines.emplace_back(line, ConfigLineNumber);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_TRUE(file.AtEnd()) << c.name;
  }
}

// Just the first drive goes: A:B:C becomes B:C. A path without a drive comes back unchanged.
TEST(StripDriveTest, DropsTheDriveOnlyInNetworkMode) {
  struct Case {
    bool network_mode;
    const char* path;
    const char* stripped;
  } cases[] = {
      {true, "D:\\MAVO\\AUTH.TXT", "\\MAVO\\AUTH.TXT"},
      {true, "C:X", "X"},
      {true, "\\MAVO\\AUTH.TXT", "\\MAVO\\AUTH.TXT"},
      {true, "A:B:C", "B:C"},
      {false, "D:\\MAVO\\AUTH.TXT", "D:\\MAVO\\AUTH.TXT"},
  };
  // The options are global to the process. EXPECT_EQ does not leave the function on failure, so
  // the restore after the loop is reached even then.
  const base::RunOptions saved = base::Options;
  for (const Case& c : cases) {
    base::Options.NetworkMode = c.network_mode;
    EXPECT_EQ(StripDrive(c.path), c.stripped) << c.path << " network " << c.network_mode;
  }
  base::Options = saved;
}

}  // namespace
}  // namespace boxmend::config
