#pragma once

// sysctl access for the collectors and the variables walk, over any SysctlSource.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "sys/layouts/bytes.h"
#include "sys/sysctl_source.h"

namespace hux::sys {

// The text of an errno value as the system's messages print it: lower case, as
// "no such file or directory" for ENOENT.
std::string ErrnoText(int err);

// The value of the variable named by the first n entries of `mib`, by two sysctl calls (a
// size probe, then the read). Errors, with the whole of `mib` printed as [1 2 3]:
//   "C.sysctl(prep): no such file or directory"   the probe found no such variable
//   "C.sysctl(prep)[1 2 3]: -1, <errno text>"      the probe failed otherwise
//   "C.sysctl(execute)[1 2 3]: -1, <errno text>"   the read failed
// n must be 1..mib.size(); anything else fails the probe with EINVAL. A size of 0 gives
// no bytes and no error.
runtime::Result<std::vector<std::byte>> SysctlRawBytes(SysctlSource& src, std::span<const int> mib,
                                                       std::size_t n);
// SysctlRawBytes less one trailing zero byte, as text.
runtime::Result<std::string> Sysctl(SysctlSource& src, std::span<const int> mib, std::size_t n);

// Reads variables by dotted name into one reused buffer, so a collector's steady state
// makes one sysctl call and no allocation per read. The bytes come in the by-name string
// form: the value less one trailing zero byte when it ends in one (readers of binary
// records restore it where it matters). Errors read as the errno's text, e.g.
// "no such file or directory". One reader per task: not thread-safe.
class SysctlReader {
 public:
  explicit SysctlReader(SysctlSource& src, std::size_t initialCapacity = 256);
  // The bytes stay valid until the next Read.
  runtime::Result<layouts::Bytes> Read(const std::string& name);
  // As Read, but a failure is only the errno in LastErrno(), with no message built: for
  // steady paths that read many variables of which some may be missing.
  std::optional<layouts::Bytes> ReadValue(const std::string& name);
  // The errno of the last failed Read (0 after a success).
  int LastErrno() const { return lastErrno_; }
  SysctlSource& Source() { return src_; }

 private:
  SysctlSource& src_;
  std::vector<std::byte> buf_;
  int lastErrno_ = 0;
};

// Convenience for one-off reads (start-up, host properties): the by-name string form.
runtime::Result<std::string> SysctlByName(SysctlSource& src, const std::string& name);

}  // namespace hux::sys
