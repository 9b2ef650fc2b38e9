#pragma once
// procctl(2): process controls, here the tracing and core-dump control (PROC_TRACE_CTL).

#include <sys/cdefs.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/wait.h>

#define PROC_SPROTECT 1
#define PROC_REAP_ACQUIRE 2
#define PROC_REAP_RELEASE 3
#define PROC_REAP_STATUS 4
#define PROC_REAP_GETPIDS 5
#define PROC_REAP_KILL 6
#define PROC_TRACE_CTL 7
#define PROC_TRACE_STATUS 8
#define PROC_TRAPCAP_CTL 9
#define PROC_TRAPCAP_STATUS 10
#define PROC_PDEATHSIG_CTL 11
#define PROC_PDEATHSIG_STATUS 12
#define PROC_ASLR_CTL 13
#define PROC_ASLR_STATUS 14
#define PROC_PROTMAX_CTL 15
#define PROC_PROTMAX_STATUS 16
#define PROC_STACKGAP_CTL 17
#define PROC_STACKGAP_STATUS 18
#define PROC_NO_NEW_PRIVS_CTL 19
#define PROC_NO_NEW_PRIVS_STATUS 20
#define PROC_WXMAP_CTL 21
#define PROC_WXMAP_STATUS 22

// The data of PROC_TRACE_CTL.
#define PROC_TRACE_CTL_ENABLE 1
#define PROC_TRACE_CTL_DISABLE 2
#define PROC_TRACE_CTL_DISABLE_EXEC 3

__BEGIN_DECLS
// id_t is 64 bits on FreeBSD (the host's is 32).
int procctl(idtype_t idtype, int64_t id, int cmd, void* data);
__END_DECLS
