#pragma once

// A real UDP peer on 127.0.0.1 with an ephemeral port, for the aggregator's datagrams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hux::aggregator::testing {

using Bytes = std::vector<std::uint8_t>;

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every datagram already queued (loopback delivery is synchronous with the send).
  std::vector<Bytes> Drain() {
    std::vector<Bytes> out;
    while (auto d = recv(0)) {
      out.push_back(std::move(*d));
    }
    return out;
  }
  // The next datagram, waiting up to `limit` of real time for it.
  std::optional<Bytes> Wait(std::chrono::milliseconds limit) {
    return recv(static_cast<int>(limit.count()));
  }

 private:
  std::optional<Bytes> recv(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
      return std::nullopt;
    }
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  int fd_ = -1;
  int port_ = 0;
};

inline std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace hux::aggregator::testing
