#pragma once
// The link-level socket address of an AF_LINK getifaddrs(3) entry.

#include <sys/types.h>

struct sockaddr_dl {
  u_char sdl_len;
  u_char sdl_family;
  u_short sdl_index;
  u_char sdl_type;
  u_char sdl_nlen;
  u_char sdl_alen;
  u_char sdl_slen;
  char sdl_data[46];
};

#define LLADDR(s) ((char*)((s)->sdl_data + (s)->sdl_nlen))
