#ifndef RUNTALLY_USEPROCEVENTS_H
#define RUNTALLY_USEPROCEVENTS_H

#include <stddef.h>

#include <string>
#include <vector>

// One event of the kernel's process events connector, as the socket filter
// lets it through: an exec, or the exit of a thread group's leader.
struct CUseProcEvent {
  enum eKind { eExec, eExit };

  eKind m_eKind = eExec;
  int m_nPid = 0;   // the kernel task (thread id); equals m_nTgid here
  int m_nTgid = 0;  // the process as user space knows it
  // When it happened, in CLOCK_MONOTONIC nanoseconds (the kernel stamps
  // events with ktime_get_ns); CUseProcEvents::WallSeconds converts.
  unsigned long long m_nTimeNs = 0;
  // Exit only: the wait(2) status word (WIFEXITED, WTERMSIG... apply).
  unsigned int m_nExitStatus = 0;
};

// A listener on the process events connector (netlink NETLINK_CONNECTOR,
// group CN_IDX_PROC). A socket filter drops in the kernel everything but
// execs and process exits, so forks, id changes and thread exits cost no
// wake-up. Needs CAP_NET_ADMIN in the initial namespaces (root). Not
// thread-safe; one instance per listener.
class CUseProcEvents {
 public:
  // Kernel memory for queued events: the kernel doubles it and charges
  // about 830 bytes per event, so about 20000 events wait for a listener
  // that is busy (a flush, a snapshot) during an exec storm.
  static constexpr int kDefaultReceiveBuffer = 8 << 20;

  explicit CUseProcEvents(int receiveBuffer = kDefaultReceiveBuffer)
      : m_nReceiveBuffer(receiveBuffer) {}
  ~CUseProcEvents();
  CUseProcEvents(CUseProcEvents const&) = delete;
  CUseProcEvents& operator=(CUseProcEvents const&) = delete;

  // Creates the socket, attaches the filter, subscribes and waits for the
  // kernel's acknowledgement. 0, or the errno of the failing step, with
  // Error() saying which step and why in one line. Events are queued from
  // the moment of the subscription; those that came before the answer are
  // held for the first Read, so call Read once before waiting in poll. A
  // failed Open leaves nothing open.
  int Open();
  void Close();

  // The socket for poll(2): readable (POLLIN, or POLLERR after an overrun)
  // when Read has something to do. -1 when not open.
  int Fd() const { return m_fd; }
  // The receive buffer the kernel granted (it doubles the asked size and
  // clamps it to its minimum).
  int ReceiveBuffer() const { return m_nGranted; }

  // Appends the queued events in arrival order, without waiting. 0, or the
  // errno of a failed read (Error() says it). `lost` is set when the kernel
  // dropped events (the queue overran: ENOBUFS): the socket is then drained
  // until empty, so the kernel reports the next overrun again, and the
  // events around the gap are still appended; the caller must assume any
  // exec or exit may be missing and resynchronise. A drain cut short by the
  // per-call limit goes on in the next call, which sets `lost` again.
  int Read(std::vector<CUseProcEvent>& events, bool& lost);

  // Seconds since the epoch (rounded down) of an event's m_nTimeNs, through
  // the offset between CLOCK_REALTIME and CLOCK_MONOTONIC sampled at the
  // last Open or Read, so a clock step is followed from the next read on.
  long long WallSeconds(unsigned long long timeNs) const;

  std::string const& Error() const { return m_strError; }
  // Overruns seen since Open.
  unsigned long long LostCount() const { return m_nLost; }

 private:
  int Fail(char const* step, int error, char const* hint = nullptr);
  int Subscribe();
  int AwaitAck(unsigned int ack);
  int SetReceiveBuffer();
  void SampleClocks();

  int m_nReceiveBuffer;
  int m_nGranted = 0;
  int m_fd = -1;
  bool m_bListening = false;
  bool m_bDraining = false;  // an overrun's drain has not reached EAGAIN yet
  unsigned int m_nPortId = 0;
  long long m_nWallOffsetNs = 0;
  unsigned long long m_nLost = 0;
  std::vector<CUseProcEvent> m_pending;  // read while Open awaited its ack
  std::string m_strError;
};

// Attaches the classic BPF program that passes an exec, the exit of a task
// whose pid equals its tgid, and the connector's acknowledgement; every
// other datagram is dropped before it is queued. 0 or errno. Works on any
// datagram socket whose payload starts with the netlink header, so a test
// can feed it crafted datagrams.
int AttachProcEventFilter(int fd);

// Decodes one connector datagram (nlmsghdr, cn_msg, proc_event). True for
// an exec or a process exit, false for anything else or a short datagram.
bool DecodeProcEvent(void const* data, size_t size, CUseProcEvent& event);

#endif
