// The separator search of the purge over mailbox bodies: FindSeparatorStart over views of
// the sizes the line reader hands over (a 4 KiB refill's worth, as a purge sees them, and a
// whole 256 KiB read), both forms, through texts that hold no separator, so that every view
// is searched to its end. Bytes per second count the text searched.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>

#include "messages/byte_search.h"

namespace {

using boxmend::messages::FindSeparatorStart;
using boxmend::messages::Vectors;

// 256 KiB of body lines of 40 to 76 characters, as encoded attachments and text have them:
// as much as the line reader holds from one read, so that it stands in the cache as there.
const std::string& Bodies() {
  static const std::string text = [] {
    std::mt19937 random(20110122);
    const std::string alphabet =
        "ABCDEGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ ";
    std::string made;
    while (made.size() < (std::size_t{256} << 10)) {
      const std::size_t length = 40 + random() % 37;
      for (std::size_t i = 0; i < length; ++i) made += alphabet[random() % alphabet.size()];
      made += '\n';
    }
    return made;
  }();
  return text;
}

void Search(benchmark::State& state, Vectors vectors) {
  const auto view = static_cast<std::size_t>(state.range(0));
  const std::string& text = Bodies();
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + view > text.size()) at = 0;
    benchmark::DoNotOptimize(FindSeparatorStart(std::string_view(text).substr(at, view), 0, vectors));
    at += view;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * view));
}

void BM_SeparatorSearchWidest(benchmark::State& state) { Search(state, Vectors::kWidest); }
void BM_SeparatorSearchPortable(benchmark::State& state) { Search(state, Vectors::kPortable); }
BENCHMARK(BM_SeparatorSearchWidest)->Arg(4096)->Arg(4096 + 77)->Arg(262144);
BENCHMARK(BM_SeparatorSearchPortable)->Arg(4096)->Arg(4096 + 77)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
