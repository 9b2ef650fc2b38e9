#pragma once
// The host's <sys/resource.h> (struct rusage: the same 144-byte layout on amd64) with what
// FreeBSD adds: the load average record and the CPU state indices of kern.cp_times.

#include_next <sys/resource.h>

#include <stdint.h>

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
