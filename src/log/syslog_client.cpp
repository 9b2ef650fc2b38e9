#include "log/syslog_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hux::log {

const char* const kDefaultSyslogPath = HUX_DEFAULT_SYSLOG_PATH;

namespace {
// LOG_KERN (0 << 3) | LOG_INFO (6), see syslog(3).
constexpr int kPriority = (0 << 3) | 6;
}  // namespace

runtime::Result<std::unique_ptr<SyslogClient>> SyslogClient::Dial(const std::string& socketPath,
                                                                  const std::string& tag) {
  std::unique_ptr<SyslogClient> c(new SyslogClient(socketPath, tag));
  runtime::Status st = c->connect();
  if (!st.Ok()) {
    return st.Err();
  }
  return c;
}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

runtime::Status SyslogClient::connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) {
    return runtime::Error("Unix syslog delivery error: socket path too long: " + path_);
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int lastErr = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // Non-blocking: a stream service whose backlog is full refuses at once instead of
    // holding the caller, and sends wait only as long as trySend lets them.
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      return {};
    }
    lastErr = errno;
    ::close(fd);
  }
  return runtime::Error("Unix syslog delivery error: dial " + path_ + ": " +
                        std::strerror(lastErr));
}

std::string SyslogClient::frame(std::string_view text) const {
  std::string msg = std::string("<")
                        .append(std::to_string(kPriority))
                        .append(">")
                        .append(tag_)
                        .append("[")
                        .append(std::to_string(::getpid()))
                        .append("]: ");
  msg.append(text);
  if (msg.back() != '\n') {
    msg.push_back('\n');
  }
  return msg;
}

// Waits for room at most once, for `waitMs`. A stream connection that took only part of the
// message can no longer be framed and counts as broken.
SyslogClient::Outcome SyslogClient::trySend(const std::string& msg, int waitMs) {
  size_t sent = 0;
  bool waited = false;
  for (;;) {
    ssize_t n = ::send(fd_, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == msg.size()) {
        return Outcome::kSent;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    const bool noRoom = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS);
    if (!noRoom) {
      return Outcome::kBroken;
    }
    if (waited || waitMs <= 0) {
      return sent > 0 ? Outcome::kBroken : Outcome::kNoRoom;
    }
    pollfd p{fd_, POLLOUT, 0};
    while (::poll(&p, 1, waitMs) < 0 && errno == EINTR) {
    }
    waited = true;
  }
}

runtime::Status SyslogClient::Send(std::string_view text) {
  const std::string msg = frame(text);
  std::lock_guard<std::mutex> lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      runtime::Status st = connect();
      if (!st.Ok()) {
        return st;
      }
    }
    // While the service keeps not reading, messages do not wait at all.
    const int waitMs = stalled_ ? 0 : static_cast<int>(kSendBudget.count());
    Outcome out = Outcome::kSent;
    if (dropped_ > 0) {
      out = trySend(frame("syslog: " + std::to_string(dropped_) +
                          " messages dropped while the service was not reading"),
                    waitMs);
      if (out == Outcome::kSent) {
        dropped_ = 0;
      }
    }
    if (out == Outcome::kSent) {
      out = trySend(msg, waitMs);
    }
    if (out == Outcome::kSent) {
      stalled_ = false;
      return {};
    }
    if (out == Outcome::kNoRoom) {
      ++dropped_;
      stalled_ = true;
      return runtime::Error("syslog: " + path_ + " is not reading: message dropped");
    }
    ::close(fd_);
    fd_ = -1;
  }
  ++dropped_;
  return runtime::Error("syslog: send to " + path_ + " failed");
}

}  // namespace hux::log
