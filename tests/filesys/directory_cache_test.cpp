#include "filesys/directory_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// The spellings of an index, in its order, each followed by a blank; "unreadable" for none.
std::string Names(const NameIndex* index) {
  if (index == nullptr) return "unreadable";
  std::string names;
  for (const auto& [upper, spellings] : *index) {
    for (const std::string& spelling : spellings) names += spelling + " ";
  }
  return names;
}

// Where a remembered walk leads; nullopt when none is remembered under key.
std::optional<std::string> Walk(const DirectoryCache& cache, const std::string& key) {
  const std::string* known = cache.RememberedWalk(key);
  if (known == nullptr) return std::nullopt;
  return *known;
}

std::string Canonical(const TempDrive& drive, const char* relative) {
  return std::filesystem::canonical(drive.host(relative)).string();
}

struct stat Lstat(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Each change of the layer, made on the host inside one layer operation: told, the index has
// it at once; untold, the operation goes on with what it saw (it reads a directory once).
TEST(DirectoryCacheTest, EachChangeOfTheLayerKeepsTheIndexRight) {
  struct Case {
    const char* name;
    void (*host_change)(const std::string& dir, const std::string& other);
    void (*tell)(DirectoryCache& cache, const std::string& dir, const std::string& other);
    const char* dir_after;    // the names of DIR afterwards
    const char* other_after;  // the names of OTHER afterwards
  } cases[] = {
      {"file created",
       [](const std::string& dir, const std::string&) {
         std::fclose(std::fopen((dir + "/New.Fld").c_str(), "w"));
       },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         cache.EntryAdded(dir, "New.Fld");
       },
       "a.fld b.wrk New.Fld Sub ", ""},
      {"file erased",
       [](const std::string& dir, const std::string&) { ::unlink((dir + "/a.fld").c_str()); },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         cache.EntryRemoved(dir, "a.fld");
       },
       "b.wrk Sub ", ""},
      {"directory removed",
       [](const std::string& dir, const std::string&) { ::rmdir((dir + "/Sub").c_str()); },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         cache.DirectoryRemoved(dir, "Sub");
       },
       "a.fld b.wrk ", ""},
      {"renamed in its directory",
       [](const std::string& dir, const std::string&) {
         std::rename((dir + "/a.fld").c_str(), (dir + "/A.BSY").c_str());
       },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         struct stat before {};
         cache.EntryRenamed(dir, "a.fld", dir, "A.BSY", before);
       },
       "A.BSY b.wrk Sub ", ""},
      {"moved to another directory",
       [](const std::string& dir, const std::string& other) {
         std::rename((dir + "/a.fld").c_str(), (other + "/a.fld").c_str());
       },
       [](DirectoryCache& cache, const std::string& dir, const std::string& other) {
         struct stat before {};
         cache.EntryRenamed(dir, "a.fld", other, "a.fld", before);
       },
       "b.wrk Sub ", "a.fld "},
      {"copy renamed over its original",
       [](const std::string& dir, const std::string&) {
         std::rename((dir + "/b.wrk").c_str(), (dir + "/a.fld").c_str());
       },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         struct stat before {};
         cache.EntryReplaced(dir, "b.wrk", "a.fld", before);
       },
       "a.fld Sub ", ""},
      {"a refused change shows the index stale",
       [](const std::string& dir, const std::string&) {
         std::fclose(std::fopen((dir + "/New.Fld").c_str(), "w"));
       },
       [](DirectoryCache& cache, const std::string& dir, const std::string&) {
         cache.DirectoryStale(dir);
       },
       "a.fld b.wrk New.Fld Sub ", ""},
  };
  for (const Case& c : cases) {
    for (bool told : {true, false}) {
      TempDrive drive;
      drive.write("DIR/a.fld", "");
      drive.write("DIR/b.wrk", "");
      drive.mkdir("DIR/Sub");
      drive.mkdir("OTHER");
      const std::string dir = Canonical(drive, "DIR");
      const std::string other = Canonical(drive, "OTHER");
      DirectoryCache cache;
      cache.BeginOperation();
      ASSERT_EQ(Names(cache.IndexOf(dir)), "a.fld b.wrk Sub ") << c.name;
      ASSERT_EQ(Names(cache.IndexOf(other)), "") << c.name;
      c.host_change(dir, other);
      if (told) c.tell(cache, dir, other);
      EXPECT_EQ(Names(cache.IndexOf(dir)), told ? c.dir_after : "a.fld b.wrk Sub ")
          << c.name << (told ? "" : " (untold)");
      EXPECT_EQ(Names(cache.IndexOf(other)), told ? c.other_after : "")
          << c.name << (told ? "" : " (untold)");
      cache.EndOperation();
      // The next operation reads again, told or not.
      cache.BeginOperation();
      EXPECT_EQ(Names(cache.IndexOf(dir)), c.dir_after) << c.name << " next operation";
      EXPECT_EQ(Names(cache.IndexOf(other)), c.other_after) << c.name << " next operation";
      cache.EndOperation();
    }
  }
}

