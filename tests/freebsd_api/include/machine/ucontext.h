#pragma once
// The amd64 machine context of a signal handler's ucontext_t (800 bytes).

typedef long __register_t;

typedef struct __mcontext {
  __register_t mc_onstack;
  __register_t mc_rdi;
  __register_t mc_rsi;
  __register_t mc_rdx;
  __register_t mc_rcx;
  __register_t mc_r8;
  __register_t mc_r9;
  __register_t mc_rax;
  __register_t mc_rbx;
  __register_t mc_rbp;
  __register_t mc_r10;
  __register_t mc_r11;
  __register_t mc_r12;
  __register_t mc_r13;
  __register_t mc_r14;
  __register_t mc_r15;
  unsigned int mc_trapno;
  unsigned short mc_fs;
  unsigned short mc_gs;
  __register_t mc_addr;
  unsigned int mc_flags;
  unsigned short mc_es;
  unsigned short mc_ds;
  __register_t mc_err;
  __register_t mc_rip;
  __register_t mc_cs;
  __register_t mc_rflags;
  __register_t mc_rsp;
  __register_t mc_ss;
  long mc_len;
  long mc_fpformat;
  long mc_ownedfp;
  long mc_fpstate[64] __attribute__((aligned(16)));
  __register_t mc_fsbase;
  __register_t mc_gsbase;
  __register_t mc_xfpustate;
  __register_t mc_xfpustate_len;
  long mc_spare[4];
} mcontext_t;
