// The host platform on FreeBSD: sysctl(3), sysctlbyname(3) and getifaddrs(3), called and
// copied, nothing more. The layouts the rest of the agent decodes are checked against
// the real headers here.

#include <sys/types.h>
#include <sys/param.h>
#include <sys/time.h>
#include <sys/devicestat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/if_types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sys/file_system_lister.h"
#include "sys/interface_lister.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/layouts/devstat.h"
#include "sys/layouts/loadavg.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/platform.h"
#include "sys/process_table.h"
#include "sys/sysctl_source.h"

namespace hux::sys {

static_assert(sizeof(struct devstat) == layouts::kDevstatSize, "devstat v6 is 288 bytes");
static_assert(DEVSTAT_VERSION == layouts::kDevstatVersion);
static_assert(static_cast<std::size_t>(DEVSTAT_NAME_LEN) == layouts::kDevstatNameLen);
static_assert(offsetof(struct devstat, device_name) == 44);
static_assert(offsetof(struct devstat, bytes) == 64);
static_assert(offsetof(struct devstat, busy_time) == 192);
static_assert(offsetof(struct devstat, block_size) == 224);
static_assert(sizeof(struct loadavg) == layouts::kLoadavgSize);
static_assert(offsetof(struct loadavg, fscale) == 16);
static_assert(FSCALE == layouts::kFscale);
static_assert(sizeof(struct clockinfo) == layouts::kClockinfoSize);
static_assert(static_cast<std::size_t>(CPUSTATES) == layouts::kCpuStates && sizeof(long) == 8);
static_assert(static_cast<std::uint32_t>(CTLTYPE) == layouts::kCtlTypeMask);
static_assert(static_cast<std::uint32_t>(CTLFLAG_SKIP) == layouts::kCtlFlagSkip);
static_assert(static_cast<std::uint32_t>(CTLTYPE_STRING) == layouts::kCtlTypeString);
static_assert(static_cast<std::uint32_t>(CTLTYPE_U64) == layouts::kCtlTypeU64);
static_assert(static_cast<std::uint32_t>(IFF_MULTICAST) == kIffMulticast);
static_assert(static_cast<std::uint32_t>(IFF_DRV_RUNNING) == kIffDrvRunning);
static_assert(IFT_ETHER == kIftEther && IFT_LOOP == kIftLoop);

namespace freebsd {

std::unique_ptr<FileSystemLister> NewFileSystemLister();  // freebsd_file_systems.cpp

namespace {

class SysctlCalls final : public SysctlSource {
 public:
  // sys::SysctlSource
  int Sysctl(std::span<const int> mib, void* out, std::size_t* outLen, int* err) override {
    errno = 0;
    const int rc = ::sysctl(mib.data(), static_cast<u_int>(mib.size()), out, outLen, nullptr, 0);
    *err = rc == 0 ? 0 : errno;
    return rc;
  }
  int SysctlByName(const std::string& name, void* out, std::size_t* outLen, int* err) override {
    errno = 0;
    const int rc = ::sysctlbyname(name.c_str(), out, outLen, nullptr, 0);
    *err = rc == 0 ? 0 : errno;
    return rc;
  }
};

class IfaddrsLister final : public InterfaceLister {
 public:
  // sys::InterfaceLister
  runtime::Result<std::vector<NetInterface>> List() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return runtime::Error(std::string("getifaddrs: ") + std::strerror(errno));
    }
    std::vector<NetInterface> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_LINK) {
        continue;  // one AF_LINK entry per interface
      }
      const auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
      NetInterface i;
      i.Name = a->ifa_name;
      i.Index = dl->sdl_index;
      i.Flags = a->ifa_flags;
      i.LinkType = dl->sdl_type;
      // LLADDR(dl), without its C cast: the address follows the name in sdl_data.
      const auto* mac = reinterpret_cast<const std::uint8_t*>(dl->sdl_data + dl->sdl_nlen);
      i.HardwareAddr.assign(mac, mac + dl->sdl_alen);
      if (a->ifa_data != nullptr) {
        i.Mtu = static_cast<const if_data*>(a->ifa_data)->ifi_mtu;
      }
      out.push_back(std::move(i));
    }
    ::freeifaddrs(list);
    return out;
  }
};

class Host final : public Platform {
 public:
  // sys::Platform
  SysctlSource& Sysctl() override { return sysctl_; }
  ProcessTable& Processes() override { return *processes_; }
  InterfaceLister& Interfaces() override { return interfaces_; }
  FileSystemLister& FileSystems() override { return *fileSystems_; }

 private:
  SysctlCalls sysctl_;
  std::unique_ptr<ProcessTable> processes_ = NewProcessTable();
  IfaddrsLister interfaces_;
  std::unique_ptr<FileSystemLister> fileSystems_ = NewFileSystemLister();
};

}  // namespace
}  // namespace freebsd

std::unique_ptr<Platform> MakeHostPlatform() { return std::make_unique<freebsd::Host>(); }

}  // namespace hux::sys
