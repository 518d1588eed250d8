#ifndef RUNTALLY_USEMAIN_H
#define RUNTALLY_USEMAIN_H

// cli: the two programs' run sequences and command lines: runtally's
// (UseMain.cpp, main.cpp) and runtally-watch's (UseWatchMain.cpp,
// watch_main.cpp). It may use watch, the scanner, common and the platform
// layer; nothing uses it.

// The program's run sequence; returns the exit status.
int RunMain(int argc, char** argv);
// Writes the usage text (standard output for eUseOk, else standard error);
// with exitProcess, ends the process with the code's exit status.
void usage(bool exitProcess, int code);

// Shared with runtally-watch's main: the locale, SIGPIPE ignored, closed
// standard descriptors held on /dev/null, the settings and the tracing.
void StartProgram(char const* invocationName);
void holdStandardDescriptors();
// Prints the result codes ("??") and exits 0.
[[noreturn]] void listCodes();
// "<program>: <mode> failed: <code name> (exit <n>)", and ": " with the
// run's last MID message when there is one, on standard error.
void writeFailureLine(char const* program, char const* mode, int result);

#endif
