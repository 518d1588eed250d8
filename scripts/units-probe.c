/* The calls runtally-watch makes, for scripts/units-check to run in the watcher's unit in place
 * of the program, and once outside any sandbox to compare: it shows that the unit's sandbox lets
 * each of them through. It records nothing.
 *
 *   units-probe [-once] JAR DIR PID
 *
 * JAR is a file whose opens are watched with inotify (as the jars are where only fsnotify's
 * tracepoint hears opens), DIR a directory watched for creates and renames (as the cache
 * directory is), PID another user's process (a JVM) whose exe, maps and fd links are read.
 * The kernel capture's calls are made as libbpf makes them for the watcher: the kernel's types,
 * its maps (a ring buffer, hashes, arrays), a BTF blob, programs on each hook the watcher may
 * choose (tp_btf on the scheduler's tracepoints and fsnotify, fentry, kprobe), their links, and
 * the ring read through its mapping. Each step prints "probe ok STEP", "probe failed STEP:
 * reason" or "probe none STEP: reason" (the kernel has no such thing). Then, unless -once, it
 * sends READY=1 and pings the watchdog every two seconds until SIGTERM. */
#define _GNU_SOURCE
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;

static void step(char const* name, int ok) {
  if (ok) {
    printf("probe ok %s\n", name);
  } else {
    printf("probe failed %s: %s\n", name, strerror(errno));
    failures++;
  }
  fflush(stdout);
}

static void none(char const* name, char const* why) {
  printf("probe none %s: %s\n", name, why);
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

static int quiet(enum libbpf_print_level level, char const* format, va_list args) {
  (void)level, (void)format, (void)args;
  return 0;
}

/* libbpf's calls return -errno; the step's text wants errno. */
static int fd_or_errno(int fd) {
  if (fd < 0) errno = -fd;
  return fd;
}

/* What every probe program does, as the capture's do: eight bytes into the ring. */
static int load(enum bpf_prog_type type, enum bpf_attach_type attach, int btf_id, int ring) {
  struct bpf_insn insns[] = {
      {.code = BPF_ST | BPF_MEM | BPF_DW, .dst_reg = BPF_REG_10, .off = -8, .imm = 0},
      {.code = BPF_LD | BPF_IMM | BPF_DW,
       .dst_reg = BPF_REG_1,
       .src_reg = BPF_PSEUDO_MAP_FD,
       .imm = ring},
      {0},
      {.code = BPF_ALU64 | BPF_MOV | BPF_X, .dst_reg = BPF_REG_2, .src_reg = BPF_REG_10},
      {.code = BPF_ALU64 | BPF_ADD | BPF_K, .dst_reg = BPF_REG_2, .imm = -8},
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_3, .imm = 8},
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_4, .imm = 0},
      {.code = BPF_JMP | BPF_CALL, .imm = BPF_FUNC_ringbuf_output},
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .imm = 0},
      {.code = BPF_JMP | BPF_EXIT},
  };
  LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = attach,
              .attach_btf_id = (__u32)btf_id);
  return fd_or_errno(bpf_prog_load(type, "units_probe", "Dual BSD/GPL", insns,
                                   sizeof insns / sizeof insns[0], &opts));
}

/* A BTF blob of one type, as libbpf loads the object's own types before its programs. */
static int load_btf(void) {
  struct {
    struct btf_header header;
    struct btf_type type;
    __u32 encoding;
    char strings[5];
  } __attribute__((packed)) blob = {
      .header = {.magic = BTF_MAGIC,
                 .version = BTF_VERSION,
                 .hdr_len = sizeof(struct btf_header),
                 .type_off = 0,
                 .type_len = sizeof(struct btf_type) + sizeof(__u32),
                 .str_off = sizeof(struct btf_type) + sizeof(__u32),
                 .str_len = 5},
      .type = {.name_off = 1, .info = BTF_KIND_INT << 24, .size = 4},
      .encoding = 32,
      .strings = "\0int",
  };
  return fd_or_errno(bpf_btf_load(&blob, sizeof blob, NULL));
}

static int records;
static int count_record(void* ctx, void* data, size_t size) {
  (void)ctx, (void)data, (void)size;
  records++;
  return 0;
}

