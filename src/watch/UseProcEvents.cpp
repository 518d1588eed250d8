#include "UseProcEvents.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// What the connector sends, one event per datagram, in host byte order:
//   nlmsghdr  16 bytes (NLMSG_HDRLEN), nlmsg_type NLMSG_DONE
//   cn_msg    20 bytes: id.idx, id.val (CN_IDX_PROC, CN_VAL_PROC), seq, ack,
//             len (of what follows), flags
//   proc_event: what, cpu, timestamp_ns (u64), event_data (a union)
// proc_event starts at byte 36, so its u64 is not 8-aligned in the buffer:
// the fields are copied out, never read in place.
namespace {

constexpr unsigned kCnOffset = NLMSG_HDRLEN;
constexpr unsigned kEventOffset = kCnOffset + offsetof(cn_msg, data);
constexpr size_t kMinDatagram = kEventOffset + sizeof(proc_event);

constexpr int kAckTimeoutMs = 1000;
constexpr unsigned kBatch = 64;
// Today's datagram is 76 bytes; room for a kernel that grows proc_event.
constexpr size_t kDatagramRoom = 256;
// Bounds one Read under a storm that refills the queue as fast as it drains.
constexpr unsigned kMaxDatagramsPerRead = 16384;

// Copies the connector header and event out of one datagram; false when it
// is too short or not from the process connector.
bool Unpack(void const* data, size_t size, cn_msg& cn, proc_event& ev) {
  if (size < kMinDatagram) return false;
  auto bytes = static_cast<unsigned char const*>(data);
  nlmsghdr nl;
  std::memcpy(&nl, bytes, sizeof nl);
  if (nl.nlmsg_len < kMinDatagram || nl.nlmsg_len > size) return false;
  std::memcpy(&cn, bytes + kCnOffset, sizeof cn);
  std::memcpy(&ev, bytes + kEventOffset, sizeof ev);
  return cn.id.idx == CN_IDX_PROC && cn.id.val == CN_VAL_PROC && cn.len >= sizeof(proc_event);
}

// Asks the connector to start (PROC_CN_MCAST_LISTEN) or stop sending
// events. The kernel's acknowledgement carries `ack` + 1 back (it
// overwrites the sequence number with its own counter). 0 or errno.
int SendOp(int fd, unsigned int ack, unsigned int op) {
  unsigned char request[kEventOffset + sizeof op] = {};
  nlmsghdr nl{};
  nl.nlmsg_len = sizeof request;
  nl.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.ack = ack;
  cn.len = sizeof op;
  std::memcpy(request, &nl, sizeof nl);
  std::memcpy(request + kCnOffset, &cn, sizeof cn);
  std::memcpy(request + kEventOffset, &op, sizeof op);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return errno;
  }
  return 0;
}

long long NowNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One recvmmsg's worth of datagrams with their senders.
struct CBatch {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_nl from[kBatch];
  alignas(8) unsigned char data[kBatch][kDatagramRoom];

