/* The calls the notifying runtally-watch makes, for scripts/units-check to run in the watcher's
 * unit in place of the program: it shows that the unit's sandbox lets each of them through and
 * that its watchdog frees the execs a stopped watcher holds. It records nothing.
 *
 *   units-probe EXE DIR PID
 *
 * EXE is a program to mark for exec permission events, DIR a directory to watch with inotify,
 * PID another user's process (a JVM) whose exe, maps and fd links are read. Each step prints
 * "probe ok STEP" or "probe failed STEP: reason"; then it sends READY=1 and answers every exec
 * of EXE with "probe allowed PID", pinging the watchdog every two seconds until SIGTERM. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int failures;

static void step(char const* name, int ok) {
  if (ok) {
    errno = 0;
    printf("probe ok %s\n", name);
  } else {
    printf("probe failed %s: %s\n", name, strerror(errno));
    failures++;
  }
  fflush(stdout);
}

/* sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET ('@' is the abstract namespace). */
static int notify(char const* text) {
  char const* path = getenv("NOTIFY_SOCKET");
  if (path == NULL || strlen(path) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return -1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, path);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct iovec iov = {.iov_base = (void*)text, .iov_len = strlen(text)};
  struct msghdr msg = {.msg_name = &addr,
                       .msg_namelen = offsetof(struct sockaddr_un, sun_path) + strlen(path),
                       .msg_iov = &iov,
                       .msg_iovlen = 1};
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  close(fd);
  return n < 0 ? -1 : 0;
}

static void* lowered(void* arg) {
  int* ok = arg;
  *ok = setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 15) == 0;
  return NULL;
}

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: units-probe EXE DIR PID\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  char const* exe = argv[1];
  char const* dir = argv[2];
  char const* pid = argv[3];

  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  step("fanotify_init", fan >= 0);
  step("fanotify_mark", fan >= 0 && fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM,
                                                  AT_FDCWD, exe) == 0);
  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  step("inotify", ino >= 0 && inotify_add_watch(ino, dir, IN_MOVED_TO | IN_CREATE) >= 0);

  int pidfd = (int)syscall(SYS_pidfd_open, atoi(pid), 0);
  struct pollfd one = {.fd = pidfd, .events = POLLIN};
  step("pidfd_open and poll", pidfd >= 0 && poll(&one, 1, 0) == 0);

  char path[256], target[4096];
  snprintf(path, sizeof path, "/proc/%s/exe", pid);
  step("another user's exe link", readlink(path, target, sizeof target) > 0);
  snprintf(path, sizeof path, "/proc/%s/maps", pid);
  int maps = open(path, O_RDONLY | O_CLOEXEC);
  step("another user's maps", maps >= 0 && read(maps, target, sizeof target) > 0);
  if (maps >= 0) close(maps);
  snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR* fds = opendir(path);
  int links = 0;
  struct dirent* e;
  while (fds != NULL && (e = readdir(fds)) != NULL) {
    char link[600];
    snprintf(link, sizeof link, "%s/%s", path, e->d_name);
    if (e->d_name[0] != '.' && readlink(link, target, sizeof target) > 0) links++;
  }
  if (fds != NULL) closedir(fds);
  step("another user's fd links", links > 0);

  /* The unit's LimitNOFILE=, or as close as the host allows: units-check compares. */
  struct rlimit lim;
  int raised = getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
               (lim.rlim_cur = lim.rlim_max, setrlimit(RLIMIT_NOFILE, &lim) == 0);
  char name[64];
  snprintf(name, sizeof name, "RLIMIT_NOFILE %llu", (unsigned long long)lim.rlim_cur);
  step(name, raised);
  pthread_t thread;
  int niced = 0;
  step("a thread at nice 15", pthread_create(&thread, NULL, lowered, &niced) == 0 &&
                                  pthread_join(thread, NULL) == 0 && niced);

  signal(SIGTERM, on_term);
  step("READY=1", notify("READY=1\nSTATUS=probe answering execs") == 0);
  time_t last = 0;
  while (!stop && fan >= 0) {
    if (time(NULL) - last >= 2) {
      notify("WATCHDOG=1");
      last = time(NULL);
    }
    struct pollfd p = {.fd = fan, .events = POLLIN};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[4096] __attribute__((aligned(8)));
    ssize_t n = read(fan, buf, sizeof buf);
    for (struct fanotify_event_metadata* m = (void*)buf; n > 0 && FAN_EVENT_OK(m, n);
         m = FAN_EVENT_NEXT(m, n)) {
      struct fanotify_response r = {.fd = m->fd, .response = FAN_ALLOW};
      if (write(fan, &r, sizeof r) != sizeof r) step("answer", 0);
      printf("probe allowed %d\n", (int)m->pid);
      close(m->fd);
    }
  }
  return failures > 0;
}
