// Reading a large generated mailbox through bgetline, against plain read() loops over the
// same file: one that only reads, and one that also finds every LF with memchr.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "filesys/dos_file.h"
#include "filesys/drives.h"
#include "messages/line_reader.h"

namespace {

namespace fs = std::filesystem;
using boxmend::filesys::DosFile;

// A lower bound, 268,435,456 bytes, for each generated mailbox: WriteMailbox tests it only between
// messages, so a file ends on a whole message and runs over by less than one.
constexpr std::uint64_t kMailboxBytes = 256ull << 20;

// A mailbox of ordinary messages: headers and body lines of 10 to 100 bytes, CR LF ends.
void WriteMailbox(const fs::path& path, std::size_t long_line) {
  // The seed is fixed and the numbers are reduced with % instead of a library distribution, so
  // each run writes the same bytes and timings stay comparable.
  std::mt19937 random(7);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string message;
  std::uint64_t written = 0;
  while (written < kMailboxBytes) {
    message = "From sender@example.com Mon Jan  1 12:00:00 2001\r\n"
              "Received: from relay.example.com by mail.example.com; Mon, 01 Jan 2001\r\n"
              "Date: Mon, 01 Jan 2001 12:00:00 +0000\r\nSubject: a message\r\n\r\n";
    int body_lines = static_cast<int>(random() % 60) + 5;
    for (int i = 0; i < body_lines; ++i) {
      // A nonzero long_line sets the length of every body line; with 0 the length is drawn from 10
      // to 99, before the CR LF.
      std::size_t length = long_line != 0 ? long_line : random() % 90 + 10;
      // Each body line repeats one lower-case letter, so none can start with "From " and look like
      // a separator.
      message.append(length, static_cast<char>('a' + random() % 26));
      message += "\r\n";
    }
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    written += message.size();
  }
}

// One drive C: with the mailboxes, made once for all benchmarks.
struct Fixture {
  fs::path root;
  Fixture() {
    // The process id keeps two runs at the same time from sharing, and deleting, one directory.
    root = fs::temp_directory_path() / ("boxmend-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    WriteMailbox(root / "MAIL.FLD", 0);
    WriteMailbox(root / "LONG.FLD", 100000);
    ::setenv("BOXMEND_DRIVE_C", root.c_str(), 1);
    // Comes after setenv, so that the reload sees the new root.
    boxmend::filesys::ReloadDrives();
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& Drive() {
  // Built on the first call and removed at normal exit. Benchmarks call Drive() ahead of their
  // timed loop, so writing the two mailboxes is not measured.
  static Fixture fixture;
  return fixture;
}

void Report(benchmark::State& state, std::uint64_t bytes, std::uint64_t lines) {
  // bytes and lines are the counts of one pass, hence the multiplication: 10 iterations of
  // 3,000,000 lines count as 30,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lines), benchmark::Counter::kIsRate);
}

void BM_Bgetline(benchmark::State& state, const char* dos_path) {
  Drive();
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  // Kept outside the loops so that its capacity can be reused from line to line.
  std::string line;
  for (auto _ : state) {
    DosFile file = DosFile::Open(dos_path, DosFile::Access::kRead);
    // The reader's state is not tied to the DosFile passed in, so it is reset for each newly
    // opened file.
    boxmend::messages::ResetReader();
    // Zeroed in every pass, because Report multiplies by the iterations itself.
    bytes = 0;
    lines = 0;
    while (!boxmend::messages::beof(file)) {
      boxmend::messages::bgetline(file, line);
      bytes += line.size();
      ++lines;
    }
    benchmark::DoNotOptimize(bytes);
  }
  Report(state, bytes, lines);
}

// The same lines read where the reader holds them, as the purge and the scan read.
void BM_BgetlineView(benchmark::State& state, const char* dos_path) {
  Drive();
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    DosFile file = DosFile::Open(dos_path, DosFile::Access::kRead);
    boxmend::messages::ResetReader();
    bytes = 0;
    lines = 0;
    while (!boxmend::messages::beof(file)) {
      // Only the size is taken, at once, so no view is held across the next read.
      bytes += boxmend::messages::bgetline_view(file).size();
      ++lines;
    }
    benchmark::DoNotOptimize(bytes);
  }
  Report(state, bytes, lines);
}

// The floor: what the disk and the page cache give with no line work at all.
void BM_ReadLoop(benchmark::State& state, const char* name, bool find_lines) {
  // A host path, opened directly without the drive mapping.
  fs::path path = Drive().root / name;
  std::string buffer(65536, '\0');
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    bytes = 0;
    lines = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      bytes += static_cast<std::uint64_t>(got);
      // The read-only form leaves lines at 0, and so reports a lines/s of 0.
      if (!find_lines) continue;
      const char* end = buffer.data() + got;
      // Stepping past each hit may bring at to end; memchr then gets length 0 and returns null.
      // For "ab\ncd\n" the hits are at 2 and 5, then at is 6 and the loop stops with 2 lines.
      for (const char* at = buffer.data();
           (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at) {
        ++lines;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  Report(state, bytes, lines);
}

BENCHMARK_CAPTURE(BM_Bgetline, ordinary_lines, "C:\\MAIL.FLD")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BgetlineView, ordinary_lines_view, "C:\\MAIL.FLD")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLoop, ordinary_read_only, "MAIL.FLD", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLoop, ordinary_read_memchr, "MAIL.FLD", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bgetline, lines_of_100kb, "C:\\LONG.FLD")->Unit(benchmark::kMillisecond);
// These lines are longer than the 65536-byte buffer, so some reads hold no LF and memchr scans
// them whole.
BENCHMARK_CAPTURE(BM_ReadLoop, lines_of_100kb_read_memchr, "LONG.FLD", true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
