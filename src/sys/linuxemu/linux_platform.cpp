// The host platform on Linux: the FreeBSD view of this host. MakeHostPlatform is defined
// here and nowhere else on Linux builds.

#include <memory>

#include "sys/file_system_lister.h"
#include "sys/linuxemu/linux_process_table.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "sys/platform.h"
#include "sys/process_table.h"

namespace hux::sys {

namespace linuxemu {
namespace {

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(Roots roots)
      : sysctl_(NewSysctlSource(roots)),
        processes_(NewTrackerProcessTable(roots.Proc, roots.PageSize)),
        interfaces_(NewInterfaceLister(roots)),
        fileSystems_(NewFileSystemLister(roots)) {}

  // sys::Platform
  SysctlSource& Sysctl() override { return *sysctl_; }
  ProcessTable& Processes() override { return *processes_; }
  InterfaceLister& Interfaces() override { return *interfaces_; }
  FileSystemLister& FileSystems() override { return *fileSystems_; }

 private:
  std::unique_ptr<SysctlSource> sysctl_;
  std::unique_ptr<ProcessTable> processes_;
  std::unique_ptr<InterfaceLister> interfaces_;
  std::unique_ptr<FileSystemLister> fileSystems_;
};

}  // namespace

std::unique_ptr<Platform> NewPlatform(Roots roots) {
  return std::make_unique<LinuxPlatform>(std::move(roots));
}

}  // namespace linuxemu

std::unique_ptr<Platform> MakeHostPlatform() { return linuxemu::NewPlatform(linuxemu::Roots{}); }

}  // namespace hux::sys
