#pragma once
// The mounted file systems: getmntinfo(3), getfsstat(2), statfs(2) and struct statfs
// (STATFS_VERSION 0x20140518, FreeBSD 12 and later, 2344 bytes on amd64). Replaces the host's
// <sys/mount.h>, which holds Linux's mount(2) flags.

#include <sys/cdefs.h>
#include <stdint.h>
#include <sys/types.h>

// The host's <sys/types.h> has an fsid_t of its own.
typedef struct fsid {
  int32_t val[2];
} hux_freebsd_fsid_t;
#define fsid_t hux_freebsd_fsid_t

#define MFSNAMELEN 16
#define MNAMELEN 1024
#define STATFS_VERSION 0x20140518

struct statfs {
  uint32_t f_version;
  uint32_t f_type;
  uint64_t f_flags;
  uint64_t f_bsize;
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
  fsid_t f_fsid;
  char f_charspare[80];
  char f_fstypename[MFSNAMELEN];
  char f_mntfromname[MNAMELEN];
  char f_mntonname[MNAMELEN];
};

// f_flags.
#define MNT_RDONLY 0x0000000000000001ULL
#define MNT_SYNCHRONOUS 0x0000000000000002ULL
#define MNT_NOEXEC 0x0000000000000004ULL
#define MNT_NOSUID 0x0000000000000008ULL
#define MNT_LOCAL 0x0000000000001000ULL
#define MNT_ROOTFS 0x0000000000004000ULL
#define MNT_IGNORE 0x0000000000800000ULL
#define MNT_AUTOMOUNTED 0x0000000200000000ULL

// The mode of getmntinfo(3) and getfsstat(2).
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_LAZY 3

__BEGIN_DECLS
int getmntinfo(struct statfs** mntbufp, int mode);
int getfsstat(struct statfs* buf, long bufsize, int mode);
int statfs(const char* path, struct statfs* buf);
int fstatfs(int fd, struct statfs* buf);
__END_DECLS
