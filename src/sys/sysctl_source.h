#pragma once

// Access to the kernel's sysctl variables, in FreeBSD's terms on every backend.
// (Owned by the sys subsystem.)

#include <cstddef>
#include <span>
#include <string>

namespace hux::sys {

class SysctlSource {
 public:
  virtual ~SysctlSource() = default;
  // As sysctl(3): reads the variable named by the first mib.size() entries into `out`
  // (capacity *outLen, or a size probe when `out` is null, which stores the size in
  // *outLen). Returns 0, or -1 with *err set to an errno value (ENOENT when absent,
  // ENOMEM when `out` is too small). Thread-safe.
  virtual int Sysctl(std::span<const int> mib, void* out, std::size_t* outLen, int* err) = 0;
  // As sysctlbyname(3), same contract, for a dotted name such as "kern.cp_times".
  virtual int SysctlByName(const std::string& name, void* out, std::size_t* outLen,
                           int* err) = 0;
};

}  // namespace hux::sys
