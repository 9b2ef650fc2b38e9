// sched_getcpu(3) and the Linux-compatible affinity calls FreeBSD 14 declares in <sched.h>,
// over its cpuset_t (cpu_set_t is the same structure there). The host's <sched.h> is read by
// the prelude first; the declarations below are added once __FreeBSD__ is set, and the host's
// own affinity calls (for its cpu_set_t) stay out of reach. No #pragma once: the prelude
// reads this header before __FreeBSD__ is set.

#include_next <sched.h>

#if defined(__FreeBSD__) && !defined(HUX_FREEBSD_SCHED_H)
#define HUX_FREEBSD_SCHED_H

#include <sys/cdefs.h>
#include <sys/types.h>
#include <sys/cpuset.h>

#undef cpu_set_t
#define cpu_set_t cpuset_t
#undef sched_getcpu
#undef sched_getaffinity
#undef sched_setaffinity
// Other names than the host's, whose parameters differ.
#define sched_getaffinity hux_freebsd_sched_getaffinity
#define sched_setaffinity hux_freebsd_sched_setaffinity

__BEGIN_DECLS
int sched_getaffinity(pid_t pid, size_t cpusetsz, cpuset_t* cpuset);
int sched_setaffinity(int pid, size_t cpusetsz, const cpuset_t* cpuset);
int sched_getcpu(void);
__END_DECLS

#endif