  void Reset() {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {data[i], sizeof data[i]};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// Only the kernel (port 0) speaks for the connector; a datagram another
// privileged socket sent straight to ours is no event.
bool FromKernel(sockaddr_nl const& from, socklen_t length) {
  return length >= sizeof from && from.nl_pid == 0;
}

}  // namespace

int AttachProcEventFilter(int fd) {
  constexpr unsigned kIdx = kCnOffset + offsetof(cn_msg, id.idx);
  constexpr unsigned kVal = kCnOffset + offsetof(cn_msg, id.val);
  constexpr unsigned kWhat = kEventOffset + offsetof(proc_event, what);
  constexpr unsigned kExitPid = kEventOffset + offsetof(proc_event, event_data.exit.process_pid);
  constexpr unsigned kExitTgid = kEventOffset + offsetof(proc_event, event_data.exit.process_tgid);
  // Absolute loads read big-endian words, so constants are compared in
  // network order; comparing pid with tgid needs no swap. A load past the
  // end of a short datagram drops it. Jump offsets count from the next
  // instruction: 12 passes, 13 drops.
  sock_filter code[] = {
      /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIdx),
      /*  1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 11),
      /*  2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kVal),
      /*  3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 9),
      /*  4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      /*  5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),
      // The acknowledgement of a subscription; rare once running.
      /*  6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 5, 0),
      /*  7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 5),
      /*  8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitPid),
      /*  9 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitTgid),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0) return errno;
  return 0;
}

bool DecodeProcEvent(void const* data, size_t size, CUseProcEvent& event) {
  cn_msg cn;
  proc_event ev;
  if (!Unpack(data, size, cn, ev)) return false;
  if (ev.what == proc_event::PROC_EVENT_EXEC) {
    event.m_eKind = CUseProcEvent::eExec;
    event.m_nPid = ev.event_data.exec.process_pid;
    event.m_nTgid = ev.event_data.exec.process_tgid;
    event.m_nExitStatus = 0;
  } else if (ev.what == proc_event::PROC_EVENT_EXIT &&
             ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
    event.m_eKind = CUseProcEvent::eExit;
    event.m_nPid = ev.event_data.exit.process_pid;
    event.m_nTgid = ev.event_data.exit.process_tgid;
    event.m_nExitStatus = ev.event_data.exit.exit_code;
  } else {
    return false;
  }
  event.m_nTimeNs = ev.timestamp_ns;
  return true;
}

CUseProcEvents::~CUseProcEvents() { Close(); }

int CUseProcEvents::Fail(char const* step, int error, char const* hint) {
  m_strError = std::string("process events connector: ") + step + ": " + std::strerror(error);
  if (hint != nullptr) m_strError += std::string(" (") + hint + ")";
  return error;
}

int CUseProcEvents::Open() {
  Close();
  m_strError.clear();
  m_fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (m_fd < 0) return Fail("socket", errno, "kernel without CONFIG_CONNECTOR?");
  // Attached before the bind, so no unwanted event is ever queued.
  int rc = AttachProcEventFilter(m_fd);
  if (rc != 0) Fail("socket filter", rc);
  if (rc == 0) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      rc = Fail("bind", errno, errno == EPERM ? "needs root" : nullptr);
    }
  }
  if (rc == 0) rc = Subscribe();
  // Only now, so a tiny buffer asked for by a test cannot drop the answer.
  if (rc == 0) rc = SetReceiveBuffer();
  if (rc != 0) {
    Close();
    return rc;
  }
  SampleClocks();
  return 0;
}

int CUseProcEvents::SetReceiveBuffer() {
  int size = m_nReceiveBuffer;
  // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN.
  if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
      setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
    return Fail("receive buffer", errno);
  }
  socklen_t length = sizeof m_nGranted;
  if (getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_nGranted, &length) < 0) m_nGranted = 0;
  return 0;
}

// Every listener receives every acknowledgement; ours carries our netlink
// port id, which is unique among sockets.
int CUseProcEvents::Subscribe() {
  sockaddr_nl self{};
  socklen_t selfLength = sizeof self;
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &selfLength) < 0) {
    return Fail("getsockname", errno);
  }
  m_nPortId = self.nl_pid;
  if (int rc = SendOp(m_fd, m_nPortId, PROC_CN_MCAST_LISTEN)) {
    return Fail("subscribe", rc, rc == EPERM ? "needs root" : nullptr);
  }
  return AwaitAck(m_nPortId + 1);
}

// The kernel answers within the sending call with a PROC_EVENT_NONE whose
// err is the result. No answer at all means nothing handles the request: a
// kernel without CONFIG_PROC_EVENTS, or a caller outside the initial user or
// pid namespace (ignored there). Events that arrive first are kept for the
// first Read.
int CUseProcEvents::AwaitAck(unsigned int ack) {
  long long deadline = NowNs(CLOCK_MONOTONIC) + kAckTimeoutMs * 1000000LL;
  for (;;) {
    alignas(8) unsigned char data[kDatagramRoom];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(m_fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n < 0 && errno == ENOBUFS) {
      ++m_nLost;
      m_bDraining = true;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail("subscribe", errno);
    }
    if (n < 0) {
      long long left = deadline - NowNs(CLOCK_MONOTONIC);
      if (left <= 0) {
        return Fail("subscribe", ETIMEDOUT,
                    "no answer: kernel without CONFIG_PROC_EVENTS, or not in the initial "
                    "namespaces");
      }
      pollfd p = {m_fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left / 1000000 + 1));
      continue;
    }
    if (!FromKernel(from, fromLength)) continue;
    cn_msg cn;
    proc_event ev;
    if (Unpack(data, static_cast<size_t>(n), cn, ev) && ev.what == proc_event::PROC_EVENT_NONE &&
        cn.ack == ack) {
      int err = static_cast<int>(ev.event_data.ack.err);
      if (err != 0) return Fail("subscribe", err, err == EPERM ? "needs root" : nullptr);
      m_bListening = true;
      return 0;
    }
    CUseProcEvent event;
    if (DecodeProcEvent(data, static_cast<size_t>(n), event)) m_pending.push_back(event);
  }
}

void CUseProcEvents::Close() {
  if (m_fd < 0) return;
  if (m_bListening) {
    // The kernel counts listeners and builds events while any is left; a
    // socket closed without this keeps that count up on older kernels.
    SendOp(m_fd, m_nPortId, PROC_CN_MCAST_IGNORE);
  }
  close(m_fd);
  m_fd = -1;
  m_bListening = false;
  m_bDraining = false;
  m_pending.clear();
}

int CUseProcEvents::Read(std::vector<CUseProcEvent>& events, bool& lost) {
  lost = m_bDraining;
  events.insert(events.end(), m_pending.begin(), m_pending.end());
  m_pending.clear();
  if (m_fd < 0) return Fail("read", EBADF);
  CBatch batch;
  unsigned total = 0;
  while (total < kMaxDatagramsPerRead) {
    batch.Reset();
    int n = recvmmsg(m_fd, batch.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_bDraining = false;
        break;
      }
      if (errno != ENOBUFS) return Fail("read", errno);
      // The kernel reports an overrun once until the queue has been empty:
      // drain to EAGAIN so the next one is reported too.
      ++m_nLost;
      m_bDraining = lost = true;
      continue;
    }
    total += static_cast<unsigned>(n);
    for (int i = 0; i < n; ++i) {
      CUseProcEvent event;
      if (FromKernel(batch.from[i], batch.msgs[i].msg_hdr.msg_namelen) &&
          DecodeProcEvent(batch.data[i], batch.msgs[i].msg_len, event)) {
        events.push_back(event);
      }
    }
    // A short batch emptied the queue; a drain still waits for EAGAIN.
    if (static_cast<unsigned>(n) < kBatch && !m_bDraining) break;
  }
  SampleClocks();
  return 0;
}

void CUseProcEvents::SampleClocks() {
  long long mono = NowNs(CLOCK_MONOTONIC);
  m_nWallOffsetNs = NowNs(CLOCK_REALTIME) - mono;
}

long long CUseProcEvents::WallSeconds(unsigned long long timeNs) const {
  long long wall = static_cast<long long>(timeNs) + m_nWallOffsetNs;
  long long seconds = wall / 1000000000LL;
  return wall % 1000000000LL < 0 ? seconds - 1 : seconds;
}
