#include "net/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace hux::net {

namespace {

// How often a blocked operation looks at its cancel latch and its clock. Short enough that a
// cancelled request lets go at once, long enough to cost nothing while a request waits.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

}  // namespace

std::string IoError::Text() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kEof:
      return "EOF";
    case Kind::kTimeout:
      return "i/o timeout";
    case Kind::kCanceled:
      return "operation was canceled";
    case Kind::kSystem:
      return std::strerror(sysErrno);
  }
  return "";
}

IoError WaitFd(int fd, short events, const Context& ctx) {
  for (;;) {
    if (ctx.Canceled()) {
      return {IoError::Kind::kCanceled, 0};
    }
    int timeoutMs = -1;
    if (ctx.clock != nullptr && ctx.deadline != runtime::kNoDeadline) {
      auto left = ctx.deadline - ctx.clock->Monotonic();
      if (left <= runtime::Duration::zero()) {
        return {IoError::Kind::kTimeout, 0};
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      timeoutMs = static_cast<int>(std::min(ms, kPollSlice).count());
    } else if (ctx.cancel != nullptr) {
      timeoutMs = static_cast<int>(kPollSlice.count());
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {IoError::Kind::kSystem, errno};
    }
    if (n > 0) {
      return {};
    }
  }
}

Conn::Conn(int fd, std::string localAddr, std::string remoteAddr)
    : fd_(fd), local_(std::move(localAddr)), remote_(std::move(remoteAddr)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// One non-blocking transfer `op` (recv or send), waiting for readiness `events` in between,
// until it moves bytes, fails, or the connection's deadline or cancellation ends the wait.
// `eofOnZero`: a transfer of 0 bytes means the peer closed (reads only).
template <class Op>
size_t Conn::transfer(Op op, short events, bool eofOnZero, size_t n, IoError& err) {
  err = {};
  if (fd_ < 0) {
    err = {IoError::Kind::kSystem, EBADF};
    return 0;
  }
  if (n == 0) {
    return 0;
  }
  for (;;) {
    if (ctx_.Canceled()) {
      err = {IoError::Kind::kCanceled, 0};
      return 0;
    }
    if (ctx_.Expired()) {
      err = {IoError::Kind::kTimeout, 0};
      return 0;
    }
    ssize_t moved = op();
    if (moved > 0) {
      return static_cast<size_t>(moved);
    }
    if (moved == 0 && eofOnZero) {
      err = {IoError::Kind::kEof, 0};
      return 0;
    }
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = {IoError::Kind::kSystem, errno};
      return 0;
    }
    err = WaitFd(fd_, events, ctx_);
    if (err) {
      return 0;
    }
  }
}

size_t Conn::ReadSome(void* buf, size_t n, IoError& err) {
  return transfer([&] { return ::recv(fd_, buf, n, 0); }, POLLIN, true, n, err);
}

size_t Conn::WriteSome(const void* buf, size_t n, IoError& err) {
  return transfer([&] { return ::send(fd_, buf, n, MSG_NOSIGNAL); }, POLLOUT, false, n, err);
}

runtime::Status Conn::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    IoError err;
    size_t got = ReadSome(p + done, n - done, err);
    if (err) {
      if (err.kind == IoError::Kind::kEof && done > 0) {
        return runtime::Error("unexpected EOF");
      }
      return runtime::Error(err.Text());
    }
    done += got;
  }
  return {};
}

runtime::Status Conn::WriteAll(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    IoError err;
    size_t put = WriteSome(p + done, n - done, err);
    if (err) {
      return runtime::Error(err.Text());
    }
    done += put;
  }
  return {};
}

bool Conn::UnusableWhileIdle() {
  if (fd_ < 0) {
    return true;
  }
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0;  // readable (data or EOF), error, or hang-up
}

}  // namespace hux::net
