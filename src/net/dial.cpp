#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "net/addr.h"
#include "runtime/task.h"
#include "text/text.h"

namespace hux::net {

namespace {

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "?";
}

void setKeepAlive(int fd, runtime::Duration period) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The kernel takes whole seconds; round up as a period of 22.5 s must not probe sooner.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int s = static_cast<int>(std::max<long long>(secs, 1));
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- Name lookup within the dial's bounds.
//
// getaddrinfo() blocks for as long as the name service takes (resolv.conf's timeout times its
// attempts times its servers, or for ever with a hung NSS module) and cannot be interrupted.
// It runs on a task of its own while the dial waits at most until its deadline or cancel; a
// lookup given up on finishes by itself and frees what it found. The system resolver is kept
// (rather than a DNS library of our own) so that names resolve exactly as for every other
// program on the host: /etc/hosts, nsswitch.conf or nsdispatch, whatever the operator set up.

// Lookups still running, given up on or not. Each holds a thread; a name service that hangs
// for good must not make every dial add one more.
std::atomic<int> gLookupsRunning{0};
constexpr int kMaxLookupsRunning = 32;
// How often a waiting dial looks at its cancel latch and its (possibly manual) clock.
constexpr auto kLookupSlice = std::chrono::milliseconds(20);

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the dial stopped waiting: the task frees the result
  int gai = 0;
  addrinfo* res = nullptr;
};

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// 0 and the addresses, a getaddrinfo() error code, or the dial error for a lookup that did
// not finish in time (`timedOut` / `canceled` say which).
int lookupWithin(const Context& ctx, const std::string& host, const std::string& port,
                 const addrinfo& hints, AddrInfoPtr& out, IoError& bound) {
  if (hints.ai_flags & AI_NUMERICHOST) {
    addrinfo* res = nullptr;  // an address: nothing to ask, never blocks
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    out.reset(res);
    return gai;
  }
  if (gLookupsRunning.fetch_add(1) >= kMaxLookupsRunning) {
    gLookupsRunning.fetch_sub(1);
    bound = {IoError::Kind::kSystem, EAGAIN};
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    runtime::Go("net.lookup", [lookup, host, port, hints] {
      addrinfo* res = nullptr;
      int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      gLookupsRunning.fetch_sub(1);
      std::lock_guard<std::mutex> lock(lookup->mu);
      if (lookup->abandoned) {
        if (res != nullptr) {
          freeaddrinfo(res);
        }
        return;
      }
      lookup->gai = gai;
      lookup->res = res;
      lookup->done = true;
      lookup->cv.notify_all();
    });
  } catch (const std::exception&) {
    gLookupsRunning.fetch_sub(1);
    bound = {IoError::Kind::kSystem, EAGAIN};
    return 0;
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  for (;;) {
    if (lookup->done) {
      out.reset(lookup->res);
      lookup->res = nullptr;
      return lookup->gai;
    }
    if (ctx.Canceled() || ctx.Expired()) {
      lookup->abandoned = true;
      bound = {ctx.Canceled() ? IoError::Kind::kCanceled : IoError::Kind::kTimeout, 0};
      return 0;
    }
    lookup->cv.wait_for(lock, kLookupSlice);
  }
}

// One connect attempt to one resolved address.
runtime::Result<ConnPtr> connectOne(const addrinfo* ai, const Context& ctx,
                                    runtime::Duration keepAlive, const std::string& net) {
  std::string remote = sockaddrText(ai->ai_addr);
  auto fail = [&](const std::string& why) {
    return runtime::Error("dial " + net + " " + remote + ": " + why);
  };
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
  if (fd < 0) {
    return fail(std::string("socket: ") + std::strerror(errno));
  }
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } guard{fd};
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  if (rc < 0) {
    IoError err = WaitFd(fd, POLLOUT, ctx);
    if (err) {
      return fail(err.Text());
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      return fail(std::string("connect: ") + std::strerror(soErr));
    }
  }
  setKeepAlive(fd, keepAlive);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  std::string localText;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
    localText = sockaddrText(reinterpret_cast<sockaddr*>(&local));
  }
  guard.fd = -1;
  return std::make_unique<Conn>(fd, localText, remote);
}

