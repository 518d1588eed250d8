/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* runtally-watch's kernel capture: it sees each exec, each end of a process
 * group and, with jars metered, a Java process's open of a jar, in the
 * process's own context at that moment, and never makes it wait. The
 * records (UseCaptureEvent.h) are submitted without a wake-up; user space
 * drains the ring on a short timer, and is woken only past half full.
 *
 * Which process is a candidate is decided here by the final name of the
 * file; the whole path is walked only then, and user space matches it. */
#include "UseCaptureKernel.h"
/* clang-format off: the helpers need the types above */
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
/* clang-format on */

#include "UseCaptureEvent.h"

/* The kernel's name for the licence above. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* Sized by user space before load. */
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} events SEC(".maps");

/* The signatures' final names -> enum rt_name_use bits. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 65536);
  __type(key, struct rt_name);
  __type(value, u32);
} names SEC(".maps");

/* Processes whose end (and next exec) is wanted: tgid -> start ticks + 1. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, u32);
  __type(value, u64);
} tracked SEC(".maps");

/* Processes that count as Java: tgid -> start ticks + 1. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, u32);
  __type(value, u64);
} java SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, RT_COUNTERS);
  __type(key, u32);
  __type(value, u64);
} counters SEC(".maps");

/* Where a record is made before it goes to the ring: its header, the
 * texts built backwards in their areas, and the record put together. */
struct rt_scratch {
  struct rt_event e;
  char area[2][RT_AREA];
  char out[sizeof(struct rt_event) + 2 * RT_PATH_END];
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, u32);
  __type(value, struct rt_scratch);
} scratch SEC(".maps");

#define RT_MAX_COMPONENTS 64

static __always_inline void count(u32 which) {
  u64* value = bpf_map_lookup_elem(&counters, &which);
  if (value) __sync_fetch_and_add(value, 1);
}

static __always_inline u64 setting(u32 which);

/* The process's number in runtally-watch's own pid namespace: the host's,
 * unless the watcher runs in a container of its own (then the numbers its
 * /proc shows); 0 for a process outside that namespace. */
static __always_inline u32 our_tgid(struct task_struct* task) {
  u64 inum = setting(RT_PIDNS_INUM);
  if (inum == RT_HOST_PIDNS) return BPF_CORE_READ(task, tgid);
  struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return 0;
  u32 deepest = BPF_CORE_READ(pid, level);
  char* numbers = (char*)pid + bpf_core_field_offset(struct pid, numbers);
#pragma clang loop unroll(disable)
  for (u32 level = 1; level < 32 && level <= deepest; level++) {
    struct upid up = {};
    bpf_probe_read_kernel(&up, sizeof up, numbers + level * bpf_core_type_size(struct upid));
    if (up.ns && BPF_CORE_READ(up.ns, ns.inum) == inum) return (u32)up.nr;
  }
  return 0;
}

static __always_inline u64 identity(struct task_struct* task) {
  /* /proc/PID/stat's start time: nanoseconds since boot in USER_HZ (100) ticks. */
  return BPF_CORE_READ(task, group_leader, start_boottime) / 10000000ULL + 1;
}

static __always_inline u32 name_use_of(u32 len, const unsigned char* text) {
  struct rt_name key = {};
  key.len = len;
  bpf_probe_read_kernel_str(key.name, sizeof key.name, text);
  u32* use = bpf_map_lookup_elem(&names, &key);
  return use ? *use : 0;
}

static __always_inline u32 name_use(struct dentry* dentry) {
  struct qstr name = BPF_CORE_READ(dentry, d_name);
  return name_use_of(name.len, name.name);
}

static __always_inline struct mount* real_mount(struct vfsmount* mnt) {
  return (struct mount*)((char*)mnt - bpf_core_field_offset(struct mount, mnt));
}

/* Writes the path of (dentry, mnt) into area[off, RT_PATH_END), from its end
 * backwards, up to `root` (the task's root) or, without `cross`, up to the
 * root of the file system. Returns off, or RT_AREA when it did not fit. */
