#ifndef RUNTALLY_USEWATCHMAIN_H
#define RUNTALLY_USEWATCHMAIN_H

// runtally-watch's run sequence; returns the exit status.
int RunWatchMain(int argc, char** argv);

#endif
