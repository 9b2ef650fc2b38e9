/* The FreeBSD calls hux-sys-capture makes, answered from a fixture, so the program's own
 * code runs in the tests here. Included by the program instead of the system's headers when
 * it is built off FreeBSD; nothing else uses it. */
#ifndef HUX_CAPTURE_SHIM_H
#define HUX_CAPTURE_SHIM_H

#ifndef __cplusplus
#define _POSIX_C_SOURCE 200809L /* strdup, getopt, gmtime under -std=c11 */
#endif

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysctl(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
           size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
int sysctlnametomib(const char* name, int* mibp, size_t* sizep);

typedef void (*capture_shim_interface_fn)(FILE* out, const char* name, unsigned index,
                                          unsigned flags, unsigned type, unsigned mtu,
                                          const unsigned char* addr, size_t alen);
/* Calls fn for each interface of the fixture, in order. */
int capture_shim_interfaces(FILE* out, capture_shim_interface_fn fn);
/* Time passing between snapshots: the fixture moves to its next snapshot. */
void capture_shim_pause(unsigned seconds);

/* The program's main, renamed for the tests. */
int hux_capture_main(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
