#include "filesys/directory_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesys/dos_calls.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"

#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// The names the cache answers for dir, in listing order, each followed by a blank;
// "unreadable" when it cannot list it.
std::string Names(DirectoryCache& cache, const std::string& dir) {
  std::string names;
  std::string from;
  for (;;) {
    const std::optional<DirectoryCache::NameChunk> chunk = cache.MatchingFrom(dir, "*.*", from);
    if (!chunk) return "unreadable";
    for (const std::string& name : chunk->names) names += name + " ";
    if (!chunk->next) return names;
    from = *chunk->next;
  }
}

// Where a remembered walk leads; nullopt when none is remembered under key.
std::optional<std::string> Walk(const DirectoryCache& cache, const std::string& key) {
  return cache.RememberedWalk(key);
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
      ASSERT_EQ(Names(cache, dir), "a.fld b.wrk Sub ") << c.name;
      ASSERT_EQ(Names(cache, other), "") << c.name;
      c.host_change(dir, other);
      if (told) c.tell(cache, dir, other);
      EXPECT_EQ(Names(cache, dir), told ? c.dir_after : "a.fld b.wrk Sub ")
          << c.name << (told ? "" : " (untold)");
      EXPECT_EQ(Names(cache, other), told ? c.other_after : "")
          << c.name << (told ? "" : " (untold)");
      cache.EndOperation();
      // The next operation reads again, told or not.
      cache.BeginOperation();
      EXPECT_EQ(Names(cache, dir), c.dir_after) << c.name << " next operation";
      EXPECT_EQ(Names(cache, other), c.other_after) << c.name << " next operation";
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
  ASSERT_EQ(Names(cache, dir), "a.fld ");
  const struct stat first = Lstat(dir);
  // A change that leaves the stamp as it was read goes unseen (the file system's granularity).
  drive.write("DIR/b.fld", "");
  struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  EXPECT_EQ(Names(cache, dir), "a.fld ");
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  EXPECT_EQ(Names(cache, dir), "a.fld b.fld ");

  cache.RememberWalk("walk", dir);
  cache.RememberWalk("elsewhere", Canonical(drive, "."));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Names(cache, dir), "unreadable");
  EXPECT_EQ(cache.LastSpellingsOf(dir, "A.FLD"), std::nullopt);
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
  ASSERT_NE(Names(cache, dir), "unreadable");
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

// A directory larger than a window is held a window at a time: a walk meets every name once,
// in listing order, a lookup finds any of them case-blind, and a window never parts the names
// of one mailbox when it can help it.
TEST(DirectoryCacheTest, ADirectoryLargerThanAWindowIsHeldAPartAtATime) {
  TempDrive drive;
  std::vector<std::string> expected;
  for (const char* base : {"ann", "BOB", "Cy", "dee", "EVE", "fay", "Gus", "hal"}) {
    for (const char* extension : {".bsy", ".FLD", ".idx"}) {
      const std::string name = std::string(base) + extension;
      drive.write("DIR/" + name, "");
      expected.push_back(name);
    }
  }
  drive.write("DIR/ann-x.fld", "");
  drive.write("DIR/bob", "");
  expected.insert(expected.begin() + 3, "bob");
  expected.insert(expected.begin(), "ann-x.fld");
  const std::string dir = Canonical(drive, "DIR");
  std::string all;
  for (const std::string& name : expected) all += name + " ";
  for (std::size_t window : {2, 4, 5, 7, 100}) {
    DirectoryCache cache;
    cache.SetWindowNames(window);
    EXPECT_EQ(Names(cache, dir), all) << "window of " << window;
    for (const std::string& name : expected) {
      const DirectoryCache::Spellings found = cache.SpellingsOf(dir, UpperAscii(name));
      ASSERT_TRUE(found.listed) << name;
      EXPECT_EQ(found.names, std::vector<std::string>{name}) << name << ", window of " << window;
      EXPECT_EQ(cache.SpellingsOf(dir, UpperAscii(name) + "X").names.size(), 0u) << name;
    }
    if (window < 3) continue;
    // The names of one stem come with the window that a lookup of one of them reads.
    ASSERT_EQ(cache.SpellingsOf(dir, "EVE.FLD").names.size(), 1u);
    EXPECT_NE(cache.LastSpellingsOf(dir, "EVE.BSY"), std::nullopt) << "window of " << window;
    EXPECT_NE(cache.LastSpellingsOf(dir, "EVE.IDX"), std::nullopt) << "window of " << window;
  }
}

