#pragma once
// The host's <sched.h> with FreeBSD's sched_getcpu(3) (FreeBSD 13.1 and later), which FreeBSD
// declares here with the same signature as the host.

#include_next <sched.h>

extern "C" {
int sched_getcpu(void);
}
