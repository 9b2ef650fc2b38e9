// The mounted file systems on FreeBSD: getmntinfo(3) with MNT_NOWAIT, which copies the
// kernel's mount list without asking any file system (so a hung NFS mount cannot block
// it), and statfs(2) for the current figures of one mount. Calls and copies only.

#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sys/file_system_lister.h"

namespace hux::sys {

namespace freebsd {
namespace {

std::uint64_t fsidOf(const struct statfs& s) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.f_fsid.val[0])) << 32) |
         static_cast<std::uint32_t>(s.f_fsid.val[1]);
}

class MountList final : public FileSystemLister {
 public:
  // sys::FileSystemLister
  runtime::Result<std::vector<Mount>> Mounts() override {
    struct statfs* list = nullptr;
    // getmntinfo keeps its buffer in the library: one caller at a time (the collector).
    const int n = ::getmntinfo(&list, MNT_NOWAIT);
    if (n <= 0 || list == nullptr) {
      return runtime::Error(std::string("getmntinfo: ") + std::strerror(errno));
    }
    std::vector<Mount> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const struct statfs& s = list[i];
      Mount m;
      m.Id = fsidOf(s);
      m.Device = s.f_mntfromname;
      m.MountPoint = s.f_mntonname;
      m.Type = s.f_fstypename;
      m.Local = (s.f_flags & MNT_LOCAL) != 0;
      out.push_back(std::move(m));
    }
    return out;
  }

  int Usage(const Mount& mount, FileSystemUsage& out) override {
    struct statfs s {};
    if (::statfs(mount.MountPoint.c_str(), &s) != 0) {
      return errno;
    }
    out.Id = fsidOf(s);
    out.BlockSize = s.f_bsize;
    out.Blocks = s.f_blocks;
    out.BlocksFree = s.f_bfree;
    out.BlocksAvailable = s.f_bavail;
    out.Files = s.f_files;
    out.FilesFree = s.f_ffree;
    return 0;
  }
};

}  // namespace

std::unique_ptr<FileSystemLister> NewFileSystemLister() { return std::make_unique<MountList>(); }

}  // namespace freebsd

}  // namespace hux::sys
