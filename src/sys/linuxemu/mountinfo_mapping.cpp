// /proc/self/mountinfo and statvfs(3) in FreeBSD's terms (getmntinfo(3), statfs(2)).
//
// Mounts(): the lines of mountinfo in its order (mount order), as struct statfs gives them:
//   f_fsid        the mount id (field 1): getmntinfo's f_fsid tells mounts apart the same way
//   f_mntfromname the source ("/dev/vda", "tmpfs", "server:/export"), unescaped
//   f_mntonname   the mount point, unescaped
//   f_fstypename  the type ("ext4", "tmpfs", "nfs4", "fuse.sshfs")
//   MNT_LOCAL     not known here: left set; the agent tells network file systems by type.
// A bind mount (of a whole file system or of a directory in it, root field other than "/")
//   and a btrfs subvolume (root "/@home") list the source of the file system they show:
//   the agent keeps the first mount of each source, as df(1) shows one line per device.
// Usage(): the mount point opened with O_PATH (which asks the file system nothing: the
//   mount point's directory is the root the kernel already holds), the mount id of that
//   descriptor from /proc/self/fdinfo ("mnt_id:", Linux 3.15), then fstatvfs(3) on it, so
//   the figures and the id belong to one and the same mount. f_frsize is the unit of
//   f_blocks, f_bfree and f_bavail (statvfs(3)), FreeBSD's f_bsize.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "sys/file_system_lister.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/mountinfo.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

constexpr std::size_t kMountinfoCap = 16u << 20;  // hosts with thousands of mounts

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Replaces `out` with the unescaped `s` (its buffer reused).
void unescapeInto(std::string& out, std::string_view s) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) &&
        isOctal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
}

// Calls fn(entry) for every usable line, in order, with `e` reused from line to line.
template <class Fn>
void forEachMountinfo(std::string_view text, MountinfoEntry& e, Fn&& fn) {
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    std::string_view majMin;
    if (!NextU64(line, e.Id) || !NextU64(line, e.ParentId) || (majMin = NextWord(line)).empty()) {
      continue;
    }
    const std::string_view root = NextWord(line);
    const std::string_view point = NextWord(line);
    NextWord(line);  // mount options
    std::string_view w = NextWord(line);
    while (!w.empty() && w != "-") {  // optional fields: shared:N, master:N, ...
      w = NextWord(line);
    }
    const std::string_view type = NextWord(line);
    const std::string_view source = NextWord(line);
    if (w != "-" || root.empty() || point.empty() || type.empty() || source.empty()) {
      continue;
    }
    unescapeInto(e.Root, root);
    unescapeInto(e.MountPoint, point);
    unescapeInto(e.Type, type);
    unescapeInto(e.Source, source);
    fn(e);
  }
}

class MountinfoLister final : public FileSystemLister {
 public:
  explicit MountinfoLister(Roots roots)
      : roots_(std::move(roots)), path_(roots_.Proc + "/self/mountinfo") {}

  // sys::FileSystemLister
  runtime::Result<std::vector<Mount>> Mounts() override {
    std::vector<Mount> out;
    runtime::Status st = MountsInto(out);
    if (!st.Ok()) {
      return st.Err();
    }
    return out;
  }

  // The file and the entries in buffers kept from call to call. Not thread-safe with
  // itself (one collector lists), as the interface allows.
  runtime::Status MountsInto(std::vector<Mount>& out) override {
    if (!ReadSmallFile(path_, text_, kMountinfoCap)) {
      return runtime::Error("open " + path_ + ": " + std::strerror(errno));
    }
    std::size_t n = 0;
    forEachMountinfo(text_, entry_, [&](const MountinfoEntry& e) {
      if (n == out.size()) {
        out.emplace_back();
      }
      Mount& m = out[n++];
      m.Id = e.Id;
      m.Device.assign(e.Source);
      m.MountPoint.assign(e.MountPoint);
      m.Type.assign(e.Type);
      m.Local = true;
    });
    out.resize(n);
    return runtime::Status();
  }

  int Usage(const Mount& mount, FileSystemUsage& out) override {
    const int fd = ::open(mount.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return errno;
    }
    struct statvfs v {};
    const int rc = ::fstatvfs(fd, &v);
    const int err = rc == 0 ? 0 : errno;
    std::uint64_t id = mount.Id;  // kernels before 3.15 do not say: taken on trust
    // Per thread: a call that hangs keeps its helper thread, and the next call runs on
    // another one, so the two never share these buffers.
    thread_local std::string fdinfo;
    thread_local std::string info;
    fdinfo.assign(roots_.Proc).append("/self/fdinfo/");
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, fd);
    fdinfo.append(digits, end);
    if (err == 0 && ReadSmallFile(fdinfo, info, 4096)) {
      std::string_view rest = info;
      while (!rest.empty()) {
        std::string_view line = NextLine(rest);
        if (line.rfind("mnt_id:", 0) == 0) {
          line.remove_prefix(7);
          std::uint64_t v64 = 0;
          if (NextU64(line, v64)) {
            id = v64;
          }
        }
      }
    }
    ::close(fd);
    if (err != 0) {
      return err;
    }
    out.Id = id;
    out.BlockSize = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    out.Blocks = v.f_blocks;
    out.BlocksFree = v.f_bfree;
    out.BlocksAvailable = static_cast<std::int64_t>(v.f_bavail);
    out.Files = v.f_files;
    out.FilesFree = static_cast<std::int64_t>(v.f_ffree);
    return 0;
  }

 private:
  Roots roots_;
  std::string path_;
  std::string text_;
  MountinfoEntry entry_;
};

}  // namespace

std::vector<MountinfoEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountinfoEntry> out;
  MountinfoEntry e;
  forEachMountinfo(text, e, [&](const MountinfoEntry& got) { out.push_back(got); });
  return out;
}

std::unique_ptr<FileSystemLister> NewFileSystemLister(Roots roots) {
  return std::make_unique<MountinfoLister>(std::move(roots));
}

}  // namespace hux::sys::linuxemu