runtime::Result<ConnPtr> dialNoLog(runtime::Clock& clock, const Context& ctx,
                                   std::string_view network, std::string_view address,
                                   runtime::Duration dialTimeout) {
  std::string net(network);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return runtime::Error("dial " + net + ": unknown network " + net);
  }
  auto hp = SplitHostPort(address);
  if (!hp) {
    return runtime::Error("dial " + net + ": " + hp.Err().Message());
  }
  Context bounded = ctx;
  if (dialTimeout > runtime::Duration::zero()) {
    bounded = ctx.WithDeadline(clock, clock.Monotonic() + dialTimeout);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (IpAddr::Parse(hp->host)) {
    hints.ai_flags |= AI_NUMERICHOST;
  }
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  AddrInfoPtr guard(nullptr, freeaddrinfo);
  IoError bound;
  int gai = lookupWithin(bounded, host, hp->port, hints, guard, bound);
  if (bound) {
    std::string why = bound.kind == IoError::Kind::kSystem && bound.sysErrno == EAGAIN
                          ? "too many lookups in progress"
                          : bound.Text();
    return runtime::Error("dial " + net + ": lookup " + hp->host + ": " + why);
  }
  if (gai != 0) {
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host" : gai_strerror(gai);
    if (gai == EAI_SERVICE) {
      return runtime::Error("dial " + net + ": lookup " + net + "/" + hp->port +
                            ": unknown port");
    }
    return runtime::Error("dial " + net + ": lookup " + hp->host + ": " + why);
  }
  std::optional<runtime::Error> first;
  for (const addrinfo* ai = guard.get(); ai != nullptr; ai = ai->ai_next) {
    auto conn = connectOne(ai, bounded, KeepAlivePeriod(dialTimeout), net);
    if (conn) {
      return conn;
    }
    if (!first) {
      first = conn.Err();
    }
    if (bounded.Expired() || bounded.Canceled()) {
      break;
    }
  }
  return first.value_or(runtime::Error("dial " + net + ": no addresses for " + hp->host));
}

}  // namespace

runtime::Result<AddrInfoList> LookupWithin(const Context& ctx, const std::string& host,
                                           const std::string& port, const addrinfo& hints) {
  addrinfo h = hints;
  if (IpAddr::Parse(host)) {
    h.ai_flags |= AI_NUMERICHOST;
  }
  AddrInfoPtr found(nullptr, freeaddrinfo);
  IoError bound;
  int gai = lookupWithin(ctx, host, port, h, found, bound);
  if (bound) {
    return runtime::Error("lookup " + host + ": " +
                          (bound.kind == IoError::Kind::kSystem && bound.sysErrno == EAGAIN
                               ? std::string("too many lookups in progress")
                               : bound.Text()));
  }
  if (gai != 0) {
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host"
                      : gai == EAI_SYSTEM                    ? std::string(std::strerror(errno))
                                                             : gai_strerror(gai);
    return runtime::Error("lookup " + host + ": " + why);
  }
  return AddrInfoList(found.release(), freeaddrinfo);
}

runtime::Result<ConnPtr> Dial(runtime::Clock& clock, const Context* ctx, std::string_view network,
                              std::string_view address, runtime::Duration dialTimeout) {
  auto conn = dialNoLog(clock, ctx != nullptr ? *ctx : Context{}, network, address, dialTimeout);
  if (!conn) {
    // The read/write time limit stays 0s: deadlines are set per request by the transport.
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                text::FormatDuration(dialTimeout), text::FormatDuration(runtime::Duration(0)),
                conn.Err().Message());
  }
  return conn;
}

runtime::Result<ConnPtr> TimeoutCapableDialer::DialContext(const Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address) {
  return net::Dial(clock_, &ctx, network, address, dialTimeout_);
}

}  // namespace hux::net
