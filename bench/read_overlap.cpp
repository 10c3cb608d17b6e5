// Reading a file in 256 KiB blocks while the separator search runs over them: one thread
// that reads a block, then searches it (as the purge that drops nothing does now), against
// two threads, double-buffered, where a reader thread preads the next block while the
// searching thread searches the current one. The search is the purge's own
// (FindSeparatorOrNul over the whole block); --passes N searches each block N times, to stand
// for the rest of BoxMend's work per block. Prints the LFs and candidates found, so that both
// forms can be seen to agree; time it from outside (bench/read_overlap.py).
//
// Build: g++ -std=c++20 -O2 -pthread -Isrc bench/read_overlap.cpp src/messages/byte_search.cpp
// Usage: read_overlap one|two|spinning FILE [--passes N]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "messages/byte_search.h"

namespace {

constexpr std::size_t kBlock = std::size_t{256} << 10;

struct Counts {
  std::size_t lines = 0;
  std::size_t candidates = 0;
};

void Search(std::string_view text, int passes, Counts& counts) {
  for (int pass = 0; pass < passes; ++pass) {
    Counts here;
    std::size_t from = 0;
    while (from < text.size()) {
      const boxmend::messages::Candidate found =
          boxmend::messages::FindSeparatorOrNul(text, from);
      here.lines += found.lines;
      if (found.at >= text.size()) break;
      ++here.candidates;
      from = found.at + 1;
    }
    counts = {counts.lines + (pass == 0 ? here.lines : 0),
              counts.candidates + (pass == 0 ? here.candidates : 0)};
  }
}

// Reads count bytes at offset (fewer only at the end of the file); -1 on a failure.
long ReadAt(int fd, char* buffer, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

Counts OneThread(int fd, int passes) {
  std::vector<char> buffer(kBlock);
  Counts counts;
  off_t offset = 0;
  for (;;) {
    const long got = ReadAt(fd, buffer.data(), kBlock, offset);
    if (got < 0) std::exit(2);
    if (got == 0) break;
    Search(std::string_view(buffer.data(), static_cast<std::size_t>(got)), passes, counts);
    offset += got;
  }
  return counts;
}

// Two buffers: the reader fills one while the searcher searches the other. A block's length
// (or -1 for a failed read, 0 for the end) is handed over with it; the failure is the
// searcher's to report, when it reaches that block.
Counts TwoThreads(int fd, int passes) {
  std::vector<char> buffers[2] = {std::vector<char>(kBlock), std::vector<char>(kBlock)};
  long lengths[2] = {0, 0};
  bool full[2] = {false, false};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread reader([&] {
    off_t offset = 0;
    for (int slot = 0;; slot ^= 1) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !full[slot]; });
      }
      const long got = ReadAt(fd, buffers[slot].data(), kBlock, offset);
      {
        std::lock_guard<std::mutex> lock(mutex);
        lengths[slot] = got;
        full[slot] = true;
      }
      changed.notify_all();
      if (got <= 0) return;
      offset += got;
    }
  });
  Counts counts;
  for (int slot = 0;; slot ^= 1) {
    long got = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return full[slot]; });
      got = lengths[slot];
    }
    if (got < 0) std::exit(2);
    if (got == 0) break;
    Search(std::string_view(buffers[slot].data(), static_cast<std::size_t>(got)), passes, counts);
    {
      std::lock_guard<std::mutex> lock(mutex);
      full[slot] = false;
    }
    changed.notify_all();
  }
  reader.join();
  return counts;
}

// The same hand-over without sleeping: each thread spins on the other's flag, so that no
// wake-up is paid, only the bytes' move from the reader's core to the searcher's. It keeps
// two cores busy; it shows what the hand-over costs apart from the wake-ups.
Counts TwoThreadsSpinning(int fd, int passes) {
  std::vector<char> buffers[2] = {std::vector<char>(kBlock), std::vector<char>(kBlock)};
  std::atomic<long> lengths[2] = {-2, -2};  // -2: empty
  std::thread reader([&] {
    off_t offset = 0;
    for (int slot = 0;; slot ^= 1) {
      while (lengths[slot].load(std::memory_order_acquire) != -2) {
      }
      const long got = ReadAt(fd, buffers[slot].data(), kBlock, offset);
      lengths[slot].store(got, std::memory_order_release);
      if (got <= 0) return;
      offset += got;
    }
  });
  Counts counts;
  for (int slot = 0;; slot ^= 1) {
    long got = -2;
    while ((got = lengths[slot].load(std::memory_order_acquire)) == -2) {
    }
    if (got < 0) std::exit(2);
    if (got == 0) break;
    Search(std::string_view(buffers[slot].data(), static_cast<std::size_t>(got)), passes, counts);
    lengths[slot].store(-2, std::memory_order_release);
  }
  reader.join();
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_overlap one|two|spinning FILE [--passes N]\n");
    return 1;
  }
  const std::string form = argv[1];
  int passes = 1;
  if (argc >= 5 && std::strcmp(argv[3], "--passes") == 0) passes = std::atoi(argv[4]);
  const int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0) return 2;
  const Counts counts = form == "two"        ? TwoThreads(fd, passes)
                        : form == "spinning" ? TwoThreadsSpinning(fd, passes)
                                             : OneThread(fd, passes);
  std::printf("%zu LFs, %zu candidates\n", counts.lines, counts.candidates);
  ::close(fd);
  return 0;
}
