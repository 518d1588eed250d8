// runtally-watch's run sequence: the same settings file, cache base and
// tracing as runtally, its own command line.
#include "UseWatchMain.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Process.h"
#include "String.h"
#include "UseLogger.h"
#include "UseMain.h"
#include "UseResult.h"
#include "UseWatch.h"
#include "VexCfg.h"
#include "ZoLogWrapper.h"

namespace {

char const* const kWatchUsage[] = {
    "\n",
    "Usage:\n",
    "\n",
    "  runtally-watch -id <expoliter_id> [-every <seconds>] [-flush <milliseconds>]\n",
    "\nwhere:\n",
    "    -id <expoliter_id>   [required] specifies the id of expoilter\n",
    "\n",
    "    -every <seconds>     runs a full snapshot every <seconds>;\n",
    "                         0 runs none but at start (default 300)\n",
    "\n",
    "    -flush <milliseconds>\n",
    "                         writes the changes to the cache every\n",
    "                         <milliseconds> (default 1000)\n",
    "\n",
    "\n",
};

// The largest values taken: a month of seconds, an hour of milliseconds.
constexpr long long kMaxEvery = 31LL * 24 * 3600;
constexpr long long kMaxFlush = 3600LL * 1000;

// A test's way to make the receive queue overrun: a size in bytes.
char const kReceiveBufferVariable[] = "RUNTALLY_WATCH_RECEIVE_BUFFER";

[[noreturn]] void watchUsage(int code) {
  FILE* out = code == eUseOk ? stdout : stderr;
  for (char const* line : kWatchUsage) std::fputs(line, out);
  std::fflush(out);
  std::exit(GetResultIntCode(code));
}

// A whole decimal number from `low` to `high`, or false.
bool ParseNumber(char const* text, long long low, long long high, long long& value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Reads the arguments as runtally reads its own; the help, listing and
// usage exits end the process here.
void readArguments(int argc, char** argv, CUseWatchOptions& options, CUseLogger& log) {
  bool every = false, flush = false;
  for (int i = 1; i < argc; ++i) {
    log.traceMAX(__LINE__, "param%d = %s", i, argv[i]);
    String arg(argv[i]);
    wchar_t first = arg.charAt(0);
    if (first == L'-' || first == L'/' || first == L'\\') arg.deleteCharAt(0);

    if (arg.compareTo(L"h") == 0 || arg.compareTo(L"?") == 0) watchUsage(eUseOk);
    if (arg.compareTo(L"??") == 0) listCodes();
    bool isId = arg.compareTo(L"id") == 0;
    bool isEvery = arg.compareTo(L"every") == 0;
    bool isFlush = arg.compareTo(L"flush") == 0;
    if (!isId && !isEvery && !isFlush) continue;
    if (i + 1 >= argc) watchUsage(eUseErrWrongParams);
    char const* value = argv[++i];
    if (isId) {
      if (options.m_strExploiter.length() > 0) watchUsage(eUseErrWrongParams);
      options.m_strExploiter = String(value);
    } else if (isEvery) {
      if (every || !ParseNumber(value, 0, kMaxEvery, options.m_nEverySeconds)) {
        watchUsage(eUseErrWrongParams);
      }
      every = true;
    } else {
      if (flush || !ParseNumber(value, 1, kMaxFlush, options.m_nFlushMs)) {
        watchUsage(eUseErrWrongParams);
      }
      flush = true;
    }
  }
}

// The id names one directory, as for runtally (ParamsOk).
bool ParamsOk(CUseWatchOptions const& options) {
  CUseScanner check;
  check.m_eMode = eUseModeSnapshot;
  check.m_strExploiter = options.m_strExploiter;
  return check.ParamsOk();
}

void ReceiveBufferFromEnvironment(CUseWatchOptions& options, CUseLogger& log) {
  char const* text = std::getenv(kReceiveBufferVariable);
  long long size = 0;
  if (text == nullptr) return;
  if (!ParseNumber(text, 1, 1LL << 30, size)) {
    log.traceMID(__LINE__, "%s='%s' ignored", kReceiveBufferVariable, text);
    return;
  }
  options.m_nReceiveBuffer = static_cast<int>(size);
}

}  // namespace

int RunWatchMain(int argc, char** argv) {
  StartProgram(argc > 0 ? argv[0] : "runtally-watch");
  // Taken from a descriptor the loop waits on, never in a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

  int exitCode;
  {
    CUseLogger log(__LINE__, __FILE__, "main()");
    CUseWatchOptions options;
    options.m_strCpuThreshold = VexCfg::getKey(String("runtally.cputhreshold"));
    readArguments(argc, argv, options, log);
    if (!ParamsOk(options)) watchUsage(eUseErrWrongParams);
    ReceiveBufferFromEnvironment(options, log);

    Process::setCurrentProcessPriorityByName(VexCfg::getKey(String("runtally.changepriority")));
    options.m_strCacheDir =
        VexCfg::getKey(String("runtally.cache_dir"), options.m_strCacheDir.wstr());
    eUseResult result = eUseErrInternal;
    if (signals < 0) {
      log.traceMID(__LINE__, "signalfd failed errno=%d", errno);
    } else {
      CUseWatcher watcher(options);
      result = watcher.Run(signals);
    }
    VexCfg::cleanup();
    exitCode = GetResultIntCode(result);
    if (result != eUseOk) writeFailureLine("runtally-watch", "watch", result);
  }
  return exitCode;
}
