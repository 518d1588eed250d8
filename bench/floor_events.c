/* The least a process events listener can do, to measure runtally-watch
 * against:
 *   runtally_floor_events [-t SECONDS]
 * Subscribes to the process events connector with no socket filter, reads
 * one datagram per recv (blocking), and for each exec reads the process's
 * /proc/PID/exe link; nothing else. Ends on SIGINT or SIGTERM, or after
 * SECONDS, and prints
 *   "execs N misses N exits N datagrams N lost N user_us N sys_us N maxrss_kib N"
 * where a miss is an exec whose link was already gone. Needs root. */
#include <errno.h>
#include <limits.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

/* Without SA_RESTART, so a blocking recv returns at once. */
static void catch_signal(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(sig, &sa, NULL);
}

/* PROC_CN_MCAST_LISTEN or PROC_CN_MCAST_IGNORE. */
static int subscribe(int fd, unsigned op) {
  unsigned char req[NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(unsigned)];
  struct nlmsghdr nl;
  struct cn_msg cn;
  struct sockaddr_nl kernel;
  memset(req, 0, sizeof req);
  memset(&nl, 0, sizeof nl);
  memset(&cn, 0, sizeof cn);
  nl.nlmsg_len = sizeof req;
  nl.nlmsg_type = NLMSG_DONE;
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.len = sizeof op;
  memcpy(req, &nl, sizeof nl);
  memcpy(req + NLMSG_HDRLEN, &cn, sizeof cn);
  memcpy(req + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, req, sizeof req, 0, (struct sockaddr*)&kernel, sizeof kernel) < 0 ? -1 : 0;
}

static long long us(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
  int seconds = 0;
  int size = 8 << 20;
  struct sockaddr_nl addr;
  unsigned long long execs = 0, misses = 0, exits = 0, datagrams = 0, lost = 0;
  struct rusage ru;
  int fd;
  if (argc == 3 && strcmp(argv[1], "-t") == 0) {
    seconds = atoi(argv[2]);
  } else if (argc != 1) {
    fprintf(stderr, "usage: runtally_floor_events [-t SECONDS]\n");
    return 2;
  }
  fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  memset(&addr, 0, sizeof addr);
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0 ||
      subscribe(fd, PROC_CN_MCAST_LISTEN) < 0) {
    perror("runtally_floor_events");
    return 1;
  }
  catch_signal(SIGINT);
  catch_signal(SIGTERM);
  catch_signal(SIGALRM);
  if (seconds > 0) alarm((unsigned)seconds);
  while (!stop) {
    /* Room for a proc_event that a newer kernel may have grown. */
    unsigned char buf[256] __attribute__((aligned(8)));
    struct proc_event ev;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == ENOBUFS) ++lost;
      continue;
    }
    ++datagrams;
    if ((size_t)n < NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof ev) continue;
    memcpy(&ev, buf + NLMSG_HDRLEN + sizeof(struct cn_msg), sizeof ev);
    if (ev.what == PROC_EVENT_EXEC) {
      char path[64], target[PATH_MAX];
      snprintf(path, sizeof path, "/proc/%d/exe", ev.event_data.exec.process_tgid);
      ++execs;
      if (readlink(path, target, sizeof target) < 0) ++misses;
    } else if (ev.what == PROC_EVENT_EXIT &&
               ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
      ++exits;
    }
  }
  subscribe(fd, PROC_CN_MCAST_IGNORE);
  getrusage(RUSAGE_SELF, &ru);
  printf(
      "execs %llu misses %llu exits %llu datagrams %llu lost %llu user_us %lld sys_us %lld "
      "maxrss_kib %ld\n",
      execs, misses, exits, datagrams, lost, us(ru.ru_utime), us(ru.ru_stime), ru.ru_maxrss);
  return 0;
}
