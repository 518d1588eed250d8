#ifndef RUNTALLY_USENOTIFY_H
#define RUNTALLY_USENOTIFY_H

#include <string>

// systemd's notification socket, as a unit of Type=notify hands it over in
// $NOTIFY_SOCKET (a path, or '@' for the abstract namespace), written to
// directly: READY=1, STATUS=..., WATCHDOG=1. Without the variable every
// call does nothing. Send is safe from any thread and never blocks.
class CUseNotify {
 public:
  CUseNotify();
  ~CUseNotify();
  CUseNotify(CUseNotify const&) = delete;
  CUseNotify& operator=(CUseNotify const&) = delete;

  // One datagram of "KEY=value" lines; false when it could not be sent.
  bool Send(std::string const& text) const;
  // How often the service manager wants WATCHDOG=1 ($WATCHDOG_USEC, for
  // this process), in nanoseconds; 0 when it wants none.
  long long WatchdogNs() const { return m_nWatchdogNs; }

 private:
  int m_nFd = -1;
  std::string m_strAddress;  // sockaddr_un's sun_path, '\0' first when abstract
  long long m_nWatchdogNs = 0;
};

#endif
