#pragma once

// Small helpers shared by the Google Cloud tests: an environment of the test's choosing,
// a loopback port that nothing listens on, and the agent's own transport.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "cloud/gcp/metadata.h"
#include "net/transport.h"
#include "runtime/clock.h"

namespace hux::gcp::testing {

inline Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

// "127.0.0.1:<port>" of a port that was free a moment ago: connections are refused.
inline std::string ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Waits (real time, up to 10 s) until `server` has seen `n` requests.
template <class Server>
bool WaitUntilRequests(Server& server, size_t n) {
  auto& real = runtime::SystemClock();
  auto end = real.Monotonic() + std::chrono::seconds(10);
  while (server.Requests().size() < n) {
    if (real.Monotonic() > end) {
      return false;
    }
    real.SleepFor(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::shared_ptr<net::Transport> DirectTransport(runtime::Clock& clock) {
  auto t = net::Transport::Create(net::TransportOptions{}, clock);
  return t ? *t : nullptr;
}

}  // namespace hux::gcp::testing
