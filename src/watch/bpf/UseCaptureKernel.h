/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The kernel's types, only the fields the capture reads. CO-RE relocates
 * each access by the field's name against the running kernel's BTF, so the
 * layout here is never used as it stands: a field that moved is found, one
 * that is gone fails the load. */
#ifndef RUNTALLY_USECAPTUREKERNEL_H
#define RUNTALLY_USECAPTUREKERNEL_H

typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef signed char __s8;
typedef short __s16;
typedef int __s32;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s64 s64;
typedef int pid_t;
typedef long long loff_t;
typedef __u32 dev_t;
typedef _Bool bool;
enum { false = 0, true = 1 };

#define RT_KERNEL __attribute__((preserve_access_index))

enum bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_ARRAY = 2,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_RINGBUF = 27,
};
enum { BPF_F_NO_PREALLOC = 1 };
enum { BPF_ANY = 0, BPF_NOEXIST = 1, BPF_EXIST = 2 };
enum { BPF_RB_NO_WAKEUP = 1, BPF_RB_FORCE_WAKEUP = 2 };
enum { BPF_RB_AVAIL_DATA = 0, BPF_RB_RING_SIZE = 1 };

typedef struct {
  int counter;
} atomic_t;
typedef struct {
  u32 val;
} kuid_t;

struct qstr {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char* name;
} RT_KERNEL;

struct super_block {
  dev_t s_dev;
  struct dentry* s_root;
} RT_KERNEL;

struct inode {
  struct super_block* i_sb;
  unsigned long i_ino;
  loff_t i_size;
} RT_KERNEL;

struct dentry {
  struct dentry* d_parent;
  struct qstr d_name;
  struct inode* d_inode;
  struct super_block* d_sb;
} RT_KERNEL;

struct vfsmount {
  struct dentry* mnt_root;
  struct super_block* mnt_sb;
} RT_KERNEL;

struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
} RT_KERNEL;

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
} RT_KERNEL;

struct file {
  struct path f_path;
  struct inode* f_inode;
} RT_KERNEL;

struct linux_binprm {
  struct file* file;
} RT_KERNEL;

struct ns_common {
  unsigned int inum;
} RT_KERNEL;

struct uid_gid_extent {
  u32 first;
  u32 lower_first;
  u32 count;
} RT_KERNEL;

struct uid_gid_map {
  union {
    struct {
      struct uid_gid_extent extent[5];
      u32 nr_extents;
    };
    struct {
      struct uid_gid_extent* forward;
      struct uid_gid_extent* reverse;
    };
  };
} RT_KERNEL;

struct user_namespace {
  struct uid_gid_map uid_map;
  struct ns_common ns;
} RT_KERNEL;

struct cred {
  kuid_t uid;
  struct user_namespace* user_ns;
} RT_KERNEL;

struct mnt_namespace {
  struct ns_common ns;
} RT_KERNEL;

struct nsproxy {
  struct mnt_namespace* mnt_ns;
} RT_KERNEL;

struct fs_struct {
  struct path root;
} RT_KERNEL;

struct signal_struct {
  atomic_t live;
} RT_KERNEL;

struct mm_struct {
  struct file* exe_file;
} RT_KERNEL;

struct vm_area_struct {
  struct file* vm_file;
} RT_KERNEL;

struct pid_namespace {
  struct ns_common ns;
} RT_KERNEL;

struct upid {
  int nr;
  struct pid_namespace* ns;
} RT_KERNEL;

/* A pid's number in each namespace from the host's (level 0) down. */
struct pid {
  unsigned int level;
  struct upid numbers[1];
} RT_KERNEL;

struct task_struct {
  struct mm_struct* mm;
  struct pid* thread_pid;
  pid_t pid;
  pid_t tgid;
  struct task_struct* real_parent;
  struct task_struct* group_leader;
  u64 start_boottime;
  const struct cred* real_cred;
  struct fs_struct* fs;
  struct nsproxy* nsproxy;
  struct signal_struct* signal;
} RT_KERNEL;

/* The open-coded iterator over a task's mappings (Linux 6.7). */
struct bpf_iter_task_vma {
  u64 __opaque[1];
} __attribute__((aligned(8)));

enum fsnotify_data_type {
  FSNOTIFY_EVENT_NONE,
  FSNOTIFY_EVENT_FILE_RANGE,
  FSNOTIFY_EVENT_PATH,
};

#if defined(__TARGET_ARCH_x86)
/* The kernel's register names (bpf_tracing.h takes them when this is set). */
#define __VMLINUX_H__
struct pt_regs {
  unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di, orig_ax, ip, cs,
      flags, sp, ss;
} RT_KERNEL;
#endif

#endif
