#include <benchmark/benchmark.h>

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

}  // namespace
