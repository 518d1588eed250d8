/*
 * Hands the command line to RunWatchMain and returns its exit status.
 */
#include "UseWatchMain.h"

int main(int argc, char** argv) { return RunWatchMain(argc, argv); }
