#pragma once
// kvm_openfiles(3), kvm_getprocs(3), kvm_close(3).

#include <sys/cdefs.h>
#include <sys/types.h>

typedef struct __kvm kvm_t;
struct kinfo_proc;

__BEGIN_DECLS
kvm_t* kvm_openfiles(const char* execfile, const char* corefile, const char* swapfile, int flags,
                     char* errbuf);
struct kinfo_proc* kvm_getprocs(kvm_t* kd, int op, int arg, int* cnt);
char* kvm_geterr(kvm_t* kd);
int kvm_close(kvm_t* kd);
__END_DECLS