static __always_inline u32 build_path(char* area, struct dentry* dentry, struct vfsmount* mnt,
                                      struct path* root, bool cross) {
  u32 off = RT_PATH_END;
  struct dentry* root_dentry = BPF_CORE_READ(root, dentry);
  struct vfsmount* root_mnt = BPF_CORE_READ(root, mnt);
  bool done = false;
#pragma clang loop unroll(disable)
  for (int i = 0; i < RT_MAX_COMPONENTS; i++) {
    if (cross && dentry == root_dentry && mnt == root_mnt) {
      done = true;
      break;
    }
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (cross && dentry == BPF_CORE_READ(mnt, mnt_root)) {
      struct mount* m = real_mount(mnt);
      struct mount* up = BPF_CORE_READ(m, mnt_parent);
      if (up == m) {
        done = true;
        break;
      }
      dentry = BPF_CORE_READ(m, mnt_mountpoint);
      mnt = (struct vfsmount*)((char*)up + bpf_core_field_offset(struct mount, mnt));
      continue;
    }
    if (dentry == parent) {
      done = true;
      break;
    }
    struct qstr name = BPF_CORE_READ(dentry, d_name);
    u32 len = name.len;
    if (len > 255 || off < len + 1) return RT_AREA;
    off -= len;
    bpf_probe_read_kernel(&area[off & (RT_PATH_END - 1)], len & 255, name.name);
    off -= 1;
    area[off & (RT_PATH_END - 1)] = '/';
    dentry = parent;
  }
  if (!done) return RT_AREA;
  if (off == RT_PATH_END) {
    off -= 1;
    area[off & (RT_PATH_END - 1)] = '/';
  }
  return off;
}

/* from_kuid(): the uid as the namespace sees it, or -1 (unmapped). */
static __always_inline s64 ns_uid(struct user_namespace* ns, u32 kuid) {
  u32 extents = BPF_CORE_READ(ns, uid_map.nr_extents);
  struct uid_gid_extent* list = 0;
  if (extents > 5) list = BPF_CORE_READ(ns, uid_map.forward);
#pragma clang loop unroll(disable)
  for (u32 i = 0; i < 64 && i < extents; i++) {
    struct uid_gid_extent e = {};
    if (list)
      bpf_probe_read_kernel(&e, sizeof e, &list[i]);
    else if (i < 5)
      bpf_probe_read_kernel(&e, sizeof e, &ns->uid_map.extent[i & 7]);
    if (kuid >= e.lower_first && kuid - e.lower_first < e.count)
      return (s64)e.first + (kuid - e.lower_first);
  }
  return -1;
}

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, RT_SETTINGS);
  __type(key, u32);
  __type(value, u64);
} settings SEC(".maps");

static __always_inline u64 setting(u32 which) {
  u64* value = bpf_map_lookup_elem(&settings, &which);
  return value ? *value : 0;
}

/* Whether the root is another than runtally-watch's own: another file
 * system, or another directory of it. Compared by what the kernel holds,
 * so a copy of the same mounts (a sandboxed unit's namespace) is the same
 * root. */
static __always_inline bool own_root(struct path* root) {
  return BPF_CORE_READ(root->mnt, mnt_sb, s_dev) != setting(RT_ROOT_DEV) ||
         BPF_CORE_READ(root->dentry, d_inode, i_ino) != setting(RT_ROOT_INO);
}

static __always_inline void fill_process(struct rt_event* e, struct task_struct* task) {
  const struct cred* cred = BPF_CORE_READ(task, real_cred);
  e->tgid = our_tgid(task);
  e->process = identity(task);
  e->ppid = our_tgid(BPF_CORE_READ(task, real_parent));
  e->uid = BPF_CORE_READ(cred, uid.val);
  struct user_namespace* ns = BPF_CORE_READ(cred, user_ns);
  s64 mapped = ns_uid(ns, e->uid);
  if (mapped < 0) e->flags |= RT_NS_UNMAPPED;
  e->ns_uid = (u32)mapped;
  e->user_ns = BPF_CORE_READ(ns, ns.inum);
  e->mnt_ns = BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum);
  u32 ppid = e->ppid;
  if (bpf_map_lookup_elem(&java, &ppid)) e->flags |= RT_PARENT_JAVA;
}

/* The reader is woken only past half full. */
static __always_inline u64 wake_flags(void) {
  return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >
                 bpf_ringbuf_query(&events, BPF_RB_RING_SIZE) / 2
             ? BPF_RB_FORCE_WAKEUP
             : BPF_RB_NO_WAKEUP;
}

/* Numbered once it has its place in the ring, so a number is missing only
 * where a record was lost after it. */
static __always_inline void submit(struct rt_event* e) {
  u32 seq = RT_SEQ;
  u64* next = bpf_map_lookup_elem(&counters, &seq);
  e->seq = next ? __sync_fetch_and_add(next, 1) : 0;
  bpf_ringbuf_submit(e, wake_flags());
}

/* A record with texts, copied into the ring at its own length. Its number
 * is taken first, so a record the full ring refuses leaves a gap in the
 * numbers: that is how the reader counts it (not the kernel's counter). */
