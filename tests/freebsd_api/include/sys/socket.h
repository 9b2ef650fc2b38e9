#pragma once
// The parts of FreeBSD's <sys/socket.h> the backend uses: its socket address (with the
// length byte Linux lacks) and address families (AF_LINK has no Linux counterpart).

#include <stdint.h>
#include <sys/types.h>

typedef uint8_t sa_family_t;
typedef uint32_t socklen_t;

struct sockaddr {
  unsigned char sa_len;
  sa_family_t sa_family;
  char sa_data[14];
};

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_LINK 18
#define AF_INET6 28