// A walk over a directory larger than a window goes on past the layer's own changes to the
// names it walks: each name is met once, those added ahead of it too.
TEST(DirectoryCacheTest, AWalkGoesOnPastChangesToWhatItWalks) {
  TempDrive drive;
  for (char c = 'A'; c <= 'L'; ++c) drive.write(std::string("DIR/") + c + ".FLD", "");
  const std::string dir = Canonical(drive, "DIR");
  DirectoryCache cache;
  cache.SetWindowNames(3);
  std::string met;
  std::string from;
  for (;;) {
    const std::optional<DirectoryCache::NameChunk> chunk = cache.MatchingFrom(dir, "*.FLD", from);
    ASSERT_TRUE(chunk);
    for (const std::string& name : chunk->names) {
      met += name + " ";
      // Locked and unlocked, as a check does, and a new mailbox made ahead of the walk.
      const std::string base = name.substr(0, name.size() - 4);
      struct stat before = Lstat(dir + "/" + name);
      ASSERT_EQ(std::rename((dir + "/" + name).c_str(), (dir + "/" + base + ".BSY").c_str()), 0);
      cache.EntryRenamed(dir, name, dir, base + ".BSY", before);
      before = Lstat(dir + "/" + base + ".BSY");
      ASSERT_EQ(std::rename((dir + "/" + base + ".BSY").c_str(), (dir + "/" + name).c_str()), 0);
      cache.EntryRenamed(dir, base + ".BSY", dir, name, before);
      if (name == "C.FLD") {
        drive.write("DIR/K2.FLD", "");
        cache.EntryAdded(dir, "K2.FLD");
      }
    }
    if (!chunk->next) break;
    from = *chunk->next;
  }
  EXPECT_EQ(met, "A.FLD B.FLD C.FLD D.FLD E.FLD F.FLD G.FLD H.FLD I.FLD J.FLD K.FLD K2.FLD L.FLD ");
}

// Threads that each work in a directory of their own, while one more thread finishes what
// they hand it in their directories (as the store run's threads and its committing thread
// do), each see the others' changes at once: every rename and erase through the layer
// finds the names the others left, small windows and all.
TEST(DirectoryCacheTest, ThreadsSeeEachOthersChangesAtOnce) {
  TempDrive drive;
  constexpr int kDirectories = 3;
  constexpr int kMailboxes = 60;
  auto name = [](int mailbox) {
    char text[16];
    std::snprintf(text, sizeof text, "u%03d", mailbox);
    return std::string(text);
  };
  for (int d = 0; d < kDirectories; ++d) {
    for (int m = 0; m < kMailboxes; ++m) {
      drive.write("D" + std::to_string(d) + "/" + name(m) + ".fld", "mail");
    }
  }
  ForgetDirectoryIndex();
  LayerCache().SetWindowNames(16);
  // What the workers hand on: the busy file and its copy of one mailbox each.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> handed;
  int working = kDirectories;
  std::atomic<int> failures{0};
  auto check = [&](int error, const std::string& what) {
    if (error != 0) {
      ++failures;
      ADD_FAILURE() << what << ": DOS error " << error;
    }
  };
  std::vector<std::thread> workers;
  for (int d = 0; d < kDirectories; ++d) {
    workers.emplace_back([&, d] {
      const std::string dir = "C:\\D" + std::to_string(d) + "\\";
      for (int m = 0; m < kMailboxes; ++m) {
        const std::string base = dir + UpperAscii(name(m));
        check(DosRename(base + ".FLD", base + ".BSY", NewSpelling::kLikeOld), base + " lock");
        DosFile copy = DosFile::CreateBeside(base + ".BAK", base + ".BSY");
        copy.Write("copy");
        copy.Close();
        const std::lock_guard<std::mutex> hold(lock);
        handed.push_back(base);
        changed.notify_one();
      }
      const std::lock_guard<std::mutex> hold(lock);
      --working;
      changed.notify_one();
    });
  }
  for (;;) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return !handed.empty() || working == 0; });
    if (handed.empty()) break;
    const std::string base = handed.front();
    handed.pop_front();
    hold.unlock();
    check(DosReplace(base + ".BAK", base + ".BSY"), base + " replace");
    check(DosRename(base + ".BSY", base + ".FLD", NewSpelling::kLikeOld), base + " unlock");
  }
  for (std::thread& worker : workers) worker.join();
  LayerCache().SetWindowNames(kWindowNames);
  EXPECT_EQ(failures.load(), 0);
  for (int d = 0; d < kDirectories; ++d) {
    for (int m = 0; m < kMailboxes; ++m) {
      const std::string file = "D" + std::to_string(d) + "/" + name(m);
      EXPECT_EQ(drive.read(file + ".fld"), "copy") << file;
      EXPECT_FALSE(drive.exists(file + ".bsy") || drive.exists(file + ".bak")) << file;
    }
  }
}

}  // namespace
}  // namespace boxmend::filesys
