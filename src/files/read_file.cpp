#include "files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace hux::files {

namespace {

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

FileStatus failed(ReadFailure why, int err, std::size_t cap) {
  FileStatus st;
  st.failure = why;
  st.errnum = err;
  st.cap = cap;
  return st;
}

FileStatus readOpen(int rawFd, std::size_t cap, std::string& out) {
  out.clear();
  if (rawFd < 0) {
    return failed(ReadFailure::kOpen, errno, cap);
  }
  Fd fd(rawFd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failed(ReadFailure::kStat, errno, cap);
  }
  if (!S_ISREG(st.st_mode)) {
    return failed(ReadFailure::kNotRegular, 0, cap);
  }
  // The size the file claims is only a hint (Linux's counter files claim 0 or 4096): read
  // up to one byte past the cap, which tells a file of exactly `cap` bytes from a larger one.
  const auto claimed = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  out.resize((claimed > 0 && claimed <= cap ? claimed : std::min<std::size_t>(cap, 4096)) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > cap) {
        break;
      }
      out.resize(std::min(cap + 1, 2 * out.size()));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      out.clear();
      return failed(ReadFailure::kRead, err, cap);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) {
    out.resize(cap);
    return failed(ReadFailure::kTooLarge, 0, cap);
  }
  out.resize(got);
  return failed(ReadFailure::kNone, 0, cap);
}

int openPath(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

FileRead withData(FileStatus st, std::string data) {
  FileRead r;
  static_cast<FileStatus&>(r) = st;
  r.data = std::move(data);
  return r;
}

}  // namespace

FileRead ReadFileCapped(const std::string& path, std::size_t cap) {
  std::string data;
  FileStatus st = readOpen(openPath(path), cap, data);
  return withData(st, std::move(data));
}

FileStatus ReadFileCapped(const std::string& path, std::size_t cap, std::string& out) {
  return readOpen(openPath(path), cap, out);
}

FileRead ReadFileCappedAt(int dirFd, const std::string& name, std::size_t cap) {
  std::string data;
  FileStatus st = readOpen(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), cap, data);
  return withData(st, std::move(data));
}

runtime::Error FileStatus::Err(std::string_view path) const {
  const std::string p(path);
  switch (failure) {
    case ReadFailure::kNone:
      return runtime::Error();
    case ReadFailure::kOpen:
      return PathError("open", p, errnum);
    case ReadFailure::kStat:
      return PathError("stat", p, errnum);
    case ReadFailure::kNotRegular:
      return runtime::Error("read " + p + ": not a regular file");
    case ReadFailure::kRead:
      return PathError("read", p, errnum);
    case ReadFailure::kTooLarge:
      return runtime::Error("read " + p + ": larger than " + std::to_string(cap) + " bytes");
  }
  return runtime::Error();
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

runtime::Error PathError(std::string_view op, std::string_view path, int err) {
  return runtime::Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

}  // namespace hux::files