static __always_inline void output(struct rt_scratch* s, u32 path_len, u32 root_len) {
  u32 seq = RT_SEQ;
  u64* next = bpf_map_lookup_elem(&counters, &seq);
  s->e.seq = next ? __sync_fetch_and_add(next, 1) : 0;
  s->e.path_len = path_len;
  s->e.root_len = root_len;
  __builtin_memcpy(s->out, &s->e, sizeof s->e);
  u32 at = sizeof s->e;
  if (path_len > 0 && path_len < RT_PATH_END)
    bpf_probe_read_kernel(&s->out[at], path_len, &s->area[0][RT_PATH_END - path_len]);
  at += path_len & (RT_PATH_END - 1);
  if (root_len > 0 && root_len < RT_PATH_END && at <= sizeof s->e + RT_PATH_END)
    bpf_probe_read_kernel(&s->out[at & (2 * RT_PATH_END - 1)], root_len,
                          &s->area[1][RT_PATH_END - root_len]);
  u32 size = sizeof s->e + (path_len & (RT_PATH_END - 1)) + (root_len & (RT_PATH_END - 1));
  bpf_ringbuf_output(&events, s->out, size, wake_flags());
}

/* The record of a candidate's exec or open: everything but the kind. */
static __always_inline int send_file(u32 kind, struct task_struct* task, struct dentry* dentry,
                                     struct vfsmount* mnt, u32 flags) {
  u32 zero = 0;
  struct rt_scratch* s = bpf_map_lookup_elem(&scratch, &zero);
  if (!s) return -1;
  struct rt_event* e = &s->e;
  __builtin_memset(e, 0, sizeof(*e));
  e->kind = kind;
  e->flags = flags | RT_CANDIDATE;
  e->ns = bpf_ktime_get_ns();
  fill_process(e, task);
  e->size = BPF_CORE_READ(dentry, d_inode, i_size);
  e->file_ino = BPF_CORE_READ(dentry, d_inode, i_ino);
  e->file_dev = BPF_CORE_READ(dentry, d_inode, i_sb, s_dev);
  struct path root = BPF_CORE_READ(task, fs, root);
  u32 path_off = build_path(s->area[0], dentry, mnt, &root, true);
  u32 root_off = RT_PATH_END;
  if (own_root(&root)) {
    e->flags |= RT_OWN_ROOT;
    e->root_dev = BPF_CORE_READ(root.mnt, mnt_sb, s_dev);
    root_off = build_path(s->area[1], root.dentry, root.mnt, &root, false);
  }
  if (path_off >= RT_AREA || root_off >= RT_AREA) {
    e->flags |= RT_TRUNCATED;
    count(RT_LOST);
    path_off = root_off = RT_PATH_END;
  }
  output(s, RT_PATH_END - path_off, RT_PATH_END - root_off);
  return 0;
}

static __always_inline void track(u32 tgid, u64 process) {
  if (bpf_map_update_elem(&tracked, &tgid, &process, BPF_ANY) != 0) count(RT_LOST);
}

/* An exec, or an exit: the record without a file. */
static __always_inline void send_plain(u32 kind, struct task_struct* task) {
  struct rt_event* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    count(RT_LOST);
    return;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->kind = kind;
  e->ns = bpf_ktime_get_ns();
  fill_process(e, task);
  submit(e);
}

/* After the new image is in place: current is the group leader (an exec
 * by another thread made it one) and bprm->file is what /proc/PID/exe
 * shows, the interpreter for a script. Every exec on the host runs this:
 * the common case is three lookups and one read, through the tracepoint's
 * typed pointers (plain loads). */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(rt_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  u32 tgid = our_tgid(task);
  if (tgid == 0) return 0;  // not in the watcher's pid namespace
  if (bpf_map_lookup_elem(&java, &tgid)) bpf_map_delete_elem(&java, &tgid);
  struct file* file = bprm->file;
  struct dentry* dentry = file->f_path.dentry;
  if (name_use_of(dentry->d_name.len, dentry->d_name.name) & RT_NAME_EXEC) {
    u32 flags = 0;
    struct file* parent_exe = task->real_parent->mm->exe_file;
    if (parent_exe && parent_exe->f_path.dentry == dentry &&
        parent_exe->f_path.mnt == file->f_path.mnt)
      flags |= RT_PARENT_SAME_FILE;
    track(tgid, identity(task));
    send_file(RT_EXEC, task, dentry, file->f_path.mnt, flags);
    return 0;
  }
  /* A tracked process that runs another program now ends its run here. */
  if (bpf_map_lookup_elem(&tracked, &tgid)) {
    bpf_map_delete_elem(&tracked, &tgid);
    send_plain(RT_EXEC, task);
  }
  return 0;
}

