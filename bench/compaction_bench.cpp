// Rebuilding a mailbox directory: a flat directory of many folder files (a few of them busy),
// and a directory of subdirectories, each compacted in place again and again.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/console.h"
#include "compaction/compaction.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory mapped as drive C: and made the working directory.
const fs::path& ScratchRoot() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/boxmend-bench-XXXXXX";
    fs::path made = ::mkdtemp(pattern);
    ::setenv("BOXMEND_DRIVE_C", made.c_str(), 1);
    fs::current_path(made);
    boxmend::filesys::ReloadDrives();
    std::atexit([] {
      std::error_code ignored;
      fs::current_path("/", ignored);
      fs::remove_all(ScratchRoot(), ignored);
    });
    return made;
  }();
  return root;
}

// name/ with files entries spread over subdirectories of per_directory files each (all in
// name/ itself when per_directory is 0); every hundredth file is busy.
void MakeStore(const std::string& name, long files, long per_directory) {
  const fs::path top = ScratchRoot() / name;
  if (fs::exists(top)) return;
  for (long i = 0; i < files; ++i) {
    fs::path directory = top;
    if (per_directory > 0) directory /= "D" + std::to_string(i / per_directory);
    if (i == 0 || (per_directory > 0 && i % per_directory == 0)) fs::create_directories(directory);
    const char* extension = i % 100 == 0 ? ".BSY" : ".FLD";
    std::ofstream(directory / ("U" + std::to_string(i) + extension)) << "From a@b\n";
  }
  boxmend::filesys::ForgetDirectoryIndex();
}

void Compact(benchmark::State& state, const char* name, long per_directory) {
  const long files = state.range(0);
  const std::string store = std::string(name) + std::to_string(files);
  MakeStore(store, files, per_directory);
  const std::string entry = "C:\\" + store + "\\";
  std::string output;
  boxmend::base::SetConsoleCapture(&output);
  for (auto _ : state) {
    output.clear();
    boxmend::compaction::UnextendDirectory(entry);
  }
  boxmend::base::SetConsoleCapture(nullptr);
  if (output.find("It took") == std::string::npos) state.SkipWithError(output.c_str());
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_CompactFlatDirectory(benchmark::State& state) {
  Compact(state, "FLAT", 0);
}
void BM_CompactSubdirectories(benchmark::State& state) {
  Compact(state, "TREE", 1000);
}

BENCHMARK(BM_CompactFlatDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CompactSubdirectories)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
