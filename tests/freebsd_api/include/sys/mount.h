#pragma once
// Mounted file systems, FreeBSD 14 amd64: struct statfs (statfs(2), STATFS_VERSION
// 0x20140518, 2344 bytes), getmntinfo(3) and the flags the agent reads. Held against the
// Rust libc crate's freebsd14 statfs and Go's x/sys/unix Statfs_t and MNT_* constants.

#include <stdint.h>
#include <sys/types.h>

#define MFSNAMELEN 16
#define MNAMELEN 1024
#define STATFS_VERSION 0x20140518

/* FreeBSD also names it fsid_t; the host's <sys/types.h>, read first, has its own fsid_t
 * (glibc's, with __val), so only the tag is declared here. */
struct fsid {
  int32_t val[2];
};

struct statfs {
  uint32_t f_version;
  uint32_t f_type;
  uint64_t f_flags;
  uint64_t f_bsize;   /* the unit of f_blocks, f_bfree, f_bavail */
  uint64_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  int64_t f_bavail;
  uint64_t f_files;
  int64_t f_ffree;
  uint64_t f_syncwrites;
  uint64_t f_asyncwrites;
  uint64_t f_syncreads;
  uint64_t f_asyncreads;
  uint64_t f_spare[10];
  uint32_t f_namemax;
  uid_t f_owner;
  struct fsid f_fsid;
  char f_charspare[80];
  char f_fstypename[MFSNAMELEN];
  char f_mntfromname[MNAMELEN];
  char f_mntonname[MNAMELEN];
};

/* getmntinfo(3) / getfsstat(2) modes */
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_LAZY 3

/* f_flags */
#define MNT_RDONLY 0x0000000000000001ULL
#define MNT_LOCAL 0x0000000000001000ULL

#ifdef __cplusplus
extern "C" {
#endif
int getmntinfo(struct statfs** mntbufp, int mode);
int statfs(const char* path, struct statfs* buf);
int fstatfs(int fd, struct statfs* buf);
#ifdef __cplusplus
}
#endif
