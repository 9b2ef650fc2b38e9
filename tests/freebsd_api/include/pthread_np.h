#pragma once
// FreeBSD's non-portable thread calls. pthread_setname_np and pthread_getname_np, which
// FreeBSD declares here too, come from the host's <pthread.h> with the same signatures.

#include <pthread.h>

extern "C" {
void pthread_set_name_np(pthread_t tid, const char* name);
int pthread_attr_get_np(pthread_t pid, pthread_attr_t* dst);
}