static __always_inline void exited(struct task_struct* task) {
  u32 tgid = our_tgid(task);
  if (tgid == 0) return;
  if (bpf_map_lookup_elem(&java, &tgid)) bpf_map_delete_elem(&java, &tgid);
  u64* process = bpf_map_lookup_elem(&tracked, &tgid);
  if (!process) return;
  bool same = *process == identity(task);
  /* Only the one that removes it reports: two threads can both see the
   * group dead. An entry of another process of this pid is one whose end
   * went unheard. */
  if (bpf_map_delete_elem(&tracked, &tgid) != 0) return;
  if (same)
    send_plain(RT_EXIT, task);
  else
    count(RT_LOST);
}

/* Kernels whose tracepoint says whether the group is dead. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(rt_exit_group, struct task_struct* task, bool group_dead) {
  if (group_dead) exited(task);
  return 0;
}

/* Older ones: signal->live has been decremented before the tracepoint. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(rt_exit_live, struct task_struct* task) {
  if (task->signal->live.counter == 0) exited(task);
  return 0;
}

static __always_inline bool is_libjava(struct dentry* dentry) {
  static const char java[] = "libjava.so";
  struct qstr name = BPF_CORE_READ(dentry, d_name);
  if (name.len != sizeof java - 1) return false;
  char text[sizeof java - 1];
  bpf_probe_read_kernel(text, sizeof text, name.name);
#pragma clang loop unroll(full)
  for (int i = 0; i < (int)sizeof text; i++) {
    if (text[i] != java[i]) return false;
  }
  return true;
}

/* An open by any process: the common case costs one lookup and a read. */
static __always_inline void opened(struct file* file) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  u32 tgid = our_tgid(task);
  if (tgid == 0) return;
  struct dentry* dentry = BPF_CORE_READ(file, f_path.dentry);
  if (!bpf_map_lookup_elem(&java, &tgid)) {
    if (!is_libjava(dentry)) return;
    u64 process = identity(task);
    bpf_map_update_elem(&java, &tgid, &process, BPF_ANY);
    return;
  }
  if (!(name_use(dentry) & RT_NAME_JAR)) return;
  track(tgid, identity(task));
  send_file(RT_OPEN, task, dentry, BPF_CORE_READ(file, f_path.mnt), RT_JAVA);
}

SEC("fentry/security_file_open")
int BPF_PROG(rt_open_fentry, struct file* file) {
  opened(file);
  return 0;
}

#if defined(__TARGET_ARCH_x86)
SEC("kprobe/security_file_open")
int BPF_KPROBE(rt_open_kprobe, struct file* file) {
  opened(file);
  return 0;
}
#endif

extern int bpf_iter_task_vma_new(struct bpf_iter_task_vma* it, struct task_struct* task,
                                 u64 addr) __ksym __weak;
extern struct vm_area_struct* bpf_iter_task_vma_next(struct bpf_iter_task_vma* it) __ksym __weak;
extern void bpf_iter_task_vma_destroy(struct bpf_iter_task_vma* it) __ksym __weak;

/* Whether the task maps a file named libjava.so: the snapshot's rule. */
static __always_inline bool maps_java(struct task_struct* task) {
  struct bpf_iter_task_vma it;
  struct vm_area_struct* vma;
  bool found = false;
  bpf_iter_task_vma_new(&it, task, 0);
  while ((vma = bpf_iter_task_vma_next(&it))) {
    struct file* file = BPF_CORE_READ(vma, vm_file);
    if (!file) continue;
    if (is_libjava(BPF_CORE_READ(file, f_path.dentry))) {
      found = true;
      break;
    }
  }
  bpf_iter_task_vma_destroy(&it);
  return found;
}

/* Where neither trampolines nor kprobes run: fsnotify's tracepoint, which
 * the kernel reaches only for an inode some group watches for opens (user
 * space marks the metered jars), so other opens pay nothing. */
SEC("tp_btf/fsnotify")
int BPF_PROG(rt_open_fsnotify, u32 mask, const void* data, int data_type, struct inode* dir,
             const struct qstr* file_name, struct inode* inode, u32 cookie) {
  if (!(mask & 0x20) /* FS_OPEN */ ||
      data_type != bpf_core_enum_value(enum fsnotify_data_type, FSNOTIFY_EVENT_PATH))
    return 0;
  struct path const* at = data;
  struct dentry* dentry = BPF_CORE_READ(at, dentry);
  if (!(name_use(dentry) & RT_NAME_JAR)) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  u32 tgid = our_tgid(task);
  if (tgid == 0) return 0;
  u64 process = identity(task);
  if (!bpf_map_lookup_elem(&java, &tgid)) {
    if (!maps_java(task)) return 0;
    /* Its next opens need no walk. */
    bpf_map_update_elem(&java, &tgid, &process, BPF_ANY);
  }
  track(tgid, process);
  send_file(RT_OPEN, task, dentry, BPF_CORE_READ(at, mnt), RT_JAVA);
  return 0;
}