// The mail server's changes show by the directory's modification time; a directory that is
// gone takes its index and every remembered walk with it.
TEST(DirectoryCacheTest, OutsideChangesShowByTheDirectoryTime) {
  TempDrive drive;
  drive.write("DIR/a.fld", "");
  const std::string dir = Canonical(drive, "DIR");
  DirectoryCache cache;
  ASSERT_EQ(Names(cache.IndexOf(dir)), "a.fld ");
  const struct stat first = Lstat(dir);
  // A change that leaves the stamp as it was read goes unseen (the file system's granularity).
  drive.write("DIR/b.fld", "");
  struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  EXPECT_EQ(Names(cache.IndexOf(dir)), "a.fld ");
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  EXPECT_EQ(Names(cache.IndexOf(dir)), "a.fld b.fld ");

  cache.RememberWalk("walk", dir);
  cache.RememberWalk("elsewhere", Canonical(drive, "."));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Names(cache.IndexOf(dir)), "unreadable");
  EXPECT_EQ(cache.LastIndexOf(dir), nullptr);
  EXPECT_EQ(Walk(cache, "walk"), std::nullopt);
  EXPECT_EQ(Walk(cache, "elsewhere"), std::nullopt);
}

// A directory renamed or removed by the layer takes the walks that led into it or below it,
// and no others (a name that merely begins the same stays).
TEST(DirectoryCacheTest, WalksGoWithTheirDirectory) {
  TempDrive drive;
  drive.mkdir("A/B");
  drive.mkdir("AB");
  drive.mkdir("C");
  const std::string root = Canonical(drive, ".");
  DirectoryCache cache;
  cache.RememberWalk("a", root + "/A");
  cache.RememberWalk("a/b", root + "/A/B");
  cache.RememberWalk("ab", root + "/AB");
  cache.RememberWalk("c", root + "/C");
  ASSERT_EQ(::rmdir((root + "/A/B").c_str()), 0);
  cache.DirectoryRemoved(root + "/A", "B");
  EXPECT_EQ(Walk(cache, "a"), root + "/A");
  EXPECT_EQ(Walk(cache, "a/b"), std::nullopt);
  const struct stat before = Lstat(root + "/A");
  ASSERT_EQ(std::rename((root + "/A").c_str(), (root + "/D").c_str()), 0);
  cache.EntryRenamed(root, "A", root, "D", before);
  EXPECT_EQ(Walk(cache, "a"), std::nullopt);
  EXPECT_EQ(Walk(cache, "ab"), root + "/AB");
  EXPECT_EQ(Walk(cache, "c"), root + "/C");
}

