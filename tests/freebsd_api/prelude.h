#pragma once

// First in every file of the FreeBSD compile check. The host's C and C++ library headers are
// read here, in their own configuration; only then does __FreeBSD__ appear, for the project's
// code that follows. A file of the check that reaches a standard header not listed here reads
// it under __FreeBSD__, which the host's library may not expect: add it here.
//
// The stand-ins in include/ that share a name with a host header read here (sched.h,
// pthread.h, sys/time.h) pass the host's through while __FreeBSD__ is undefined and add
// FreeBSD's declarations when the project's code includes them.

#if !defined(__cplusplus)
// FreeBSD's headers show the BSD names by default, with -std=c11 too; glibc's only when asked.
#define _DEFAULT_SOURCE 1
#endif

#if defined(__cplusplus)
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#endif

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#define __FreeBSD__ 14

// What the host's headers above declare and FreeBSD declares in another header: hidden until
// that header is included (its stand-in takes the name back), so that a missing include fails
// here as it fails on FreeBSD, with the header to include in the name the compiler reports.
#define pthread_setname_np pthread_setname_np__is_declared_in_pthread_np_h
#define pthread_getname_np pthread_getname_np__is_declared_in_pthread_np_h
#define pthread_getaffinity_np pthread_getaffinity_np__is_declared_in_pthread_np_h
#define pthread_setaffinity_np pthread_setaffinity_np__is_declared_in_pthread_np_h
#undef CPU_ZERO
#undef CPU_SET
#undef CPU_CLR
#undef CPU_ISSET
#undef CPU_SETSIZE
#define CPU_ZERO(p) CPU_ZERO__is_declared_in_sys_cpuset_h(p)
#define CPU_SET(n, p) CPU_SET__is_declared_in_sys_cpuset_h(n, p)
#define CPU_CLR(n, p) CPU_CLR__is_declared_in_sys_cpuset_h(n, p)
#define CPU_ISSET(n, p) CPU_ISSET__is_declared_in_sys_cpuset_h(n, p)
#define CPU_SETSIZE CPU_SETSIZE__is_declared_in_sys_cpuset_h
#define cpu_set_t cpu_set_t__is_declared_in_sched_h
#define sched_getcpu sched_getcpu__is_declared_in_sched_h
#define sched_getaffinity sched_getaffinity__is_declared_in_sched_h
#define sched_setaffinity sched_setaffinity__is_declared_in_sched_h

// The GNU extensions FreeBSD lacks, which the host's <pthread.h> declares.
#pragma GCC poison pthread_getattr_np pthread_tryjoin_np pthread_timedjoin_np
