#pragma once
// getrlimit(2), setrlimit(2), getrusage(2), FreeBSD 14 amd64: struct rusage (144 bytes),
// struct rlimit (signed 64-bit limits) and FreeBSD's numbering of the limits (the host's
// differs from RLIMIT_RSS on, and its RLIM_INFINITY is all ones). What FreeBSD adds: the load
// average record and the CPU state indices of kern.cp_times. Replaces the host's header.

#include <sys/cdefs.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

struct rusage {
  struct timeval ru_utime;
  struct timeval ru_stime;
  long ru_maxrss;
  long ru_ixrss;
  long ru_idrss;
  long ru_isrss;
  long ru_minflt;
  long ru_majflt;
  long ru_nswap;
  long ru_inblock;
  long ru_oublock;
  long ru_msgsnd;
  long ru_msgrcv;
  long ru_nsignals;
  long ru_nvcsw;
  long ru_nivcsw;
};

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN -1
#define RUSAGE_THREAD 1

typedef int64_t rlim_t;

struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_MEMLOCK 6
#define RLIMIT_NPROC 7
#define RLIMIT_NOFILE 8
#define RLIMIT_SBSIZE 9
#define RLIMIT_VMEM 10
#define RLIMIT_AS RLIMIT_VMEM
#define RLIMIT_NPTS 11
#define RLIMIT_SWAP 12
#define RLIMIT_KQUEUES 13
#define RLIMIT_UMTXP 14
#define RLIM_NLIMITS 15
#define RLIM_INFINITY ((rlim_t)(((uint64_t)1 << 63) - 1))

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

typedef uint32_t fixpt_t;

struct loadavg {
  fixpt_t ldavg[3];
  long fscale;
};

#define CP_USER 0
#define CP_NICE 1
#define CP_SYS 2
#define CP_INTR 3
#define CP_IDLE 4
#define CPUSTATES 5

__BEGIN_DECLS
int getrlimit(int resource, struct rlimit* rlp);
int setrlimit(int resource, const struct rlimit* rlp);
int getrusage(int who, struct rusage* rusage);
int getpriority(int which, int who);
int setpriority(int which, int who, int prio);
__END_DECLS
