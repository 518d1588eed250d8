#ifndef RUNTALLY_USEWATCH_H
#define RUNTALLY_USEWATCH_H

// watch: runtally-watch, the resident watcher: the capture of metered execs
// and jar opens at the moment they happen (UseWatchCapture.h, with the marks
// that name the files, UseWatchMarks.h), the runs it meters (UseWatcher.h),
// the ledger of what other runs did meanwhile (UseWatchLedger.h), its
// flushes into the cache and its word to systemd (UseNotify.h). It may use
// the scanner and everything below it; its command line and main are cli's.

#include <string>

#include "String.h"
#include "UseResult.h"

// What one runtally-watch serves and how.
struct CUseWatchOptions {
  String m_strExploiter;
  String m_strCacheDir = String(L"/tmp/");
  String m_strCpuThreshold;  // the settings key, as runtally passes it on
  // The priority of the watcher's own work (snapshots, flushes), by name as
  // runtally.changepriority gives it; the thread that answers the kernel
  // keeps the priority the program started with.
  String m_strPriority = String(L"low");
  long long m_nEverySeconds = 300;   // a full snapshot this often; 0: never
  long long m_nFlushMs = 1000;       // runs that ended are written this often
  long long m_nRewriteSeconds = 30;  // usage.dat's changes at most this often
  // Ended runs waiting to be written, at most (about 400 bytes each); past
  // it, while the cache cannot be written, further ones are dropped.
  long long m_nMaxWaiting = 8192;
};

// Runs until SIGTERM or SIGINT (blocked by the caller, `signalFd` their
// signalfd). eUseOk after the last flush; a start that fails returns at
// once, with nothing written when the kernel's events cannot be had.
eUseResult RunWatcher(CUseWatchOptions const& options, int signalFd);

#endif
