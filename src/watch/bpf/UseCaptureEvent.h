/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* What the kernel capture's BPF program and runtally-watch share: the maps'
 * keys and the ring buffer's records. Plain C, fixed-width fields, read by
 * both sides; a change here is a change of both.
 *
 * A record in the ring is a struct rt_event followed by its texts, each
 * only as long as it is: path_len bytes of the path of the file as the
 * process sees it, then root_len bytes of, for a process whose root is not
 * runtally-watch's own, the root's path within its file system. An exit
 * carries none. Neither text ends in a NUL. The program builds each text
 * backwards in an area of RT_AREA bytes, then copies them behind the
 * header, so a record takes a few hundred bytes of the ring, not pages. */
#ifndef RUNTALLY_USECAPTUREEVENT_H
#define RUNTALLY_USECAPTUREEVENT_H

#ifdef __bpf__
typedef unsigned char rt_u8;
typedef unsigned int rt_u32;
typedef unsigned long long rt_u64;
#else
#include <stdint.h>
typedef uint8_t rt_u8;
typedef uint32_t rt_u32;
typedef uint64_t rt_u64;
#endif

/* A path is built from its end backwards, one component (at most 255
 * bytes) at a time, so each area has room for one component past its end. */
#define RT_PATH_END 4096
#define RT_AREA (RT_PATH_END + 256)

enum rt_kind { RT_EXEC = 1, RT_OPEN = 2, RT_EXIT = 3 };

enum rt_flag {
  RT_PARENT_SAME_FILE = 1 << 0, /* the parent runs the file the exec ran */
  RT_PARENT_JAVA = 1 << 1,
  RT_JAVA = 1 << 2,        /* the process itself counted as Java */
  RT_OWN_ROOT = 1 << 3,    /* its root is not runtally-watch's */
  RT_CANDIDATE = 1 << 4,   /* a name the signatures hold: the path was walked */
  RT_TRUNCATED = 1 << 5,   /* a path too deep or long: not matchable */
  RT_NS_UNMAPPED = 1 << 6, /* its uid has no id in its own user namespace */
};

struct rt_event {
  rt_u32 kind;
  rt_u32 flags;
  rt_u64 seq;     /* one counter for every record the kernel sends */
  rt_u64 ns;      /* bpf_ktime_get_ns: CLOCK_MONOTONIC */
  rt_u64 process; /* the group leader's start, in clock ticks since boot, + 1 */
  rt_u32 tgid; /* both in runtally-watch's own pid namespace (0: outside it) */
  rt_u32 ppid;
  rt_u32 uid;    /* real uid, as the initial user namespace sees it */
  rt_u32 ns_uid; /* the same uid as the process's own user namespace sees it */
  rt_u64 size;   /* the file's size */
  rt_u32 mnt_ns; /* inode numbers of the namespaces */
  rt_u32 user_ns;
  rt_u32 root_dev; /* the root's super block, the kernel's (major << 20 | minor) */
  rt_u32 path_len;
  rt_u32 root_len;
  rt_u32 file_dev; /* the file's super block (as root_dev) and inode number */
  rt_u64 file_ino;
};

/* A name the signatures hold: its final component, cut to fit, and its
 * whole length, so a cut name matches only names of the same length. */
#define RT_NAME 56
struct rt_name {
  rt_u32 len;
  char name[RT_NAME];
  rt_u32 pad;
};
enum rt_name_use { RT_NAME_EXEC = 1, RT_NAME_JAR = 2 };

/* Indexes of the counters map. */
enum rt_counter { RT_SEQ = 0, RT_LOST = 1, RT_COUNTERS = 2 };

/* Indexes of the settings map, which user space fills before attaching:
 * the root it runs in, as its super block's device (the kernel's encoding)
 * and the root's inode number; the inode number of the pid namespace it
 * runs in. */
enum rt_setting { RT_ROOT_DEV = 0, RT_ROOT_INO = 1, RT_PIDNS_INUM = 2, RT_SETTINGS = 3 };

/* The host's pid namespace's inode number, the same on every kernel
 * (PROC_PID_INIT_INO). */
#define RT_HOST_PIDNS 0xEFFFFFFCULL

#endif
