/*
 * Times String's conversions between narrow and wide text, each with an ASCII and a multibyte
 * path.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "String.h"

namespace {

std::string const kPath = "/opt/vendor/product/bin/some-tool-binary";
// Holds UTF-8 sequences of two, three and four bytes.
std::string const kUtf8 = "/opt/\xc3\xa9quipe/\xe2\x82\xac/\xf0\x9f\x98\x80/tool";

void BM_NarrowToWide(benchmark::State& state, std::string const& text) {
  for (auto _ : state) {
    String s(text.c_str());
    benchmark::DoNotOptimize(s.wstr());
  }
  // Counts narrow bytes in both directions, so rates compare: 40 per iteration for kPath.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WideToNarrow(benchmark::State& state, std::string const& text) {
  String wide(text.c_str());
  for (auto _ : state) {
    // The time includes this copy; wide itself is never converted.
    String copy(wide);
    char const* narrow = copy;
    benchmark::DoNotOptimize(narrow);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_NarrowToWide, ascii, kPath);
BENCHMARK_CAPTURE(BM_NarrowToWide, utf8, kUtf8);
BENCHMARK_CAPTURE(BM_WideToNarrow, ascii, kPath);
BENCHMARK_CAPTURE(BM_WideToNarrow, utf8, kUtf8);

}  // namespace
