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

#include "String.h"
#include "UseLogger.h"
#include "UseMain.h"
#include "UseResult.h"
#include "UseScanner.h"
#include "UseWatch.h"
#include "VexCfg.h"
#include "ZoLogWrapper.h"

namespace {

char const* const kWatchUsage[] = {
    "\n",
    "Usage:\n",
    "\n",
    "  runtally-watch -id <expoliter_id> [-every <seconds>] [-flush <milliseconds>]\n",
    "                 [-rewrite <seconds>]\n",
    "\nwhere:\n",
    "    -id <expoliter_id>   [required] specifies the id of expoilter\n",
    "\n",
    "    -every <seconds>     runs a full snapshot every <seconds>;\n",
    "                         0 runs none but at start (default 300)\n",
    "\n",
    "    -flush <milliseconds>\n",
    "                         writes the runs that ended to the cache every\n",
    "                         <milliseconds> (default 1000)\n",
    "\n",
    "    -rewrite <seconds>   writes the records of running processes at most\n",
    "                         every <seconds> (default 30)\n",
    "\n",
    "\n",
};

// The largest values taken: a month of seconds, an hour of milliseconds.
constexpr long long kMaxEvery = 31LL * 24 * 3600;
constexpr long long kMaxFlush = 3600LL * 1000;
constexpr long long kMaxRewrite = 3600LL;

// A test's way to reach the bound of what waits to be written: a count.
char const kMaxWaitingVariable[] = "RUNTALLY_WATCH_MAX_WAITING";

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
  struct Number {
    wchar_t const* name;
    long long low, high;
    long long* value;
    bool seen;
  } numbers[] = {
      {L"every", 0, kMaxEvery, &options.m_nEverySeconds, false},
      {L"flush", 1, kMaxFlush, &options.m_nFlushMs, false},
      {L"rewrite", 1, kMaxRewrite, &options.m_nRewriteSeconds, false},
  };
  for (int i = 1; i < argc; ++i) {
    log.traceMAX(__LINE__, "param%d = %s", i, argv[i]);
    String arg(argv[i]);
    wchar_t first = arg.charAt(0);
    if (first == L'-' || first == L'/' || first == L'\\') arg.deleteCharAt(0);

    if (arg.compareTo(L"h") == 0 || arg.compareTo(L"?") == 0) watchUsage(eUseOk);
    if (arg.compareTo(L"??") == 0) listCodes();
    Number* number = nullptr;
    for (Number& n : numbers) {
      if (arg.compareTo(n.name) == 0) number = &n;
    }
    bool isId = arg.compareTo(L"id") == 0;
    if (!isId && number == nullptr) continue;
    if (i + 1 >= argc) watchUsage(eUseErrWrongParams);
    char const* value = argv[++i];
    if (isId) {
      if (options.m_strExploiter.length() > 0) watchUsage(eUseErrWrongParams);
      options.m_strExploiter = String(value);
    } else if (number->seen || !ParseNumber(value, number->low, number->high, *number->value)) {
      watchUsage(eUseErrWrongParams);
    } else {
      number->seen = true;
    }
  }
}

void MaxWaitingFromEnvironment(CUseWatchOptions& options, CUseLogger& log) {
  char const* text = std::getenv(kMaxWaitingVariable);
  if (text != nullptr && !ParseNumber(text, 1, 1 << 20, options.m_nMaxWaiting)) {
    log.traceMID(__LINE__, "%s='%s' ignored", kMaxWaitingVariable, text);
  }
}

// The id names one directory, as for runtally (ParamsOk).
bool ParamsOk(CUseWatchOptions const& options) {
  CUseScanner check;
  check.m_eMode = eUseModeSnapshot;
  check.m_strExploiter = options.m_strExploiter;
  return check.ParamsOk();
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
    MaxWaitingFromEnvironment(options, log);
    // Applied by the watcher to its own work, not to the thread that
    // answers the kernel.
    options.m_strPriority =
        VexCfg::getKey(String("runtally.changepriority"), options.m_strPriority.wstr());
    options.m_strCacheDir =
        VexCfg::getKey(String("runtally.cache_dir"), options.m_strCacheDir.wstr());
    eUseResult result = eUseErrInternal;
    if (signals < 0) {
      log.traceMID(__LINE__, "signalfd failed errno=%d", errno);
    } else {
      result = RunWatcher(options, signals);
    }
    VexCfg::cleanup();
    exitCode = GetResultIntCode(result);
    if (result != eUseOk) writeFailureLine("runtally-watch", "watch", result);
  }
  return exitCode;
}
