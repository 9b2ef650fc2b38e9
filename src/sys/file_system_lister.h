#pragma once

// The host's mounted file systems and their space, as FreeBSD's getmntinfo(3) and
// statfs(2) give them: the list without asking any file system (MNT_NOWAIT), and the space
// of one mount by a separate call, which a hung file system can block.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace hux::sys {

struct Mount {
  // Tells this mount from any other, so a space reading can be matched to its listing:
  // FreeBSD's f_fsid, Linux's mount id (the first field of /proc/self/mountinfo).
  std::uint64_t Id = 0;
  std::string Device;      // what was mounted: "/dev/ada0p2", "zroot/usr/home", "tmpfs"
  std::string MountPoint;  // where: "/usr/home"
  std::string Type;        // "ufs", "zfs", "ext4", "nfs", ...
  // False for a file system the kernel marks as not local (FreeBSD: MNT_LOCAL clear, as on
  // NFS and SMB mounts). Backends that cannot tell leave it true; the type decides there.
  bool Local = true;
};

// The statfs(2) figures, in blocks of BlockSize bytes.
struct FileSystemUsage {
  std::uint64_t Id = 0;              // as Mount::Id, of the file system that answered
  std::uint64_t BlockSize = 0;       // FreeBSD f_bsize, Linux f_frsize
  std::uint64_t Blocks = 0;          // f_blocks: the data blocks of the file system
  std::uint64_t BlocksFree = 0;      // f_bfree: free, counting the superuser's reserve
  std::int64_t BlocksAvailable = 0;  // f_bavail: free for unprivileged users; negative
                                     // on FreeBSD's UFS once the reserve is in use
  std::uint64_t Files = 0;           // f_files: inodes
  std::int64_t FilesFree = 0;        // f_ffree: free inodes
};

class FileSystemLister {
 public:
  virtual ~FileSystemLister() = default;
  // The mounted file systems in mount order. Never waits on a file system. An error when
  // the system cannot list them.
  virtual runtime::Result<std::vector<Mount>> Mounts() = 0;
  // As Mounts, into `out` (replaced), so that a caller that keeps `out` reuses its
  // elements' buffers: a backend that overrides it lists an unchanged table without
  // allocating. By default, Mounts() moved into `out`.
  virtual runtime::Status MountsInto(std::vector<Mount>& out) {
    auto r = Mounts();
    if (!r.Ok()) {
      return runtime::Status(r.Err());
    }
    out = std::move(*r);
    return runtime::Status();
  }
  // The space of one mount of the last Mounts(): 0 and `out` filled, or the errno value of
  // the failed call (ENOENT when the mount point is gone). A file system that does not
  // answer (an NFS server gone, a stopped FUSE daemon) blocks the call for as long as it
  // does not answer: callers bound it. Thread-safe; may run beside Mounts().
  virtual int Usage(const Mount& mount, FileSystemUsage& out) = 0;
};

}  // namespace hux::sys
