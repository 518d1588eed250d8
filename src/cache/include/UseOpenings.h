#ifndef RUNTALLY_USEOPENINGS_H
#define RUNTALLY_USEOPENINGS_H

#include <map>
#include <vector>

#include "UseResult.h"
#include "UseUsage.h"

// usagestart.dat: the runs runtally-watch saw begin and has not written yet,
// so that a snapshot that meets such a process first opens its record at the
// exec, not at its own time. The watcher appends each run's opening as soon
// as it hears of it, without the cache directory's lock (one write per
// batch, O_APPEND), and rewrites the file under the lock at each of its
// flushes, keeping the runs still unwritten. A snapshot (under the lock)
// reads it before it opens records, and notes each opening it took, so that
// none is taken twice. The file is advisory: lost or damaged, records open at
// the snapshot's time, as without a watcher. Never synced.
//
// Entries up to the end of the file (big-endian, strings as in
// UseSerializer.h, the key record as in UseUsage.h):
//   1  entry version, always 1
//   1  kind: 1 a run began (the watcher), 2 a snapshot took its opening
//   *  key record
//   8  the exec's time, seconds since 1970
//   8  the process: its start in clock ticks since boot (/proc/PID/stat's
//      starttime) plus 1, so a pid given out again is not taken for it
// Readers take whole entries; a part entry at the end (an append under way)
// or damage ends what they read.
struct CUseOpening {
  CUseUsageKey m_key;
  unsigned long long m_nStart = 0;
  unsigned long long m_nProcess = 0;
  bool m_bTaken = false;
};
using CUseOpenings = std::vector<CUseOpening>;

// Appends `openings` in one write; false (errno) when it could not.
bool AppendOpenings(int dirFd, CUseOpenings const& openings);
// The file's whole entries; none when it is missing. eUseErrOutputFileReading
// when it cannot be read.
eUseResult ReadOpenings(int dirFd, CUseOpenings& out);
// The file holds `openings` and nothing else from now on; false (errno).
bool RewriteOpenings(int dirFd, CUseOpenings const& openings);
// The openings no snapshot took, by key (the latest of a key wins).
std::map<CUseUsageKey, CUseOpening> UntakenOpenings(CUseOpenings const& all);

#endif
