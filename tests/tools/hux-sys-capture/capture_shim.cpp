#include "capture_shim.h"

#include <cerrno>
#include <span>
#include <string>

#include "capture_host.h"

namespace hux::capturetest {
sys::fixture::FixturePlatform* gHost = nullptr;
int gPauses = 0;
}  // namespace hux::capturetest

using hux::capturetest::gHost;

extern "C" int sysctl(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp,
                      const void* newp, size_t newlen) {
  if (gHost == nullptr || newp != nullptr || newlen != 0) {
    errno = EPERM;  // the capture only reads
    return -1;
  }
  int err = 0;
  const int rc = gHost->Sysctl().Sysctl(std::span<const int>(name, namelen), oldp, oldlenp, &err);
  if (rc != 0) {
    errno = err;
  }
  return rc;
}

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp,
                            size_t newlen) {
  if (gHost == nullptr || newp != nullptr || newlen != 0) {
    errno = EPERM;
    return -1;
  }
  int err = 0;
  const int rc = gHost->Sysctl().SysctlByName(name, oldp, oldlenp, &err);
  if (rc != 0) {
    errno = err;
  }
  return rc;
}

extern "C" int sysctlnametomib(const char* name, int* mibp, size_t* sizep) {
  const auto* leaf =
      gHost == nullptr ? nullptr : gHost->FixtureSysctlSource().TreeForTest().FindByName(name);
  if (leaf == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (leaf->Oid.size() > *sizep) {
    errno = ENOMEM;
    return -1;
  }
  std::copy(leaf->Oid.begin(), leaf->Oid.end(), mibp);
  *sizep = leaf->Oid.size();
  return 0;
}

extern "C" int capture_shim_interfaces(FILE* out, capture_shim_interface_fn fn) {
  auto list = gHost->Interfaces().List();
  if (!list.Ok()) {
    std::fprintf(out, "# getifaddrs: %s\n", list.Err().Message().c_str());
    return 0;
  }
  for (const auto& ni : *list) {
    fn(out, ni.Name.c_str(), ni.Index, ni.Flags, ni.LinkType, ni.Mtu, ni.HardwareAddr.data(),
       ni.HardwareAddr.size());
  }
  return 0;
}

extern "C" void capture_shim_pause(unsigned) {
  ++hux::capturetest::gPauses;
  gHost->FixtureSysctlSource().NextSnapshot();
}
