#pragma once
// waitpid(2) and the id types of procctl(2) and wait6(2), FreeBSD 14. Replaces the host's
// <sys/wait.h>, whose idtype_t numbers the kinds otherwise (P_PID is 1 there, 0 here).

#include <sys/cdefs.h>
#include <sys/types.h>

typedef enum idtype {
  P_PID,
  P_PPID,
  P_PGID,
  P_SID,
  P_CID,
  P_UID,
  P_GID,
  P_ALL,
  P_LWPID,
} idtype_t;

#define WNOHANG 1
#define WUNTRACED 2
#define WSTOPPED WUNTRACED
#define WCONTINUED 4
#define WNOWAIT 8
#define WEXITED 16
#define WTRAPPED 32

__BEGIN_DECLS
pid_t waitpid(pid_t pid, int* status, int options);
__END_DECLS
