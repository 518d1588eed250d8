/*
 * Takes one runtally command from process setup to its exit status. RunMain calls StartProgram
 * first, because the later VexCfg::getKey calls need the settings it initializes. readArguments
 * then fills a CUseScanner, which is checked as a whole, given its settings and run through
 * Process. The eUseResult that comes back becomes the exit status and, on failure, a line on
 * standard error. Help, the code listing and refused arguments leave through std::exit during
 * parsing, so no scan has started by then.
 */
#include "UseMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "File.h"
#include "Process.h"
#include "String.h"
#include "UseLogger.h"
#include "UseResult.h"
#include "UseScanner.h"
#include "VexCfg.h"
#include "ZoLogWrapper.h"

// A closed standard descriptor would go to the next file opened (the trace
// file, a cache file) and the report into that file. A closed one is held on
// /dev/null instead, standard output read-only, so writing the report fails.
void holdStandardDescriptors() {
  // Going upwards matters: open returns the lowest free number, so with 0 held first, a closed 1
  // is filled by the open itself and dup2 has nothing to do.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

void StartProgram(char const* invocationName) {
  std::setlocale(LC_ALL, "");
  // A reader that goes away must make a write fail, not kill the run half way.
  std::signal(SIGPIPE, SIG_IGN);
  holdStandardDescriptors();
  VexCfg::initialize(invocationName);
  // The trace configuration lies in config_dir, so the settings have to be initialized before
  // tracing can be.
  String traceConfig = VexCfg::getKey(String("config_dir"));
  traceConfig.concat(File::pathSeparator);
  traceConfig.concat(L"VexTrace.properties");
  ZoLogWrapper::initialize(traceConfig);
}

void listCodes() {
  std::fputs("\n", stdout);
  // The number printed is the enumerator, not the exit status: code 6 is eUseCacheDirDontExist,
  // which exits with 51.
  for (int v = 0; v < GetResultCodeCount(); ++v)
    std::printf("Code %d - %s\n", v, GetResultTextCode(v));
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::exit(GetResultIntCode(eUseOk));
}

void writeFailureLine(char const* program, char const* mode, int result) {
  int exitCode = GetResultIntCode(result);
  std::string line = std::string(program) + ": " + mode + " failed: " + GetResultTextCode(result) +
                     " (exit " + std::to_string(exitCode) + ")";
  // Whatever was traced last at MID becomes the reason, so a MID message written between the
  // failure and this call would replace it.
  std::string const& why = getZoLogUse()->lastMidMessage();
  if (!why.empty()) line += ": " + why;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

namespace {

char const* const kUsage[] = {
    "\n",
    "Usage:\n",
    "\n",
    "  runtally setup    -id <expoliter_id> -i <input>\n",
    "  runtally snapshot -id <expoliter_id>\n",
    "  runtally report   -id <expoliter_id> [-o <output>] [-zip]\n",
    "  runtally clean    -id <expoliter_id>\n",
    "\nwhere:\n",
    "    -id <expoliter_id>   [required] specifies the id of expoilter\n",
    "\n",
    "    -o <output>          specifies the name of the output file\n",
    "\n",
    "    -i <input>           specifies the name of the configuration file;\n",
    "                         it must comply with the vexcli.xsd schema definition\n",
    "\n",
    "    -zip                 compress output file\n",
    "\n",
    "\n",
};

char const* modeName(eUseMode mode) {
  switch (mode) {
    case eUseModeSetup:
      return "setup";
    case eUseModeSnapshot:
      return "snapshot";
    case eUseModeReport:
      return "report";
    case eUseModeClean:
      return "clean";
    default:
      return "run";
  }
}

// Reads the arguments into the scanner; the help, listing and usage exits
// end the process here.
void readArguments(int argc, char** argv, CUseScanner& scanner, CUseLogger& log) {
  static struct {
    wchar_t const* word;
    eUseMode mode;
  } const kModes[] = {
      {L"clean", eUseModeClean},
      {L"setup", eUseModeSetup},
      {L"snapshot", eUseModeSnapshot},
      {L"report", eUseModeReport},
  };
  for (int i = 1; i < argc; ++i) {
    log.traceMAX(__LINE__, "param%d = %s", i, argv[i]);
    String arg(argv[i]);
    wchar_t first = arg.charAt(0);
    // One leading mark is dropped, so setup, -setup and /setup are the same word; --setup keeps a
    // dash and matches no mode.
    if (first == L'-' || first == L'/' || first == L'\\') arg.deleteCharAt(0);

    // With true as its first argument usage does not return, so the checks below never see a help
    // word.
    if (arg.compareTo(L"h") == 0 || arg.compareTo(L"?") == 0) usage(true, eUseOk);
    if (arg.compareTo(L"??") == 0) listCodes();
    if (arg.compareTo(L"zip") == 0) {
      scanner.m_bZip = true;
      continue;
    }
    bool isMode = false;
    for (auto const& m : kModes) {
      if (arg.compareTo(m.word) != 0) continue;
      isMode = true;
      if (!scanner.SetMode(m.mode)) usage(true, eUseErrMultipleMode);
      break;
    }
    if (isMode) continue;
    bool isId = arg.compareTo(L"id") == 0;
    if (isId || arg.compareTo(L"i") == 0 || arg.compareTo(L"o") == 0) {
      if (i + 1 >= argc) usage(true, eUseErrWrongParams);
      // The value is taken as it stands, and ++i keeps the loop from reading it as an option: -o
      // -zip gives SetFilePath the text -zip.
      String value(argv[++i]);
      bool accepted = isId ? scanner.SetExploiter(value) : scanner.SetFilePath(value);
      if (!accepted) usage(true, eUseErrWrongParams);
    }
  }
}

}  // namespace

void usage(bool exitProcess, int code) {
  FILE* out = code == eUseOk ? stdout : stderr;
  for (char const* line : kUsage) std::fputs(line, out);
  std::fflush(out);
  // std::exit does not unwind the stack, so a CUseLogger or CUseScanner still open in RunMain is
  // not destroyed. Both eUseErrMultipleMode and eUseErrWrongParams end with status 1.
  if (exitProcess) std::exit(GetResultIntCode(code));
}

int RunMain(int argc, char** argv) {
  StartProgram(argc > 0 ? argv[0] : "runtally");

  int exitCode;
  {
    CUseLogger log(__LINE__, __FILE__, "main()");
    CUseScanner scanner;
    scanner.SetCpuThreshold(VexCfg::getKey(String("runtally.cputhreshold")));
    readArguments(argc, argv, scanner, log);
    // Checked only after the last argument, so mode, id and file may come in any order.
    if (!scanner.ParamsOk()) usage(true, eUseErrWrongParams);

    String priority = VexCfg::getKey(String("runtally.changepriority"));
    Process::setCurrentProcessPriorityByName(priority);
    scanner.m_strCacheDir =
        VexCfg::getKey(String("runtally.cache_dir"), scanner.m_strCacheDir.wstr());
    log.traceMAX(__LINE__, "start process");
    eUseResult result = scanner.Process();
    VexCfg::cleanup();
    exitCode = GetResultIntCode(result);

    // Stays inside the block because the scanner's mode names the failed run.
    if (result != eUseOk) writeFailureLine("runtally", modeName(scanner.m_eMode), result);
  }
  return exitCode;
}
