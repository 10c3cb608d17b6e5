#include "filesys/dos_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/drives.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

std::string Below(const TempDrive& drive, const std::string& host_path) {
  std::string root = std::filesystem::canonical(drive.root()).string();
  if (host_path.compare(0, root.size(), root) != 0) return "outside:" + host_path;
  return host_path.substr(root.size());
}

TEST(HostPathOfTest, CaseBlindAndRelativeForms) {
  TempDrive drive;
  drive.write("Mavo/pop/John.Fld", "");
  drive.write("Mavo/pop/other.fld", "");
  drive.write("Mavo/CTL", "");
  std::filesystem::current_path(drive.host("Mavo"));
  struct Case {
    const char* dos;
    const char* host;  // below the root; nullptr: nothing
  } cases[] = {
      {"C:\\MAVO\\POP\\JOHN.FLD", "/Mavo/pop/John.Fld"},
      {"c:/mavo/POP/john.fld", "/Mavo/pop/John.Fld"},
      {"\\MAVO\\POP\\OTHER.FLD", "/Mavo/pop/other.fld"},
      {"POP\\JOHN.FLD", "/Mavo/pop/John.Fld"},
      {"C:POP\\JOHN.FLD", "/Mavo/pop/John.Fld"},  // C: is current: from the working directory
      {".\\POP\\..\\POP\\.\\JOHN.FLD", "/Mavo/pop/John.Fld"},
      {"..\\..\\..\\MAVO\\CTL", "/Mavo/CTL"},  // never above the root
      {"C:\\", ""},
      {"C:\\MAVO\\POP\\", "/Mavo/pop"},
      {"CTL", "/Mavo/CTL"},
      {"C:\\MAVO\\POP\\MISSING.FLD", nullptr},
      {"C:\\NOPE\\JOHN.FLD", nullptr},
      {"C:\\MAVO\\CTL\\JOHN.FLD", nullptr},  // a file on the way
      {"C:\\MAVO\\POP\\*.FLD", nullptr},
      {"D:\\MAVO\\CTL", nullptr},  // not mapped
      {"", "/Mavo"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> host = HostPathOf(c.dos);
    if (c.host == nullptr) {
      EXPECT_EQ(host, std::nullopt) << c.dos;
    } else {
      ASSERT_TRUE(host) << c.dos;
      EXPECT_EQ(Below(drive, *host), c.host) << c.dos;
    }
  }
}

TEST(HostPathOfTest, DriveRelativeToTheRootWhenNotCurrent) {
  TempDrive drive;
  drive.write("d_root/X.TXT", "");
  drive.write("d_root/sub/Y.TXT", "");
  ::setenv("BOXMEND_DRIVE_D", drive.host("d_root").c_str(), 1);
  ReloadDrives();
  std::filesystem::current_path(drive.host("d_root/sub"));
  EXPECT_TRUE(HostPathOf("D:Y.TXT"));  // D: is current now
  EXPECT_FALSE(HostPathOf("D:X.TXT"));
  std::filesystem::current_path(drive.root());
  EXPECT_TRUE(HostPathOf("D:X.TXT"));  // D: is not current: from its root
  EXPECT_FALSE(HostPathOf("D:Y.TXT"));
  ::unsetenv("BOXMEND_DRIVE_D");
  ReloadDrives();
}

TEST(FindHostNameTest, ExactSpellingFirstThenFirstInListingOrder) {
  TempDrive drive;
  drive.write("d/john.fld", "");
  drive.write("d/John.fld", "");
  drive.write("d/JOHN.FLD", "");
  drive.write("d/mary.fld", "");
  std::string dir = drive.host("d").string();
  struct Case {
    const char* name;
    std::optional<std::string> host;
  } cases[] = {
      {"john.fld", "john.fld"}, {"John.fld", "John.fld"}, {"JOHN.FLD", "JOHN.FLD"},
      {"jOHN.FLD", "JOHN.FLD"},  // equal upper-cased names: host byte order
      {"MARY.FLD", "mary.fld"}, {"MARY", std::nullopt},   {"*.FLD", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHostName(dir, c.name), c.host) << c.name;
}

TEST(FindHostNameTest, NoticesOutsideChanges) {
  TempDrive drive;
  drive.write("d/a.fld", "");
  std::string dir = drive.host("d").string();
  // An old time on the directory, so that the change below surely gives it another one.
  std::filesystem::last_write_time(
      dir, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(FindHostName(dir, "B.FLD"), std::nullopt);
  // Changed behind the layer's back, without ForgetDirectoryIndex: the directory's
  // modification time tells.
  std::filesystem::rename(drive.host("d/a.fld"), drive.host("d/b.fld"));
  EXPECT_EQ(FindHostName(dir, "B.FLD"), "b.fld");
  EXPECT_EQ(FindHostName(dir, "A.FLD"), std::nullopt);
}

// Each row changes the directory behind the layer's back after the index was read; the
// directory's time is set back an hour first, so the change surely gives it another one.
TEST(FindHostNameTest, ExactSpellingStillWinsAfterOutsideChanges) {
  struct Case {
    const char* row;
    std::vector<const char*> before;  // host names when the index is read
    const char* add;                  // host name made behind the layer's back, or nullptr
    const char* remove;               // host name removed behind the layer's back, or nullptr
    const char* asked;
    std::optional<std::string> host;
  } cases[] = {
      // The index knew only another spelling: read again, and the new exact one wins.
      {"exact spelling added", {"JOHN.FLD"}, "john.fld", nullptr, "john.fld", "john.fld"},
      // The index expected the exact spelling; the one left is found instead.
      {"exact spelling removed", {"JOHN.FLD", "john.fld"}, nullptr, "john.fld", "john.fld",
       "JOHN.FLD"},
      {"only spelling removed", {"JOHN.FLD"}, nullptr, "JOHN.FLD", "JOHN.FLD", std::nullopt},
      {"other spelling added", {"mary.fld"}, "JOHN.FLD", nullptr, "john.FLD", "JOHN.FLD"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    for (const char* name : c.before) drive.write(std::string("d/") + name, "");
    std::string dir = drive.host("d").string();
    std::filesystem::last_write_time(
        dir, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_EQ(FindHostName(dir, "NOBODY.FLD"), std::nullopt) << c.row;  // index read now
    if (c.add != nullptr) std::ofstream(drive.host(std::string("d/") + c.add)).close();
    if (c.remove != nullptr) std::filesystem::remove(drive.host(std::string("d/") + c.remove));
    EXPECT_EQ(FindHostName(dir, c.asked), c.host) << c.row;
  }
}

TEST(FindHostNameTest, NamesDosCannotSpellAreNeverAddressed) {
  TempDrive drive;
  drive.write("d/a:b", "");
  drive.write("d/star*", "");
  std::string dir = drive.host("d").string();
  EXPECT_EQ(FindHostName(dir, "a:b"), std::nullopt);
  EXPECT_EQ(FindHostName(dir, "STAR*"), std::nullopt);
  EXPECT_TRUE(MatchingHostNames(dir, "*.*").empty());
}

// The layer's own changes must show at once, even within one tick of the directory's clock,
// where the modification time cannot tell.
TEST(NameIndexTest, OwnChangesKeepItRight) {
  TempDrive drive;
  drive.write("pop/john.fld", "j");
  std::string dir = drive.host("pop").string();
  ASSERT_EQ(FindHostName(dir, "NOBODY.FLD"), std::nullopt);  // the index is built now
  struct Step {
    const char* what;
    int (*change)();
    const char* present;  // DOS name that must now be found, or nullptr
    const char* absent;   // DOS name that must now be missing, or nullptr
  } steps[] = {
      {"rename", [] { return DosRename("C:\\POP\\JOHN.FLD", "C:\\POP\\JOHN.BSY"); }, "JOHN.BSY",
       "JOHN.FLD"},
      {"create",
       [] {
         DosFile::Create("C:\\POP\\JOHN.BAK").Close();
         return 0;
       },
       "JOHN.BAK", nullptr},
      {"delete", [] { return DosDelete("C:\\POP\\JOHN.BAK"); }, nullptr, "JOHN.BAK"},
      {"make directory", [] { return DosMakeDir("C:\\POP\\Sub"); }, "SUB", nullptr},
      {"remove directory", [] { return DosRemoveDir("C:\\POP\\SUB"); }, nullptr, "SUB"},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.change(), 0) << step.what;
    if (step.present != nullptr) {
      EXPECT_TRUE(FindHostName(dir, step.present)) << step.what;
      EXPECT_EQ(MatchingHostNames(dir, "*.*").size(),
                std::distance(std::filesystem::directory_iterator(dir),
                              std::filesystem::directory_iterator()))
          << step.what;
    }
    if (step.absent != nullptr) {
      EXPECT_EQ(FindHostName(dir, step.absent), std::nullopt) << step.what;
    }
  }
}

TEST(NameIndexTest, RenameBetweenTwoIndexedDirectoriesKeepsBothRight) {
  TempDrive drive;
  drive.write("pop/JOHN.FLD", "j");
  drive.write("pop.bak/mary.fld", "m");
  std::string from = drive.host("pop").string();
  std::string to = drive.host("pop.bak").string();
  ASSERT_EQ(FindHostName(from, "NOBODY"), std::nullopt);  // both indexes are read now
  ASSERT_EQ(FindHostName(to, "NOBODY"), std::nullopt);
  ASSERT_EQ(DosRename("C:\\POP\\JOHN.FLD", "C:\\POP.BAK\\John.Fld"), 0);
  EXPECT_EQ(FindHostName(from, "JOHN.FLD"), std::nullopt);
  EXPECT_EQ(FindHostName(to, "JOHN.FLD"), "John.Fld");
  EXPECT_EQ(MatchingHostNames(from, "*.*"), std::vector<std::string>{});
  EXPECT_EQ(MatchingHostNames(to, "*.*"), (std::vector<std::string>{"John.Fld", "mary.fld"}));
}

TEST(NameIndexTest, RenamedDirectoryForgetsOnlyThePathsThroughIt) {
  TempDrive drive;
  drive.write("mavo/pop/john.fld", "");
  drive.write("mavo/other/mary.fld", "");
  drive.write("mavo/pop/sub/x.fld", "");
  ASSERT_TRUE(HostPathOf("C:\\MAVO\\POP\\SUB\\X.FLD"));
  ASSERT_TRUE(HostPathOf("C:\\MAVO\\OTHER\\MARY.FLD"));
  // A walk with ".." went through POP on its way to OTHER.
  ASSERT_TRUE(HostPathOf("C:\\MAVO\\POP\\..\\OTHER\\MARY.FLD"));
  ASSERT_EQ(DosRename("C:\\MAVO\\POP", "C:\\MAVO\\POP.BAK"), 0);
  EXPECT_EQ(HostPathOf("C:\\MAVO\\POP\\SUB\\X.FLD"), std::nullopt);
  EXPECT_EQ(HostPathOf("C:\\MAVO\\POP\\..\\OTHER\\MARY.FLD"), std::nullopt);
  EXPECT_TRUE(HostPathOf("C:\\MAVO\\POP.BAK\\SUB\\X.FLD"));
  std::optional<std::string> mary = HostPathOf("C:\\MAVO\\OTHER\\MARY.FLD");
  ASSERT_TRUE(mary);
  EXPECT_EQ(Below(drive, *mary), "/mavo/other/mary.fld");
}

TEST(NameIndexTest, RememberedDirectoryPathsFollowDirectoryChanges) {
  TempDrive drive;
  drive.write("mavo/pop/john.fld", "");
  ASSERT_TRUE(HostPathOf("C:\\MAVO\\POP\\JOHN.FLD"));
  // Compaction's way: the directory goes aside and a new one takes its name.
  ASSERT_EQ(DosRename("C:\\MAVO\\POP", "C:\\MAVO\\POP.BAK"), 0);
  ASSERT_EQ(DosMakeDir("C:\\MAVO\\POP"), 0);
  EXPECT_EQ(HostPathOf("C:\\MAVO\\POP\\JOHN.FLD"), std::nullopt);
  EXPECT_TRUE(HostPathOf("C:\\MAVO\\POP.BAK\\JOHN.FLD"));
  // Behind the layer's back: removed, and made again in other letter case.
  ASSERT_TRUE(HostPathOf("C:\\MAVO\\POP.BAK\\JOHN.FLD"));
  std::filesystem::rename(drive.host("mavo/POP.BAK"), drive.host("mavo/gone"));
  std::filesystem::create_directory(drive.host("mavo/Pop.Bak"));
  std::ofstream(drive.host("mavo/Pop.Bak/mary.fld")).close();
  EXPECT_EQ(HostPathOf("C:\\MAVO\\POP.BAK\\JOHN.FLD"), std::nullopt);
  std::optional<std::string> mary = HostPathOf("C:\\MAVO\\POP.BAK\\MARY.FLD");
  ASSERT_TRUE(mary);
  EXPECT_EQ(Below(drive, *mary), "/mavo/Pop.Bak/mary.fld");
}

TEST(SplitDosPathTest, LinkedDirectoryInAConfiguredPathIsFollowed) {
  TempDrive drive;
  drive.write("real/pop/JOHN.FLD", "x");
  std::filesystem::create_directory_symlink(drive.host("real/pop"), drive.host("linked"));
  std::optional<SplitPath> split = SplitDosPath("C:\\LINKED\\JOHN.FLD");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->drive, 'C');
  EXPECT_EQ(Below(drive, split->host_dir), "/linked");
  EXPECT_EQ(split->last, "JOHN.FLD");
  EXPECT_TRUE(HostPathOf("C:\\LINKED\\JOHN.FLD"));
}

TEST(SplitDosPathTest, KeepsTheLastComponentAsSpelled) {
  TempDrive drive;
  drive.mkdir("Pop");
  std::optional<SplitPath> split = SplitDosPath("c:\\POP\\New.Fld");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->drive, 'C');
  EXPECT_EQ(Below(drive, split->host_dir), "/Pop");
  EXPECT_EQ(split->last, "New.Fld");
  EXPECT_EQ(SplitDosPath("C:\\MISSING\\NEW.FLD"), std::nullopt);
}

// A deep path (its walk's key far longer than a short path's) is walked and remembered like
// a short one: asked again in any letter case and with either separator, and forgotten when
// a directory on the way is renamed.
TEST(SplitDosPathTest, DeepPathsAreRememberedLikeShortOnes) {
  TempDrive drive;
  std::string host = "/Mail";
  std::string dos = "C:\\MAIL";
  for (int level = 10; level < 60; ++level) {
    host += "/Sub" + std::to_string(level);
    dos += "\\SUB" + std::to_string(level);
  }
  drive.write(host.substr(1) + "/John.Fld", "x");
  std::string lower = dos;
  for (char& c : lower) c = c == '\\' ? '/' : static_cast<char>(std::tolower(c));
  for (const std::string& asked : {dos, lower, dos, lower}) {
    std::optional<std::string> john = HostPathOf(asked + "\\JOHN.FLD");
    ASSERT_TRUE(john) << asked;
    EXPECT_EQ(Below(drive, *john), host + "/John.Fld") << asked;
  }
  const std::size_t last = dos.rfind('\\');
  ASSERT_EQ(DosRename(dos, dos.substr(0, last) + "\\MOVED"), 0);
  EXPECT_EQ(HostPathOf(lower + "/john.fld"), std::nullopt);
  std::optional<std::string> moved = HostPathOf(dos.substr(0, last) + "\\MOVED\\JOHN.FLD");
  ASSERT_TRUE(moved);
  EXPECT_EQ(Below(drive, *moved), host.substr(0, host.rfind('/')) + "/MOVED/John.Fld");
}

// A directory whose listing takes several reads of the host (about a thousand of these
// names fit in one), the second of which fails: that listing cannot be had, and the next
// lookup reads the directory again rather than trusting the part read before the failure.
// The test runs itself under strace, which makes the failure; the run under strace is told
// the directory by BOXMEND_READ_FAULT_DIR.
TEST(NameIndexTest, ListingCutShortByAFailingReadIsNoListing) {
  constexpr int kNames = 3000;
  if (const char* faulty = std::getenv("BOXMEND_READ_FAULT_DIR")) {
    EXPECT_EQ(MatchingHostNames(faulty, "*.*").size(), 0u);
    EXPECT_EQ(MatchingHostNames(faulty, "*.*").size(), static_cast<std::size_t>(kNames));
    EXPECT_TRUE(FindHostName(faulty, "m2999.fld"));
    return;
  }
  TempDrive drive;
  drive.mkdir("POP");
  for (int i = 0; i < kNames; ++i) drive.write("POP/M" + std::to_string(i) + ".FLD", "");
  const std::string dir = std::filesystem::canonical(drive.host("POP")).string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The leak checker cannot work under a tracer; the sanitized build would report that.
  const testing::RunResult result = testing::RunShell(
      drive.root(), "env ASAN_OPTIONS=detect_leaks=0 BOXMEND_READ_FAULT_DIR='" + dir +
                        "' strace -f -qq -o /dev/null -P '" + dir +
                        "' -e trace=getdents64 -e inject=getdents64:error=EIO:when=2 '" + self +
                        "' --gtest_filter=NameIndexTest.ListingCutShortByAFailingReadIsNoListing");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace boxmend::filesys
