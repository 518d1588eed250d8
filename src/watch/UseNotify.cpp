/*
 * Sends datagrams to the service manager's socket, whose address and descriptor the constructor
 * settles once from the environment; Send only reads them.
 */
#include "UseNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "FileOps.h"

CUseNotify::CUseNotify() {
  char const* socket = std::getenv("NOTIFY_SOCKET");
  // Returning here leaves m_nFd at -1, which makes Send return false.
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@') ||
      std::strlen(socket) >= sizeof(sockaddr_un::sun_path)) {
    return;
  }
  m_strAddress = socket;
  if (m_strAddress[0] == '@') m_strAddress[0] = '\0';
  m_nFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  char const* usec = std::getenv("WATCHDOG_USEC");
  char const* pid = std::getenv("WATCHDOG_PID");
  // The variables may be inherited from another process, so a WATCHDOG_PID that is not ours leaves
  // the interval 0.
  if (usec != nullptr && (pid == nullptr || std::atoll(pid) == getpid())) {
    m_nWatchdogNs = std::atoll(usec) * 1000;
  }
}

CUseNotify::~CUseNotify() {
  if (m_nFd >= 0) closeFd(m_nFd);
}

bool CUseNotify::Send(std::string const& text) const {
  if (m_nFd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, m_strAddress.data(), m_strAddress.size());
  // Abstract names are not NUL-terminated: the length must be exact, or trailing zeros would
  // become part of the name.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_strAddress.size());
  ssize_t n = retryInterrupted([&] {
    return sendto(m_nFd, text.data(), text.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr const*>(&address), length);
  });
  return n == static_cast<ssize_t>(text.size());
}
