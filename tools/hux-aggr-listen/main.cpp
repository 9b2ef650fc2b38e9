// hux-aggr-listen: receives what the agent sends to its aggregator and shows it.
//
//   hux-aggr-listen [--no-timestamps] [--summary] [ADDRESS]
//   hux-aggr-listen --top [--sort=rate|name] [--filter=TEXT] [--rows=N] [--frames=N] [ADDRESS]
//
// Binds a UDP address (default 127.0.0.1:8034), decodes every datagram of either encoding
// and prints one line per observation: host, time stamp ("-" for the plain encoding, which
// carries none), name, value, type. --no-timestamps leaves the time stamp out (for golden
// comparisons); --summary prints one line per second instead: datagrams, observations,
// bytes and distinct metric names of that second. Malformed datagrams are reported on
// standard error and skipped; datagrams larger than any of our senders writes are shown
// and reported there too, so that a sender whose datagrams grew stands out. Peer bytes
// (names, the text of decoding errors) are escaped before they reach the terminal.
// "listening on <address>" goes to standard error first, with the port actually bound
// (useful with port 0).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "version/version.h"
#include "aggregator/client.h"
#include "aggregator/decoder.h"
#include "datagram_checks.h"
#include "runtime/clock.h"
#include "top.h"

namespace {

using hux::aggregator::DecodeDatagram;
using hux::aggregator::Encoding;
using hux::aggregator::FormatObservationLine;
using hux::aggrlisten::EscapeForTerminal;
using hux::aggrlisten::SizeNoSenderWrites;

constexpr const char* kDefaultAddress = "127.0.0.1:8034";
// Distinct names counted per second; a flood of made-up names cannot grow memory past this.
constexpr std::size_t kMaxNamesPerSecond = 100000;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: hux-aggr-listen [--no-timestamps] [--summary | --top] [ADDRESS]\n"
               "  ADDRESS          UDP host:port to bind (default %s; [v6]:port for IPv6)\n"
               "  --no-timestamps  leave the time stamp out of observation lines\n"
               "  --summary        print a per-second summary instead of observations\n"
               "%s",
               kDefaultAddress, hux::aggrlisten::kTopUsage);
}

// Binds a datagram socket to "host:port" / "[host]:port"; -1 with a message on failure.
int bindUdp(const std::string& address, std::string& bound) {
  auto split = hux::aggregator::SplitHostPort(address);
  if (!split) {
    std::fprintf(stderr, "hux-aggr-listen: %s\n", split.Err().Message().c_str());
    return -1;
  }
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "hux-aggr-listen: %s: %s\n", address.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    std::fprintf(stderr, "hux-aggr-listen: bind %s: %s\n", address.c_str(), lastErr.c_str());
    return -1;
  }
  // A large receive buffer so bursts from the paced sender are not lost while we print.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = hux::aggregator::SockaddrText(ss);
  return fd;
}

struct Summary {
  long long second = -1;
  long long datagrams = 0;
  long long observations = 0;
  long long bytes = 0;
  std::unordered_set<std::string> names;
  bool namesCapped = false;

  void print() {
    std::printf("%lld datagrams=%lld observations=%lld bytes=%lld names=%s%zu\n", second,
                datagrams, observations, bytes, namesCapped ? ">=" : "", names.size());
    std::fflush(stdout);
  }
  void reset(long long s) {
    second = s;
    datagrams = observations = bytes = 0;
    names.clear();
    namesCapped = false;
  }
};

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             hux::runtime::SystemClock().Now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  bool withTimestamps = true;
  bool summary = false;
  std::string address = kDefaultAddress;
  bool addressGiven = false;
  hux::aggrlisten::TopOptions top;
  std::string topErr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-timestamps") {
      withTimestamps = false;
    } else if (a == "--summary") {
      summary = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("hux-aggr-listen version %s\n",
                  std::string(hux::version::kVersion).c_str());
      return 0;
    } else if (int took = hux::aggrlisten::ParseTopOption(a, top, &topErr); took != 0) {
      if (took < 0) {
        std::fprintf(stderr, "hux-aggr-listen: %s\n", topErr.c_str());
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "hux-aggr-listen: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else if (!addressGiven) {
      address = a;
      addressGiven = true;
    } else {
      usage(stderr);
      return 2;
    }
  }

  std::string bound;
  int fd = bindUdp(address, bound);
  if (fd < 0) {
    return 1;
  }
  std::fprintf(stderr, "hux-aggr-listen: listening on %s\n", bound.c_str());
  std::fflush(stderr);
  if (top.enabled) {
    return hux::aggrlisten::RunTop(fd, bound, top);
  }

  Summary sum;
  sum.reset(nowSeconds());
  std::vector<std::uint8_t> buf(65536);
  std::string out;
  for (;;) {
    if (summary) {
      long long s = nowSeconds();
      if (s != sum.second) {
        sum.print();
        sum.reset(s);
      }
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, summary ? 100 : -1);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "hux-aggr-listen: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (ready <= 0) {
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) {
        std::fprintf(stderr, "hux-aggr-listen: recvfrom: %s\n", std::strerror(errno));
      }
      continue;
    }
    if (static_cast<std::size_t>(n) > buf.size()) {
      std::fprintf(stderr, "hux-aggr-listen: malformed datagram from %s (%zd bytes): too large\n",
                   hux::aggregator::SockaddrText(from).c_str(), n);
      continue;
    }
    auto dec = DecodeDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!dec.Ok()) {
      std::fprintf(stderr, "hux-aggr-listen: malformed datagram from %s (%zd bytes): %s\n",
                   hux::aggregator::SockaddrText(from).c_str(), n,
                   EscapeForTerminal(dec.Err().Message()).c_str());
      std::fflush(stderr);
      continue;
    }
    if (const std::string why = SizeNoSenderWrites(dec->encoding, static_cast<std::size_t>(n));
        !why.empty()) {
      std::fprintf(stderr, "hux-aggr-listen: unexpected datagram from %s (%zd bytes): %s\n",
                   hux::aggregator::SockaddrText(from).c_str(), n, why.c_str());
      std::fflush(stderr);
    }
    if (summary) {
      ++sum.datagrams;
      sum.bytes += n;
      sum.observations += static_cast<long long>(dec->observations.size());
      for (const auto& o : dec->observations) {
        if (sum.names.size() < kMaxNamesPerSecond) {
          sum.names.insert(o.Name);
        } else if (!sum.names.count(o.Name)) {
          sum.namesCapped = true;
        }
      }
      continue;
    }
    out.clear();
    for (const auto& o : dec->observations) {
      out += EscapeForTerminal(FormatObservationLine(o, dec->encoding, withTimestamps));
      out.push_back('\n');
    }
    if (!out.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
  }
}
