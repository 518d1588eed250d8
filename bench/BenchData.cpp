/*
 * Gives the benchmarks repeatable usage records and a temporary directory that lasts as long as
 * its object.
 */
#include "BenchData.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace bench {

UsageMap MakeUsage(long count) {
  UsageMap usage;
  for (long i = 0; i < count; ++i) {
    // The last digit picks one of ten signatures: record 12 gets pid 1012, PRODUCT-GUID-0002 and
    // tool-2.
    std::string n = std::to_string(i % 10);
    CUseUsageKey key;
    key.m_nPid = 1000 + static_cast<unsigned long long>(i);
    key.m_strGuid = String(("PRODUCT-GUID-000" + n).c_str());
    key.m_strUser = String("appuser");
    key.m_strPath = String(("/opt/vendor/product/bin/tool-" + n).c_str());
    CUseUsageTimestamps ts;
    ts.m_nStartTime = 1797954900;
    ts.m_nEndTime = 1797955200;
    // The end hint affects only speed; a key that sorts elsewhere still lands in its place.
    usage.emplace_hint(usage.end(), std::move(key), ts);
  }
  return usage;
}

ScratchDir::ScratchDir() {
  char const* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base ? base : "/tmp") + "/runtally-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}

ScratchDir::~ScratchDir() {
  if (DIR* dir = opendir(m_path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        unlink((m_path + "/" + e->d_name).c_str());
      }
    }
    closedir(dir);
  }
  // Succeeds only on an empty directory, so benchmarks must create plain files here, no
  // subdirectories.
  rmdir(m_path.c_str());
}

}  // namespace bench
