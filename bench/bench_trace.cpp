#include <benchmark/benchmark.h>

#include "CpuThreshold.h"
#include "UseLogger.h"
#include "ZoLogWrapper.h"

namespace {

// What every traced function pays with tracing off: a scope and one message.
void BM_TraceScopeTracingOff(benchmark::State& state) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  for (auto _ : state) {
    CUseLogger log(__LINE__, __FILE__, "GetProcess", "pid %d", 1234);
    log.traceMAX(__LINE__, "Add process pid=%lld, path=%s", 1234LL, "/usr/bin/tool");
  }
}
BENCHMARK(BM_TraceScopeTracingOff);

// A MID message is formatted whatever the level: the run's last one is kept
// for the failure line on standard error.
void BM_TraceMidTracingOff(benchmark::State& state) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  CUseLogger log(__LINE__, __FILE__, "GetProcess", "pid %d", 1234);
  for (auto _ : state) log.traceMID(__LINE__, "unable to readlink '%s' path", "/proc/1/exe");
}
BENCHMARK(BM_TraceMidTracingOff);

// One pacing step of a loop: what a run without a threshold pays per /proc
// entry, process and record, and what a paced run pays between its pauses.
void BM_PacingIteration(benchmark::State& state, char const* settings) {
  CpuThreshold pacing;
  pacing.initialize(settings);
  pacing.startLoop();
  for (auto _ : state) pacing.iteration();
  pacing.endLoop();
}
BENCHMARK_CAPTURE(BM_PacingIteration, none, "");
BENCHMARK_CAPTURE(BM_PacingIteration, percent99, "99");

}  // namespace
