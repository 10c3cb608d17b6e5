// Reading configuration files: a mail authority file of many mailbox lines, and one very
// long line, through the configuration line reader; indexing the mail authority file and
// looking mailboxes up in it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_lines.h"
#include "config/control_file.h"
#include "config/mail_authority.h"
#include "filesys/dos_file.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"

namespace {

using boxmend::config::ConfigFile;

// A scratch directory mapped as drive C: for the whole benchmark run.
const std::filesystem::path& ScratchRoot() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/boxmend-bench-XXXXXX";
    std::filesystem::path made = ::mkdtemp(pattern);
    ::setenv("BOXMEND_DRIVE_C", made.c_str(), 1);
    boxmend::filesys::ReloadDrives();
    return made;
  }();
  return root;
}

void WriteFile(const char* name, const std::string& bytes) {
  std::ofstream out(ScratchRoot() / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  boxmend::filesys::ForgetDirectoryIndex();
}

std::string MailboxLines(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += "POP3 user" + std::to_string(i) + "@example.com\tC:\\MAVO\\POP" +
             std::to_string(i % 50) + "\\USER" + std::to_string(i) + " XU=30 XR=7\r\n";
    if (i % 10 == 0) bytes += "; a comment line\r\n";
  }
  return bytes;
}

void ReadAll(benchmark::State& state, const char* path, std::size_t bytes) {
  for (auto _ : state) {
    ConfigFile file(boxmend::filesys::DosFile::Open(path, boxmend::filesys::DosFile::Access::kRead));
    std::size_t lines = 0;
    while (!boxmend::config::ReadConfigLine(file).empty()) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_MailAuthorityFile(benchmark::State& state) {
  const std::string bytes = MailboxLines(static_cast<int>(state.range(0)));
  WriteFile("AUTH.TXT", bytes);
  ReadAll(state, "C:\\AUTH.TXT", bytes.size());
}
BENCHMARK(BM_MailAuthorityFile)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// For scale: the same file through std::getline, which does none of the line handling.
void BM_PlainGetline(benchmark::State& state) {
  const std::string bytes = MailboxLines(static_cast<int>(state.range(0)));
  WriteFile("AUTH.TXT", bytes);
  for (auto _ : state) {
    std::ifstream in(ScratchRoot() / "AUTH.TXT", std::ios::binary);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainGetline)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OneLongLine(benchmark::State& state) {
  const std::string bytes = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\r\n";
  WriteFile("LONG.TXT", bytes);
  ReadAll(state, "C:\\LONG.TXT", bytes.size());
}
BENCHMARK(BM_OneLongLine)->Arg(100 * 1024)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMillisecond);

// The folder file that mailbox line i of AuthorityLines defines.
std::string FolderOf(int i) {
  return "C:\\MAVO\\POP\\P" + std::to_string(i / 500) + "\\U" + std::to_string(i) + ".FLD";
}

// A mail authority file as the server keeps it: the mailbox path in the fifth field, its
// own ages after it, a comment line now and then.
std::string AuthorityLines(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += "POP3 u" + std::to_string(i) + "@example.org secret *\tC:\\MAVO\\POP\\P" +
             std::to_string(i / 500) + "\\U" + std::to_string(i) + " XU=" +
             std::to_string(i % 3 * 30) + " XR=7\r\n";
    if (i % 10 == 0) bytes += "; a comment line\r\n";
  }
  return bytes;
}

void BM_MailAuthorityLoad(benchmark::State& state) {
  const std::string bytes = AuthorityLines(static_cast<int>(state.range(0)));
  WriteFile("AUTH.TXT", bytes);
  boxmend::config::MailAuthPath = "C:\\AUTH.TXT";
  for (auto _ : state) {
    benchmark::DoNotOptimize(boxmend::config::MailAuthority::Load());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MailAuthorityLoad)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One lookup per iteration over a file of N mailbox lines. Argument 2 is the order of the
// lookups: 0 the file's own (as a store whose directories follow the file), 1 scattered
// over the whole file; 2 scattered, and a mailbox that is in no line (an orphan).
void BM_MailAuthorityLookup(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  WriteFile("AUTH.TXT", AuthorityLines(lines));
  boxmend::config::MailAuthPath = "C:\\AUTH.TXT";
  const boxmend::config::MailAuthority authority = boxmend::config::MailAuthority::Load();
  std::vector<std::string> folders;
  for (int i = 0; i < lines; ++i) {
    const int line = state.range(1) == 0 ? i : static_cast<int>(i * 7919LL % lines);
    folders.push_back(state.range(1) == 2 ? "C:\\MAVO\\ORPHAN\\U" + std::to_string(line) + ".FLD"
                                          : FolderOf(line));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    boxmend::config::LookupMailAuthority(authority, folders[next]);
    benchmark::DoNotOptimize(boxmend::config::MailboxAge);
    if (++next == folders.size()) next = 0;
  }
}
BENCHMARK(BM_MailAuthorityLookup)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
