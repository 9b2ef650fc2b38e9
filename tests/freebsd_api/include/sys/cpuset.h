#pragma once
// cpuset_getaffinity(2), cpuset_setaffinity(2) and the cpuset_t bit set, FreeBSD 14
// (CPU_MAXSIZE 1024 since 14.0; 256 before). The host's <sched.h> has CPU_* macros of its own
// for its cpu_set_t: FreeBSD's replace them.

#include <sys/cdefs.h>
#include <stddef.h>
#include <stdint.h>

#define CPU_MAXSIZE 1024
#undef CPU_SETSIZE
#define CPU_SETSIZE CPU_MAXSIZE

typedef struct _cpuset {
  long __bits[CPU_SETSIZE / (8 * sizeof(long))];
} cpuset_t;

typedef int cpulevel_t;
typedef int cpuwhich_t;
typedef int cpusetid_t;

#define CPU_LEVEL_ROOT 1
#define CPU_LEVEL_CPUSET 2
#define CPU_LEVEL_WHICH 3
#define CPU_WHICH_TID 1
#define CPU_WHICH_PID 2
#define CPU_WHICH_CPUSET 3
#define CPU_WHICH_IRQ 4
#define CPU_WHICH_JAIL 5

#undef CPU_ZERO
#undef CPU_SET
#undef CPU_CLR
#undef CPU_ISSET
#define CPU_ZERO(p) __builtin_memset((p), 0, sizeof(cpuset_t))
#define CPU_SET(n, p) ((p)->__bits[(n) / (8 * sizeof(long))] |= 1L << ((n) % (8 * sizeof(long))))
#define CPU_CLR(n, p) ((p)->__bits[(n) / (8 * sizeof(long))] &= ~(1L << ((n) % (8 * sizeof(long)))))
#define CPU_ISSET(n, p) \
  (((p)->__bits[(n) / (8 * sizeof(long))] & (1L << ((n) % (8 * sizeof(long))))) != 0)

__BEGIN_DECLS
// id_t is 64 bits on FreeBSD (the host's is 32).
int cpuset_getaffinity(cpulevel_t level, cpuwhich_t which, int64_t id, size_t setsize,
                       cpuset_t* mask);
int cpuset_setaffinity(cpulevel_t level, cpuwhich_t which, int64_t id, size_t setsize,
                       const cpuset_t* mask);
__END_DECLS
