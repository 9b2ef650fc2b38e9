#pragma once

// What the collectors may ask of the host, in FreeBSD's terms on every backend.
// MakeHostPlatform is defined by exactly one backend (freebsd/ or linuxemu/), chosen by the
// build; tests build a fixture platform instead.

#include <memory>

namespace hux::sys {

class SysctlSource;
class ProcessTable;      // process_table.h
class InterfaceLister;   // interface_lister.h
class FileSystemLister;  // file_system_lister.h

class Platform {
 public:
  virtual ~Platform() = default;
  virtual SysctlSource& Sysctl() = 0;
  virtual ProcessTable& Processes() = 0;
  virtual InterfaceLister& Interfaces() = 0;
  virtual FileSystemLister& FileSystems() = 0;
};

std::unique_ptr<Platform> MakeHostPlatform();

}  // namespace hux::sys
