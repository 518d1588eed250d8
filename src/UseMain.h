#ifndef RUNTALLY_USEMAIN_H
#define RUNTALLY_USEMAIN_H

// The program's run sequence; returns the exit status.
int RunMain(int argc, char** argv);
// Writes the usage text (standard output for eUseOk, else standard error);
// with exitProcess, ends the process with the code's exit status.
void usage(bool exitProcess, int code);

#endif
