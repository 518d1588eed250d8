/*
 * Times single AddRecord calls on a report that stays open for the whole run, so opening and
 * closing it fall outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchData.h"
#include "UseReport.h"
#include "ZoLogWrapper.h"

namespace {

// One record of the report document, plain or gzip, into a file; the items
// per second are records per second.
void BM_ReportRecord(benchmark::State& state) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  bool zip = state.range(0) != 0;
  // Declared before the report, so it is destroyed after it, on the early return too.
  bench::ScratchDir dir;
  bench::UsageMap usage = bench::MakeUsage(1000);
  std::vector<bench::UsageMap::value_type const*> records;
  // Map nodes do not move, so these pointers hold while the map is unchanged.
  for (auto const& r : usage) records.push_back(&r);
  CUseReport report;
  if (report.OpenReport(String(dir.File("report.xml").c_str()), zip) != eUseOk) {
    state.SkipWithError("cannot open the report");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    // Wraps round: iteration 1000 takes record 0 again.
    auto const& r = *records[i++ % records.size()];
    if (report.AddRecord(r.first.m_strGuid, r.first.m_strUser, r.first.m_strPath,
                         r.second.m_nStartTime, r.second.m_nEndTime, r.first.m_nPid) != eUseOk) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  report.CloseReport();
}
BENCHMARK(BM_ReportRecord)->ArgName("zip")->Arg(0)->Arg(1);

}  // namespace
