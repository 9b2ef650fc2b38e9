#pragma once
// The parts of FreeBSD's <sys/param.h> the backend uses (amd64).

#include <limits.h>
#include <sys/types.h>

#define MAXCOMLEN 19
#define MAXHOSTNAMELEN 256
#define MAXPATHLEN 1024
#define FSHIFT 11
#define FSCALE (1 << FSHIFT)

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif
