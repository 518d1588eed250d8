#ifndef RUNTALLY_BENCH_BENCHDATA_H
#define RUNTALLY_BENCH_BENCHDATA_H

#include <map>
#include <string>

#include "UseUsage.h"

namespace bench {

using UsageMap = std::map<CUseUsageKey, CUseUsageTimestamps>;

// `count` open records as snapshots make them: one user, ten signatures.
UsageMap MakeUsage(long count);

// A fresh directory for the benchmark's files, removed with them.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;
  std::string File(char const* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace bench

#endif
