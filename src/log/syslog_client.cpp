#include "log/syslog_client.h"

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
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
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

runtime::Status SyslogClient::Send(std::string_view text) {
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
  std::lock_guard<std::mutex> lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      runtime::Status st = connect();
      if (!st.Ok()) {
        return st;
      }
    }
    if (::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
      return {};
    }
    ::close(fd_);
    fd_ = -1;
  }
  return runtime::Error("syslog: send to " + path_ + " failed");
}

}  // namespace hux::log
