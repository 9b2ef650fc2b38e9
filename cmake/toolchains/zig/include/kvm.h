/*
 * libkvm's interface, as far as this project calls it (kvm_openfiles(3), kvm_getprocs(3),
 * kvm_geterr(3), kvm_close(3)). Zig's FreeBSD headers are libc's, and libkvm is a library of
 * its own, so its header is not among them; everything else the FreeBSD build includes,
 * struct kinfo_proc (sys/user.h) first of all, is FreeBSD's own.
 */
#ifndef HUX_ZIG_FREEBSD_KVM_H
#define HUX_ZIG_FREEBSD_KVM_H

#include <sys/types.h>

typedef struct __kvm kvm_t;
struct kinfo_proc;

#ifdef __cplusplus
extern "C" {
#endif

kvm_t *kvm_openfiles(const char *execfile, const char *corefile, const char *swapfile,
                     int flags, char *errbuf);
struct kinfo_proc *kvm_getprocs(kvm_t *kd, int op, int arg, int *cnt);
char *kvm_geterr(kvm_t *kd);
int kvm_close(kvm_t *kd);

#ifdef __cplusplus
}
#endif

#endif
