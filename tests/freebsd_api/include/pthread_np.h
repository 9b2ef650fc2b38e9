#pragma once
// FreeBSD's non-portable thread calls, pthread_set_name_np(3), pthread_attr_get_np(3),
// pthread_getaffinity_np(3). The host declares some of them in its <pthread.h>, which the
// prelude hides until this header is included, as on FreeBSD.

#include <sys/cdefs.h>
#include <sys/types.h>
#include <sys/cpuset.h>
#include <pthread.h>

#undef pthread_setname_np
#undef pthread_getname_np
#undef pthread_getaffinity_np
#undef pthread_setaffinity_np
// Other names than the host's, whose parameters take the host's cpu_set_t.
#define pthread_getaffinity_np hux_freebsd_pthread_getaffinity_np
#define pthread_setaffinity_np hux_freebsd_pthread_setaffinity_np

__BEGIN_DECLS
int pthread_attr_get_np(pthread_t thread, pthread_attr_t* attr);
int pthread_getaffinity_np(pthread_t thread, size_t cpusetsize, cpuset_t* cpusetp);
int pthread_setaffinity_np(pthread_t thread, size_t cpusetsize, const cpuset_t* cpusetp);
int pthread_getthreadid_np(void);
int pthread_main_np(void);
void pthread_set_name_np(pthread_t thread, const char* name);
void pthread_get_name_np(pthread_t thread, char* name, size_t len);
int pthread_setname_np(pthread_t thread, const char* name);
int pthread_getname_np(pthread_t thread, char* name, size_t len);
__END_DECLS