/* A hook on a BTF type of the kernel: tp_btf (a typedef btf_trace_NAME) or fentry (a function).
 * Returns the link, or -1. */
static int btf_hook(struct btf* kernel, char const* name, char const* type_name, int kind,
                    enum bpf_attach_type attach, int ring) {
  int id = kernel == NULL ? -1 : btf__find_by_name_kind(kernel, type_name, kind);
  if (id <= 0) {
    none(name, "not in the kernel's types");
    return -1;
  }
  char text[128];
  snprintf(text, sizeof text, "%s: load", name);
  int prog = load(BPF_PROG_TYPE_TRACING, attach, id, ring);
  step(text, prog >= 0);
  if (prog < 0) return -1;
  snprintf(text, sizeof text, "%s: attach", name);
  int link = fd_or_errno(bpf_link_create(prog, 0, attach, NULL));
  step(text, link >= 0);
  close(prog);
  return link;
}

/* The kprobe as libbpf attaches it where the kernel has the kprobe PMU: perf_event_open, then a
 * BPF link on the event (or, on kernels without perf links, the event's ioctls). Without the
 * PMU, a CPU-wide software event stands for it: the same call, the same capability. */
static void kprobe_hook(int ring) {
  char const* name = "kprobe/security_file_open";
  struct perf_event_attr attr = {.size = sizeof attr};
  FILE* type = fopen("/sys/bus/event_source/devices/kprobe/type", "re");
  int pmu = type != NULL && fscanf(type, "%u", &attr.type) == 1;
  if (type != NULL) fclose(type);
  if (!pmu) {
    none(name, "no kprobe PMU");
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_DUMMY;
    int event = (int)syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    step("perf_event_open (a CPU-wide software event, as a kprobe's)", event >= 0);
    if (event >= 0) close(event);
    return;
  }
  attr.config1 = (__u64)(uintptr_t) "security_file_open";
  int prog = load(BPF_PROG_TYPE_KPROBE, 0, 0, ring);
  step("kprobe/security_file_open: load", prog >= 0);
  int event = (int)syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
  step("kprobe/security_file_open: perf_event_open", event >= 0);
  if (prog >= 0 && event >= 0) {
    int link = fd_or_errno(bpf_link_create(prog, event, BPF_PERF_EVENT, NULL));
    if (link < 0 && errno == EINVAL)
      link = ioctl(event, PERF_EVENT_IOC_SET_BPF, prog) == 0 &&
                     ioctl(event, PERF_EVENT_IOC_ENABLE, 0) == 0
                 ? event
                 : -1;
    step("kprobe/security_file_open: attach", link >= 0);
    if (link >= 0 && link != event) close(link);
  }
  if (event >= 0) close(event);
  if (prog >= 0) close(prog);
}