// What an operation has seen of an entry is answered again until the layer says it changed.
TEST(DirectoryCacheTest, SeenEntriesLastOneOperation) {
  TempDrive drive;
  drive.write("a.fld", "x");
  const std::string dir = Canonical(drive, ".");
  const std::string path = dir + "/a.fld";
  DirectoryCache cache;
  struct stat info {};
  cache.BeginOperation();
  ASSERT_TRUE(cache.Lstat(path, info));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(cache.Lstat(path, info)) << "seen in this operation";
  cache.EntryRemoved(dir, "a.fld");
  EXPECT_FALSE(cache.Lstat(path, info));
  cache.EndOperation();

  drive.write("a.fld", "x");
  cache.BeginOperation();
  ASSERT_TRUE(cache.Lstat(path, info));
  cache.EndOperation();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  cache.BeginOperation();
  EXPECT_FALSE(cache.Lstat(path, info)) << "a new operation reads again";
  cache.EndOperation();
}

// A file the layer renamed is answered under its new name for the rest of the operation, as
// the rename found it, and under the old name not at all; the next operation reads again, so
// what another program did to the new name meanwhile shows there.
TEST(DirectoryCacheTest, ARenamedFileIsSeenUnderItsNewName) {
  TempDrive drive;
  drive.write("a.fld", "xyz");
  const std::string dir = Canonical(drive, ".");
  DirectoryCache cache;
  ASSERT_NE(cache.IndexOf(dir), nullptr);
  struct stat info {};
  cache.BeginOperation();
  ASSERT_TRUE(cache.Lstat(dir + "/a.fld", info));
  const struct stat before = info;
  ASSERT_EQ(::rename((dir + "/a.fld").c_str(), (dir + "/a.bsy").c_str()), 0);
  cache.EntryRenamed(dir, "a.fld", dir, "a.bsy", before);
  ASSERT_EQ(::unlink((dir + "/a.bsy").c_str()), 0);
  ASSERT_TRUE(cache.Lstat(dir + "/a.bsy", info)) << "answered from the rename";
  EXPECT_EQ(info.st_ino, before.st_ino);
  EXPECT_EQ(info.st_size, 3);
  EXPECT_FALSE(cache.Lstat(dir + "/a.fld", info));
  cache.EndOperation();
  cache.BeginOperation();
  EXPECT_FALSE(cache.Lstat(dir + "/a.bsy", info)) << "a new operation reads again";
  cache.EndOperation();
}

// When a known user.DOSATTRIB value is answered without reading it again.
TEST(DirectoryCacheTest, KnownAttributesFollowTheChangeTime) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::time_t changed;  // the file's change time at the first read
    bool in_operation;    // both reads in one layer operation
    bool renamed;         // the layer renames it between the reads (its change time moves on)
    bool attributes_set;  // the layer sets its attributes between the reads
    bool read_again;
  } cases[] = {
      {"settled", now - 60, false, false, false, false},
      {"settled, then set by the layer", now - 60, false, false, true, true},
      {"settled, then renamed outside an operation", now - 60, false, true, false, true},
      {"recent", now, false, false, false, true},
      {"recent, in one operation", now, true, false, false, false},
      {"recent, renamed in that operation", now, true, true, false, false},
      {"recent, set in that operation", now, true, false, true, true},
      {"settled, renamed in an operation", now - 60, true, true, false, false},
  };
  for (const Case& c : cases) {
    DirectoryCache cache;
    struct stat info {};
    info.st_dev = 1;
    info.st_ino = 2;
    info.st_mode = S_IFREG | 0644;
    info.st_ctim.tv_sec = c.changed;
    int reads = 0;
    auto read = [&]() -> std::optional<std::uint8_t> {
      return static_cast<std::uint8_t>(++reads);
    };
    if (c.in_operation) cache.BeginOperation();
    ASSERT_EQ(cache.DosAttribOf(info, read), 1) << c.name;
    if (c.renamed) {
      cache.EntryRenamed("/d", "a", "/d", "b", info);
      info.st_ctim.tv_nsec += 1;
    }
    if (c.attributes_set) {
      // Within the same tick of the change-time clock.
      cache.AttributesChanged("/d/a", info);
    }
    EXPECT_EQ(cache.DosAttribOf(info, read), c.read_again ? 2 : 1) << c.name;
    if (c.in_operation) cache.EndOperation();
  }
}

}  // namespace
}  // namespace boxmend::filesys
