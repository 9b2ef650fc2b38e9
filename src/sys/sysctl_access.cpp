#include "sys/sysctl_access.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

namespace hux::sys {

namespace {

// The texts of FreeBSD's errno values that sysctl(3) can return (lib/libc/gen/errlst.c,
// lower-cased as the agent's messages print them). Numbers differ between systems, so
// the table is keyed by this host's constants.
struct ErrnoName {
  int Err;
  const char* Text;
};
const ErrnoName kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device busy"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {EAGAIN, "resource temporarily unavailable"},
    {EOPNOTSUPP, "operation not supported"},
};

std::string mibText(std::span<const int> mib) {
  std::string s = "[";
  for (std::size_t i = 0; i < mib.size(); ++i) {
    if (i != 0) {
      s += ' ';
    }
    s += std::to_string(mib[i]);
  }
  s += ']';
  return s;
}

}  // namespace

std::string ErrnoText(int err) {
  for (const ErrnoName& e : kErrnoTexts) {
    if (e.Err == err) {
      return e.Text;
    }
  }
  return "errno " + std::to_string(err);
}

runtime::Result<std::vector<std::byte>> SysctlRawBytes(SysctlSource& src, std::span<const int> mib,
                                                       std::size_t n) {
  std::size_t size = 0;
  int err = 0;
  int rc;
  if (n == 0 || n > mib.size()) {
    rc = -1;
    err = EINVAL;
  } else {
    rc = src.Sysctl(mib.first(n), nullptr, &size, &err);
  }
  if (rc != 0 || err != 0) {
    if (err == ENOENT) {
      return runtime::Error("C.sysctl(prep): no such file or directory");
    }
    return runtime::Error("C.sysctl(prep)" + mibText(mib) + ": " + std::to_string(rc) + ", " +
                          ErrnoText(err));
  }
  if (size == 0) {
    return std::vector<std::byte>{};
  }
  // A table (processes, devices) can grow between the size probe and the read: the buffer
  // gets some room beyond the probed size, and a value that still does not fit is probed
  // again, a few times.
  std::vector<std::byte> buf;
  for (int attempt = 0;; ++attempt) {
    buf.resize(size + size / 8 + 64);
    std::size_t len = buf.size();
    err = 0;
    rc = src.Sysctl(mib.first(n), buf.data(), &len, &err);
    if (rc == 0 && err == 0) {
      buf.resize(std::min(len, buf.size()));
      return buf;
    }
    std::size_t need = 0;
    int probeErr = 0;
    if (err != ENOMEM || attempt == 3 ||
        src.Sysctl(mib.first(n), nullptr, &need, &probeErr) != 0 || probeErr != 0) {
      return runtime::Error("C.sysctl(execute)" + mibText(mib) + ": " + std::to_string(rc) +
                            ", " + ErrnoText(err));
    }
    size = std::max(size, need);
  }
}

runtime::Result<std::string> Sysctl(SysctlSource& src, std::span<const int> mib, std::size_t n) {
  auto raw = SysctlRawBytes(src, mib, n);
  if (!raw.Ok()) {
    return raw.Err();
  }
  std::vector<std::byte>& b = raw.Value();
  if (!b.empty() && b.back() == std::byte{0}) {
    b.pop_back();
  }
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

SysctlReader::SysctlReader(SysctlSource& src, std::size_t initialCapacity)
    : src_(src), buf_(initialCapacity == 0 ? 1 : initialCapacity) {}

runtime::Result<layouts::Bytes> SysctlReader::Read(const std::string& name) {
  if (auto v = ReadValue(name)) {
    return *v;
  }
  return runtime::Error(ErrnoText(lastErrno_));
}

std::optional<layouts::Bytes> SysctlReader::ReadValue(const std::string& name) {
  // Read straight into the buffer; only a value that does not fit costs a size probe and a
  // larger buffer. A value that grows between the probe and the read (a device attached)
  // gets a few more tries, and so does one that changed while it was copied out:
  // kern.devstat.all answers EBUSY when a device attached or detached during the read
  // (sysctl_devstat in kern/subr_devstat.c), and the next read sees the new table.
  int retried = ENOMEM;  // why the last attempt is tried again
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::size_t len = buf_.size();
    int err = 0;
    const int rc = src_.SysctlByName(name, buf_.data(), &len, &err);
    if (rc == 0 && err == 0) {
      lastErrno_ = 0;
      len = std::min(len, buf_.size());
      if (len != 0 && buf_[len - 1] == std::byte{0}) {
        --len;
      }
      return layouts::Bytes(buf_.data(), len);
    }
    retried = err;
    if (err == EBUSY) {
      continue;
    }
    if (err != ENOMEM) {
      lastErrno_ = err == 0 ? EIO : err;
      return std::nullopt;
    }
    std::size_t need = 0;
    err = 0;
    if (src_.SysctlByName(name, nullptr, &need, &err) != 0 || err != 0) {
      lastErrno_ = err == 0 ? EIO : err;
      return std::nullopt;
    }
    buf_.resize(std::max(buf_.size(), need + need / 8 + 64));
  }
  lastErrno_ = retried;
  return std::nullopt;
}

runtime::Result<std::string> SysctlByName(SysctlSource& src, const std::string& name) {
  SysctlReader r(src);
  auto b = r.Read(name);
  if (!b.Ok()) {
    return b.Err();
  }
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

}  // namespace hux::sys
