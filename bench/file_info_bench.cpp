// FileInfo in a mailbox directory of 100,000 entries, against a plain stat() of the exact
// host name: hits and misses, spelled as on disk and in other letter case.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filesys/directory_search.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"

namespace {

constexpr int kEntries = 100000;

std::string Number(int i) {
  char text[16];
  std::snprintf(text, sizeof(text), "%06d", i);
  return text;
}

// One directory for the whole run, made once: C:\POP holding m000000.fld ... m099999.fld.
class BigDirectory {
 public:
  BigDirectory() {
    root_ =
        std::filesystem::temp_directory_path() / ("boxmend-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "pop");
    for (int i = 0; i < kEntries; ++i) {
      std::FILE* file = std::fopen((root_ / "pop" / ("m" + Number(i) + ".fld")).c_str(), "w");
      if (file != nullptr) std::fclose(file);
    }
    ::setenv("BOXMEND_DRIVE_C", root_.c_str(), 1);
    std::filesystem::current_path(root_);
    boxmend::filesys::ReloadDrives();
    host_dir_ = std::filesystem::canonical(root_ / "pop").string();
  }
  ~BigDirectory() {
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& host_dir() const { return host_dir_; }

 private:
  std::filesystem::path root_;
  std::string host_dir_;
};

BigDirectory& Directory() {
  static BigDirectory directory;
  return directory;
}

// Names spread over the directory, so no lookup is answered by a warm neighbour alone.
int Spread(std::int64_t i) {
  return static_cast<int>((i * 7919) % kEntries);
}

void StatExact(benchmark::State& state, const char* prefix) {
  const std::string& dir = Directory().host_dir();
  std::int64_t i = 0;
  for (auto _ : state) {
    std::string path = dir + "/" + prefix + Number(Spread(i++)) + ".fld";
    struct stat info;
    benchmark::DoNotOptimize(::stat(path.c_str(), &info));
  }
}

void FileInfoOf(benchmark::State& state, const char* prefix, const char* extension) {
  Directory();
  std::int64_t i = 0;
  bool expected = prefix[0] == 'm' || prefix[0] == 'M';
  for (auto _ : state) {
    std::string path = std::string("C:\\POP\\") + prefix + Number(Spread(i++)) + extension;
    if (boxmend::filesys::FileInfo(path) != expected) state.SkipWithError("wrong answer");
  }
}

void BM_StatHit(benchmark::State& state) {
  StatExact(state, "m");
}
void BM_StatMiss(benchmark::State& state) {
  StatExact(state, "x");
}
void BM_FileInfoHitExactCase(benchmark::State& state) {
  FileInfoOf(state, "m", ".fld");
}
void BM_FileInfoHitOtherCase(benchmark::State& state) {
  FileInfoOf(state, "M", ".FLD");
}
void BM_FileInfoMissExactCase(benchmark::State& state) {
  FileInfoOf(state, "x", ".fld");
}
void BM_FileInfoMissOtherCase(benchmark::State& state) {
  FileInfoOf(state, "X", ".FLD");
}

// The one readdir that builds the index of the directory.
void BM_IndexBuild(benchmark::State& state) {
  const std::string& dir = Directory().host_dir();
  for (auto _ : state) {
    boxmend::filesys::ForgetDirectoryIndex();
    benchmark::DoNotOptimize(boxmend::filesys::FindHostName(dir, "NONE.FLD"));
  }
}

// A tree move starts its search afresh after every entry: the first match must not cost a
// listing.
void BM_FirstMatch(benchmark::State& state) {
  Directory();
  for (auto _ : state) {
    benchmark::DoNotOptimize(boxmend::filesys::FirstMatch("C:\\POP\\*.*", 0x37));
  }
}

// The per-directory scan lists every folder file once.
void BM_ListAllFolderFiles(benchmark::State& state) {
  Directory();
  for (auto _ : state) {
    std::vector<boxmend::filesys::DirEntry> entries =
        boxmend::filesys::DirectorySearch("C:\\POP\\*.FLD", 0);
    if (entries.size() != kEntries) state.SkipWithError("wrong listing");
  }
}

BENCHMARK(BM_StatHit);
BENCHMARK(BM_StatMiss);
BENCHMARK(BM_FileInfoHitExactCase);
BENCHMARK(BM_FileInfoHitOtherCase);
BENCHMARK(BM_FileInfoMissExactCase);
BENCHMARK(BM_FileInfoMissOtherCase);
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstMatch);
BENCHMARK(BM_ListAllFolderFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