static void capture(void) {
  libbpf_set_print(quiet);
  int btf_fd = open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
  __u16 magic = 0;
  step("the kernel's types (/sys/kernel/btf/vmlinux)",
       btf_fd >= 0 && read(btf_fd, &magic, sizeof magic) == sizeof magic && magic == BTF_MAGIC);
  if (btf_fd >= 0) close(btf_fd);
  struct btf* kernel = btf__load_vmlinux_btf();
  if (kernel == NULL) errno = ENOENT;

  int ring = fd_or_errno(bpf_map_create(BPF_MAP_TYPE_RINGBUF, "events", 0, 0, 2 << 20, NULL));
  step("bpf map: ring buffer", ring >= 0);
  LIBBPF_OPTS(bpf_map_create_opts, sparse, .map_flags = BPF_F_NO_PREALLOC);
  struct {
    char const* name;
    enum bpf_map_type type;
    __u32 key, value, entries;
    struct bpf_map_create_opts const* opts;
  } const maps[] = {
      {"bpf map: hash, allocated as it fills", BPF_MAP_TYPE_HASH, 64, 4, 65536, &sparse},
      {"bpf map: hash", BPF_MAP_TYPE_HASH, 4, 8, 65536, NULL},
      {"bpf map: array", BPF_MAP_TYPE_ARRAY, 4, 8, 4, NULL},
      {"bpf map: per-CPU array", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 17056, 1, NULL},
  };
  for (size_t i = 0; i < sizeof maps / sizeof maps[0]; i++) {
    int map = fd_or_errno(bpf_map_create(maps[i].type, "units_probe", maps[i].key, maps[i].value,
                                         maps[i].entries, maps[i].opts));
    step(maps[i].name, map >= 0);
    __u32 key = 0;
    __u64 value[1024] = {0};
    if (map >= 0 && maps[i].type == BPF_MAP_TYPE_ARRAY)
      step("bpf map: update and lookup", bpf_map_update_elem(map, &key, value, BPF_ANY) == 0 &&
                                             bpf_map_lookup_elem(map, &key, value) == 0);
    if (map >= 0) close(map);
  }
  int btf = load_btf();
  step("bpf: BTF load", btf >= 0);
  if (btf >= 0) close(btf);
  if (ring < 0) {
    btf__free(kernel);
    return;
  }
  /* The reader maps the ring's pages (its consumer page writable) and polls it with epoll. */
  struct ring_buffer* reader = ring_buffer__new(ring, count_record, NULL, NULL);
  step("the ring buffer's mapping", reader != NULL);

  int exec = btf_hook(kernel, "tp_btf/sched_process_exec", "btf_trace_sched_process_exec",
                      BTF_KIND_TYPEDEF, BPF_TRACE_RAW_TP, ring);
  int exits = btf_hook(kernel, "tp_btf/sched_process_exit", "btf_trace_sched_process_exit",
                       BTF_KIND_TYPEDEF, BPF_TRACE_RAW_TP, ring);
  int fsnotify = btf_hook(kernel, "tp_btf/fsnotify", "btf_trace_fsnotify", BTF_KIND_TYPEDEF,
                          BPF_TRACE_RAW_TP, ring);
  int fentry = btf_hook(kernel, "fentry/security_file_open", "security_file_open", BTF_KIND_FUNC,
                        BPF_TRACE_FENTRY, ring);
  kprobe_hook(ring);
  if (reader != NULL && exec >= 0) {
    /* Every exec on the host runs the program: one of its own children's will do. */
    pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "true", (char*)NULL);
      _exit(127);
    }
    for (int i = 0; i < 20 && records == 0; i++) ring_buffer__poll(reader, 100);
    if (child > 0) waitpid(child, NULL, 0);
    errno = ETIMEDOUT;
    step("the ring's records reach the reader", records > 0);
  }
  if (exec >= 0) close(exec);
  if (exits >= 0) close(exits);
  if (fsnotify >= 0) close(fsnotify);
  if (fentry >= 0) close(fentry);
  if (reader != NULL) ring_buffer__free(reader);
  close(ring);
  btf__free(kernel);
}

static void* lowered(void* arg) {
  int* ok = arg;
  *ok = setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 15) == 0;
  return NULL;
}

static volatile sig_atomic_t stop;
static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char** argv) {
  int once = argc > 1 && strcmp(argv[1], "-once") == 0;
  if (argc != 4 + once) {
    fprintf(stderr, "usage: units-probe [-once] JAR DIR PID\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  char const* jar = argv[1 + once];
  char const* dir = argv[2 + once];
  char const* pid = argv[3 + once];

  struct rlimit lim;
  if (getrlimit(RLIMIT_MEMLOCK, &lim) == 0) {
    if (lim.rlim_cur == RLIM_INFINITY)
      printf("probe limit RLIMIT_MEMLOCK unlimited\n");
    else
      printf("probe limit RLIMIT_MEMLOCK %llu\n", (unsigned long long)lim.rlim_cur);
  }
  capture();

  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  step("inotify on a jar's opens", ino >= 0 && inotify_add_watch(ino, jar, IN_OPEN) >= 0);
  step("inotify on a directory's creates and renames",
       ino >= 0 && inotify_add_watch(ino, dir, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0);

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

  pthread_t thread;
  int niced = 0;
  step("a thread at nice 15", pthread_create(&thread, NULL, lowered, &niced) == 0 &&
                                  pthread_join(thread, NULL) == 0 && niced);
  if (once) return failures > 0;

  signal(SIGTERM, on_term);
  step("READY=1", notify("READY=1\nSTATUS=probe waiting") == 0);
  while (!stop) {
    notify("WATCHDOG=1");
    sleep(2);
  }
  return failures > 0;
}
