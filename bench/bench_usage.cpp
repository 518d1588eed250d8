/*
 * Times writing and reading a usage file through CUseScanner and CUseSerializer, where
 * SerializeUsage's flag selects storing (true) or loading (false). Records are built before the
 * timed loops. A failed step marks the run as an error and ends it.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "BenchData.h"
#include "UseScanner.h"
#include "UseSerializer.h"
#include "ZoLogWrapper.h"

namespace {

// Storing usage.dat as a snapshot or report does: a new file, synced, renamed.
void BM_UsageStore(benchmark::State& state) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  bench::ScratchDir dir;
  std::string path = dir.File("usage.dat");
  CUseScanner scanner;
  scanner.m_mapUsage = bench::MakeUsage(state.range(0));
  for (auto _ : state) {
    CUseSerializer out;
    // The short-circuit keeps the order open, serialize, close; Close is checked too, so an error
    // it reports fails the run.
    if (out.Open(path.c_str(), "wb") != eUseOk || scanner.SerializeUsage(out, true) != eUseOk ||
        out.Close() != eUseOk) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Loading it into an empty map, as every snapshot and report starts.
void BM_UsageLoad(benchmark::State& state) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  bench::ScratchDir dir;
  // The block destroys the writer and its map before timing starts; the file is written once and
  // read by each iteration.
  std::string path = dir.File("usage.dat");
  {
    CUseScanner scanner;
    scanner.m_mapUsage = bench::MakeUsage(state.range(0));
    CUseSerializer out;
    if (out.Open(path.c_str(), "wb") != eUseOk || scanner.SerializeUsage(out, true) != eUseOk ||
        out.Close() != eUseOk) {
      state.SkipWithError("store failed");
      return;
    }
  }
  for (auto _ : state) {
    CUseScanner scanner;
    CUseSerializer in;
    if (in.Open(path.c_str(), "rb") != eUseOk || scanner.SerializeUsage(in, false) != eUseOk ||
        scanner.m_mapUsage.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The multiplier must come before Range, which uses it at once: 1000, 10000, 100000 and 1000000
// records.
BENCHMARK(BM_UsageStore)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageLoad)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
