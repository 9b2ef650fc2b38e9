#include "aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/dial.h"
#include "runtime/failure.h"

namespace hux::aggregator {

namespace {

constexpr const char* kDummyAddress = "STA_test_dummy";

// The capture buffer is process-wide by design (a sender creates its own client, so a test
// can only look at a shared place); the lock only keeps concurrent test writers sound.
std::mutex& captureMu() {
  static std::mutex mu;
  return mu;
}
std::string& captureBuffer() {
  static std::string buf;
  return buf;
}

class DummyClient final : public Client {
 public:
  std::string Addr() override { return "dummy"; }
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  runtime::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> lock(captureMu());
    std::string& buf = captureBuffer();
    buf.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (!data.empty() && data.back() != '\n') {
      buf.push_back('\n');
    }
    return data.size();
  }
};

std::string errnoText(int err) { return std::strerror(err); }

class UdpClient final : public Client {
 public:
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dstLen, std::string local)
      : fd_(fd), dst_(dst), dstLen_(dstLen), addr_(SockaddrText(dst)), local_(std::move(local)) {}
  ~UdpClient() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::string Addr() override { return addr_; }

  runtime::Status Close() override {
    if (fd_ < 0) {
      return runtime::Error("close udp " + local_ + ": use of closed network connection");
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      return runtime::Error("close udp " + local_ + ": " + errnoText(errno));
    }
    return {};
  }

  bool IsPacketOriented() override { return true; }
  void Reset() override {}

  runtime::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) {
      return runtime::Error("write udp " + local_ + "->" + addr_ +
                            ": use of closed network connection");
    }
    ssize_t n;
    do {
      n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return runtime::Error("write udp " + local_ + "->" + addr_ + ": " + errnoText(errno));
    }
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
  std::string local_;
};

}  // namespace

runtime::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  auto fail = [&](const char* why) {
    return runtime::Error("address " + addr + ": " + why);
  };
  std::string host;
  std::string port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) {
      return fail("missing ']' in address");
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail("missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return fail("missing port in address");
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail("too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::make_pair(host, port);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return std::string("[") + host + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}


const runtime::Error& SocketTypeNotSupported() {
  static const runtime::Error err("socket type not supported by OS");
  return err;
}

bool IsSocketTypeNotSupported(const runtime::Error& e) { return e == SocketTypeNotSupported(); }

std::string CaptureBufferForTest() {
  std::lock_guard<std::mutex> lock(captureMu());
  return captureBuffer();
}

runtime::Result<ClientPtr> UDPClient(const std::string& network, const std::string& address) {
  runtime::Clock& clock = runtime::SystemClock();
  return UDPClient(network, address, clock, clock.Monotonic() + kAddressBudget);
}

runtime::Result<ClientPtr> UDPClient(const std::string& network, const std::string& address,
                                     runtime::Clock& clock, runtime::MonoTime lookupDeadline) {
  auto hp = SplitHostPort(address);
  if (!hp) {
    return hp.Err();
  }
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  // A name service that does not answer would otherwise hold the sender far beyond its
  // budget (resolv.conf's timeout times attempts times servers), with the queues filling.
  // An empty host means this host: the loopback address (IPv4 first, as below).
  if (host.empty()) {
    host = network == "udp6" ? "::1" : "127.0.0.1";
  }
  auto found =
      net::LookupWithin(net::Context{&clock, lookupDeadline, nullptr}, host, port, hints);
  if (!found) {
    std::string why = found.Err().Message();
    if (why.rfind("lookup ", 0) == 0 && why.find(": ") != std::string::npos) {
      why = why.substr(why.find(": ") + 2);
    }
    return runtime::Error("lookup " + network + " " + address + ": " + why);
  }
  addrinfo* res = found->release();
  // As Go's resolver does for "udp": the first IPv4 address if there is one.
  const addrinfo* pick = res;
  if (hints.ai_family == AF_UNSPEC) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
  }
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t dstLen = pick->ai_addrlen;
  int family = pick->ai_family;
  freeaddrinfo(res);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return runtime::Error("listen " + network + " :0: socket: " + errnoText(errno));
  }
  sockaddr_storage local{};
  socklen_t localLen;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    localLen = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    localLen = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    int err = errno;
    ::close(fd);
    return runtime::Error("listen " + network + " :0: bind: " + errnoText(err));
  }
  localLen = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  return ClientPtr(std::make_unique<UdpClient>(fd, dst, dstLen, SockaddrText(local)));
}

runtime::Result<ClientPtr> NewClient(const std::string& network, const std::string& address) {
  runtime::Clock& clock = runtime::SystemClock();
  return NewClient(network, address, clock, clock.Monotonic() + kAddressBudget);
}

runtime::Result<ClientPtr> NewClient(const std::string& network, const std::string& address,
                                     runtime::Clock& clock, runtime::MonoTime lookupDeadline) {
  if (address == kDummyAddress) {
    std::lock_guard<std::mutex> lock(captureMu());
    captureBuffer().clear();
    return ClientPtr(std::make_unique<DummyClient>());
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address, clock, lookupDeadline);
  }
  if (network == "unix") {
    return SocketTypeNotSupported();
  }
  if (network == "auto") {
    if (!address.empty() && address[0] == '/') {
      return SocketTypeNotSupported();
    }
    return UDPClient("udp", address, clock, lookupDeadline);
  }
  throw runtime::Panic("unsupported network type: " + network);
}

}  // namespace hux::aggregator
