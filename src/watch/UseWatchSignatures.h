#ifndef RUNTALLY_USEWATCHSIGNATURES_H
#define RUNTALLY_USEWATCHSIGNATURES_H

#include <list>
#include <string>
#include <vector>

#include "UseSignature.h"

// What the capture is to hear for these signatures: every executable and
// jar signature's name for its execs (either kind matches either kind of
// entry), and with jars listed, jars' names for their opens.
struct CUseWatchNames {
  std::vector<std::string> m_execs;
  std::vector<std::string> m_jars;
};
CUseWatchNames WatchNames(std::list<CUseSignature> const& signatures, bool jars);

// Why a signature's name can meter nothing, or meters only what runs it by
// itself, as one line per name: a directory, a FIFO, a device or a socket
// (nothing runs it),
// an ELF interpreter (every dynamic program maps it, but a run is only one
// that runs it by itself). A name reached through a symbolic link at any
// part of it meters nothing either: the kernel names the resolved path. A name that does not exist
// here says nothing: it may exist in a container, or later.
std::vector<std::string> SignatureWarnings(std::list<CUseSignature> const& signatures);

#endif
