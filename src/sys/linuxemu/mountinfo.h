#pragma once

// /proc/self/mountinfo (proc(5), Documentation/filesystems/proc.rst 3.5) read into FreeBSD's
// getmntinfo(3) view. Internal to linuxemu; the parser is exposed for its tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hux::sys::linuxemu {

// One line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
// is mount id, parent id, major:minor, root, mount point, mount options, optional fields up
// to "-", file system type, source, super options.
struct MountinfoEntry {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Root;        // the directory of the file system that is mounted ("/" for all)
  std::string MountPoint;  // unescaped
  std::string Type;        // "ext4", "fuse.sshfs" (subtype joined with a dot)
  std::string Source;      // unescaped; "none" when the kernel has none
};

// The entries of a mountinfo text in its order; a line that does not have the fields is
// left out. The kernel escapes blank, tab, newline and backslash in the paths and the source
// as a backslash and three octal digits (mangle() in fs/proc_namespace.c): undone here.
std::vector<MountinfoEntry> ParseMountinfo(std::string_view text);

}  // namespace hux::sys::linuxemu
