#pragma once

// This Linux host seen through FreeBSD's eyes: a SysctlSource whose variables are built
// from /proc and /sys and encoded byte for byte as FreeBSD's kernel lays them out, so the
// FreeBSD collectors and the sysctl tree walk run unchanged on live data here. Each
// source file's mapping is documented in its *_mapping.cpp. Variables that Linux has no
// counterpart for are absent (ENOENT), as FreeBSD reports a variable it does not have.

#include <memory>
#include <string>

#include "sys/file_system_lister.h"
#include "sys/interface_lister.h"
#include "sys/platform.h"
#include "sys/sysctl_source.h"

namespace hux::sys::linuxemu {

// Where the host's files are, so tests run on small real extracts.
struct Roots {
  std::string Proc = "/proc";
  std::string Sys = "/sys";
  // The page size in bytes; 0 means this host's (sysconf(_SC_PAGESIZE)).
  long PageSize = 0;
};

std::unique_ptr<SysctlSource> NewSysctlSource(Roots roots = {});
// The interfaces of /sys/class/net, in ifindex order, flags in FreeBSD's values.
std::unique_ptr<InterfaceLister> NewInterfaceLister(Roots roots = {});
// The mounts of <Proc>/self/mountinfo and their statvfs(3) figures (mountinfo_mapping.cpp).
std::unique_ptr<FileSystemLister> NewFileSystemLister(Roots roots = {});
// A platform over `roots`, with this host's process table.
std::unique_ptr<Platform> NewPlatform(Roots roots);

}  // namespace hux::sys::linuxemu
