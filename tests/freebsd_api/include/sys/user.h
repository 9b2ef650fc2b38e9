#pragma once
// struct kinfo_proc, the process record of kvm_getprocs(3) and kern.proc, FreeBSD 14 amd64
// (KINFO_PROC_SIZE 1088).

#include <stdint.h>
#include <sys/_sigset.h>
#include <sys/param.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#define WMESGLEN 8
#define LOCKNAMELEN 8
#define TDNAMLEN 16
#define COMMLEN 19
#define KI_EMULNAMELEN 16
#define KI_NGROUPS 16
#define LOGNAMELEN 17
#define LOGINCLASSLEN 17
#define KI_NSPARE_INT 2
#define KI_NSPARE_LONG 12
#define KI_NSPARE_PTR 5

#define SIDL 1
#define SRUN 2
#define SSLEEP 3
#define SSTOP 4
#define SZOMB 5
#define SWAIT 6
#define SLOCK 7

struct kinfo_priority {
  u_char pri_class;
  u_char pri_level;
  u_char pri_native;
  u_char pri_user;
};

struct kinfo_proc {
  int ki_structsize;
  int ki_layout;
  void* ki_args;
  void* ki_paddr;
  void* ki_addr;
  void* ki_tracep;
  void* ki_textvp;
  void* ki_fd;
  void* ki_vmspace;
  const void* ki_wchan;
  pid_t ki_pid;
  pid_t ki_ppid;
  pid_t ki_pgid;
  pid_t ki_tpgid;
  pid_t ki_sid;
  pid_t ki_tsid;
  short ki_jobc;
  short ki_spare_short1;
  uint32_t ki_tdev_freebsd11;
  struct __sigset ki_siglist;
  struct __sigset ki_sigmask;
  struct __sigset ki_sigignore;
  struct __sigset ki_sigcatch;
  uid_t ki_uid;
  uid_t ki_ruid;
  uid_t ki_svuid;
  gid_t ki_rgid;
  gid_t ki_svgid;
  short ki_ngroups;
  short ki_spare_short2;
  gid_t ki_groups[KI_NGROUPS];
  uintptr_t ki_size;  // vm_size_t
  int64_t ki_rssize;  // segsz_t, pages
  int64_t ki_swrss;
  int64_t ki_tsize;
  int64_t ki_dsize;
  int64_t ki_ssize;
  u_short ki_xstat;
  u_short ki_acflag;
  fixpt_t ki_pctcpu;
  u_int ki_estcpu;
  u_int ki_slptime;
  u_int ki_swtime;
  u_int ki_cow;
  uint64_t ki_runtime;  // microseconds
  struct timeval ki_start;
  struct timeval ki_childtime;
  long ki_flag;
  long ki_kiflag;
  int ki_traceflag;
  char ki_stat;
  signed char ki_nice;
  char ki_lock;
  char ki_rqindex;
  u_char ki_oncpu_old;
  u_char ki_lastcpu_old;
  char ki_tdname[TDNAMLEN + 1];
  char ki_wmesg[WMESGLEN + 1];
  char ki_login[LOGNAMELEN + 1];
  char ki_lockname[LOCKNAMELEN + 1];
  char ki_comm[COMMLEN + 1];
  char ki_emul[KI_EMULNAMELEN + 1];
  char ki_loginclass[LOGINCLASSLEN + 1];
  char ki_moretdname[4];
  char ki_sparestrings[46];
  int ki_spareints[KI_NSPARE_INT];
  uint64_t ki_tdev;
  int ki_oncpu;
  int ki_lastcpu;
  int ki_tracer;
  int ki_flag2;
  int ki_fibnum;
  u_int ki_cr_flags;
  int ki_jid;
  int ki_numthreads;
  int32_t ki_tid;  // lwpid_t
  struct kinfo_priority ki_pri;
  struct rusage ki_rusage;
  struct rusage ki_rusage_ch;
  void* ki_pcb;
  void* ki_kstack;
  void* ki_udata;
  void* ki_tdaddr;
  void* ki_pd;
  void* ki_spareptrs[KI_NSPARE_PTR];
  long ki_sparelongs[KI_NSPARE_LONG];
  long ki_sflag;
  long ki_tdflags;
};
