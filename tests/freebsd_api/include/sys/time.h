#pragma once
// The host's <sys/time.h> (struct timeval: 16 bytes on amd64 here and there) with FreeBSD's
// clock rates record (kern.clockrate).

#include_next <sys/time.h>

#include <stdint.h>

struct clockinfo {
  int hz;
  int tick;
  int spare;
  int stathz;
  int profhz;
};

// FreeBSD's fixed-point time: seconds and a binary fraction of a second.
struct bintime {
  time_t sec;
  uint64_t frac;
};
