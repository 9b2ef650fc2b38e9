#pragma once
// The context a signal handler gets as its third argument, sigaction(2), FreeBSD 14 amd64
// (880 bytes).

#include <sys/_sigset.h>
#include <machine/ucontext.h>

typedef struct __ucontext {
  struct __sigset uc_sigmask;
  mcontext_t uc_mcontext;
  struct __ucontext* uc_link;
  struct __stack_t uc_stack;
  int uc_flags;
  int __spare__[4];
} ucontext_t;
