#pragma once
// FreeBSD's signal set (four 32-bit words: 16 bytes, where the host's sigset_t has 128) and
// the alternate signal stack record, under their structure tags: the host's <signal.h>
// types keep their names.

#include <stddef.h>
#include <stdint.h>

struct __sigset {
  uint32_t __bits[4];
};

struct __stack_t {
  void* ss_sp;
  size_t ss_size;
  int ss_flags;
};
