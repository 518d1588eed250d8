/*
 * Keeps a log of openings in the file named by CUseCache::kUsageStarts: records are appended, read
 * back in order and reduced to those not yet taken. Write and ReadOpenings must agree on the order
 * of the fields. Reading stops without an error at a record that is cut short or not recognised,
 * and the records before it are still returned.
 */
#include "UseOpenings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "FileOps.h"
#include "UseCache.h"
#include "UseSerializer.h"

namespace {

constexpr unsigned char kBegan = 1;
constexpr unsigned char kTaken = 2;

bool Write(CUseSerializer& s, CUseOpenings const& openings) {
  try {
    for (CUseOpening const& o : openings) {
      s << kUseCacheVersion << (o.m_bTaken ? kTaken : kBegan) << o.m_key << o.m_nStart
        << o.m_nProcess;
    }
  } catch (CUseSerializerException const&) {
    return false;
  }
  // Small records wait in the buffer, so a failed write may show only here.
  return s.Close() == eUseOk;
}

}  // namespace

bool AppendOpenings(int dirFd, CUseOpenings const& openings) {
  if (openings.empty()) return true;
  CUseSerializer s;
  return s.OpenAt(dirFd, CUseCache::kUsageStarts, "ab") == eUseOk && Write(s, openings);
}

bool RewriteOpenings(int dirFd, CUseOpenings const& openings) {
  CUseSerializer s;
  // Append mode, because TruncateTo refuses the others. An empty list leaves an empty file.
  if (s.OpenAt(dirFd, CUseCache::kUsageStarts, "ab") != eUseOk) return false;
  if (s.TruncateTo(0) != eUseOk) return false;
  return Write(s, openings);
}

eUseResult ReadOpenings(int dirFd, CUseOpenings& out) {
  out.clear();
  struct stat st {};
  if (fileOps().statAt(dirFd, CUseCache::kUsageStarts, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? eUseOk : eUseErrOutputFileReading;
  }
  CUseSerializer s;
  if (s.OpenAt(dirFd, CUseCache::kUsageStarts, "rb") != eUseOk) return eUseErrOutputFileReading;
  while (!s.Eof()) {
    CUseOpening o;
    unsigned char version = 0, kind = 0;
    try {
      s >> version >> kind;
      if (version != kUseCacheVersion || (kind != kBegan && kind != kTaken)) break;
      s >> o.m_key >> o.m_nStart >> o.m_nProcess;
    } catch (CUseSerializerException const&) {
      break;
    }
    o.m_bTaken = kind == kTaken;
    out.push_back(std::move(o));
  }
  return s.ReadFailed() ? eUseErrOutputFileReading : eUseOk;
}

// Replays the log: a later begun record replaces an earlier one of its key, and a taken one
// removes it only if start and process match too. Begun at 100, begun at 200, taken at 100 leaves
// the one from 200.
std::map<CUseUsageKey, CUseOpening> UntakenOpenings(CUseOpenings const& all) {
  std::map<CUseUsageKey, CUseOpening> untaken;
  for (CUseOpening const& o : all) {
    if (!o.m_bTaken) {
      untaken[o.m_key] = o;
      continue;
    }
    auto it = untaken.find(o.m_key);
    if (it != untaken.end() && it->second.m_nStart == o.m_nStart &&
        it->second.m_nProcess == o.m_nProcess) {
      untaken.erase(it);
    }
  }
  return untaken;
}
