// Any bytes as the configuration file of a setup: the run ends with an XML
// result and stores nothing, or stores exactly the signatures and threshold
// it loaded, so that reading the cache back gives the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "UseScanner.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string const& CacheBase();

void RemoveCacheBase() {
  std::string dir = CacheBase() + "f";
  unlink((dir + "/signatures.dat").c_str());
  unlink((dir + "/threshold.dat").c_str());
  rmdir(dir.c_str());
  rmdir(CacheBase().c_str());
}

// One cache base for the whole fuzzing run, on memory when there is one;
// never destroyed, so the exit handler can still name it.
std::string const& CacheBase() {
  static std::string const* const base = [] {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/runtally-fuzz-XXXXXX";
    check(mkdtemp(&tmpl[0]) != nullptr);
    std::atexit(RemoveCacheBase);
    return new std::string(tmpl + "/");
  }();
  return *base;
}

bool IsXmlResult(eUseResult rc) {
  return rc == eUseXmlFileUnableToRead || rc == eUseXmlFileParsingError ||
         rc == eUseXmlFileIllegalOption || rc == eUseXmlFileInvalidAttribute ||
         rc == eUseXmlFileEmptyElement;
}

bool Same(CUseSignature const& a, CUseSignature const& b) {
  return a.m_eType == b.m_eType && a.m_nSize == b.m_nSize &&
         a.m_strName.compareTo(b.m_strName, 0) == 0 && a.m_strGuid.compareTo(b.m_strGuid, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 64 * 1024) return 0;
  int fd = memfd_create("config.xml", MFD_CLOEXEC);
  check(fd >= 0);
  check(write(fd, data, size) == static_cast<ssize_t>(size));
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  CUseScanner setup;
  setup.m_strCacheDir = String(CacheBase().c_str());
  setup.SetMode(eUseModeSetup);
  setup.SetExploiter(String("f"));
  setup.SetFilePath(String(path.c_str()));
  setup.SetCpuThreshold(String("key"));
  eUseResult rc = setup.Process();
  close(fd);

  CUseScanner stored;
  stored.m_strCacheDir = setup.m_strCacheDir;
  stored.SetExploiter(String("f"));
  if (rc != eUseOk) {
    check(IsXmlResult(rc));
    check(!stored.CacheGetFileSignatures().exists());
    check(!stored.CacheGetFileThreshold().exists());
    return 0;
  }
  check(stored.LoadSignatures() == eUseOk);
  check(stored.LoadCpuThreshold() == eUseOk);
  check(stored.m_strCpuThreshold.compareTo(setup.m_strCpuThreshold, 0) == 0);
  check(stored.m_lstSignatures.size() == setup.m_lstSignatures.size());
  auto it = stored.m_lstSignatures.begin();
  for (auto const& sig : setup.m_lstSignatures) check(Same(sig, *it++));
  return 0;
}
