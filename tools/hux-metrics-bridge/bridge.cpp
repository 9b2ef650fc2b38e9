#include "bridge.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "aggregator/binary_encoding.h"
#include "aggregator/client.h"
#include "aggregator/decoder.h"
#include "log/log.h"

namespace hux::bridge {

namespace {

constexpr std::size_t kReceiveBuffer = 65536;
constexpr int kMaxConnections = 16;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(30);

// The longest plain line: a 20-digit host, a 255-byte name, the longest plain decimal of a
// double with "us" (329), the type letter and three blanks.
constexpr std::size_t kMaxPlainLine = 20 + 1 + 255 + 1 + 329 + 1 + 1;

struct Sample {
  std::string labels;  // `reason="x"` or ""
  double value;
};

void family(std::string& out, Format f, std::string_view name, std::string_view type,
            std::string_view help, const std::vector<Sample>& samples) {
  const bool counter = type == "counter";
  std::string shown(name);
  if (counter && f == Format::kText004) {
    shown += "_total";
  }
  if (f == Format::kOpenMetrics) {
    out += "# TYPE " + shown + " " + std::string(type) + "\n# HELP " + shown + " " +
           std::string(help) + "\n";
  } else {
    out += "# HELP " + shown + " " + std::string(help) + "\n# TYPE " + shown + " " +
           std::string(type) + "\n";
  }
  for (const auto& s : samples) {
    out += name;
    if (counter) {
      out += "_total";
    }
    if (!s.labels.empty()) {
      out += "{" + s.labels + "}";
    }
    out.push_back(' ');
    AppendValue(s.value, out);
    out.push_back('\n');
  }
}

int bindSocket(const std::string& address, int type, std::string& bound, std::string& err) {
  auto split = aggregator::SplitHostPort(address);
  if (!split) {
    err = split.Err().Message();
    return -1;
  }
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    err = address + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  err = "no address";
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (type == SOCK_STREAM) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      err = "bind " + address + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = aggregator::SockaddrText(ss);
  }
  return fd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string response(int status, std::string_view reason, std::string_view type,
                     const std::string& body, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  if (!head) {
    out += body;
  }
  return out;
}

bool waitFd(runtime::Clock& clock, int fd, short events, runtime::MonoTime deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic())
            .count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

std::string_view MalformedReason(Malformed m) {
  switch (m) {
    case Malformed::kOversized:
      return "oversized";
    case Malformed::kTruncated:
      return "truncated";
    case Malformed::kUndecodable:
      return "undecodable";
    default:
      return "none";
  }
}

std::size_t MaxDatagramSize() { return aggregator::kMaxDatagramSize + kMaxPlainLine; }

Bridge::Bridge(BridgeOptions options, runtime::Clock& clock, const Reference& ref)
    : options_(std::move(options)),
      clock_(clock),
      store_(ref, options_.store, clock),
      badLog_("hux-metrics-bridge: malformed datagram:",
              [](const std::string& p, const runtime::Error& e) { log::Warnln(p, e); }, 6) {}

Bridge::~Bridge() {
  Stop();
  for (int fd : {udpFd_, httpFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

runtime::Status Bridge::Open() {
  std::string err;
  udpFd_ = bindSocket(options_.listenUdp, SOCK_DGRAM, udpBound_, err);
  if (udpFd_ < 0) {
    return runtime::Error("listen-udp " + options_.listenUdp + ": " + err);
  }
  // Room for the bursts of a whole fleet's second while a scrape holds the store.
  int size = 8 << 20;
  ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  httpFd_ = bindSocket(options_.listenHttp, SOCK_STREAM, httpBound_, err);
  if (httpFd_ < 0) {
    return runtime::Error("listen-http " + options_.listenHttp + ": " + err);
  }
  if (::pipe(stopPipe_) != 0) {
    return runtime::Error(std::string("pipe: ") + std::strerror(errno));
  }
  if (!options_.remote.url.empty()) {
    auto w = RemoteWriter::Create(options_.remote, clock_);
    if (!w) {
      return w.Err();
    }
    writer_ = std::move(*w);
  }
  return {};
}

void Bridge::malformed(Malformed m, const std::string& why) {
  stats_.malformed[static_cast<int>(m)].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(badLogMu_);
  badLog_.Error(clock_.Now(), runtime::Error(std::string(MalformedReason(m)) + ": " + why));
}

void Bridge::HandleDatagram(std::span<const std::uint8_t> bytes, bool truncated) {
  stats_.datagrams.fetch_add(1, std::memory_order_relaxed);
  stats_.bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (truncated || bytes.size() > MaxDatagramSize()) {
    malformed(Malformed::kOversized, std::to_string(bytes.size()) + (truncated ? "+" : "") +
                                         " bytes, more than any sender writes");
    return;
  }
  auto dec = aggregator::DecodeDatagram(bytes);
  if (!dec) {
    // A binary datagram shorter than its header, or than the length its header gives.
    bool cut = !bytes.empty() && bytes[0] < 0x20 &&
               (bytes.size() < aggregator::kBinaryHeaderSize ||
                ((std::size_t{bytes[0]} << 8) | bytes[1]) > bytes.size());
    std::string why = dec.Err().Message();
    if (why.size() > 200) {
      why = why.substr(0, 200) + "...";
    }
    std::string shown;
    AppendEscaped(why, true, shown);
    malformed(cut ? Malformed::kTruncated : Malformed::kUndecodable, shown);
    return;
  }
  if (writer_) {
    store_.Add(dec->observations, clock_.Now(), [this](Point&& p) {
      points_.push_back(std::move(p));
    });
    writer_->Enqueue(points_);
  } else {
    store_.Add(dec->observations, clock_.Now());
  }
}

std::string Bridge::health(Format f) {
  std::string out;
  family(out, f, "hux_metrics_bridge_datagrams", "counter", "Datagrams received.",
         {{"", double(stats_.datagrams.load())}});
  family(out, f, "hux_metrics_bridge_received_bytes", "counter",
         "Bytes of the datagrams received.", {{"", double(stats_.bytes.load())}});
  std::vector<Sample> bad;
  for (int i = 0; i < static_cast<int>(Malformed::kCount); ++i) {
    bad.push_back({"reason=\"" + std::string(MalformedReason(static_cast<Malformed>(i))) + "\"",
                   double(stats_.malformed[i].load())});
  }
  family(out, f, "hux_metrics_bridge_datagrams_malformed", "counter",
         "Datagrams dropped whole: larger than any sender writes, cut short, or not either "
         "encoding.",
         bad);
  const StoreStats& ss = store_.Stats();
  family(out, f, "hux_metrics_bridge_observations", "counter",
         "Observations taken into a series.", {{"", double(ss.observations.load())}});
  std::vector<Sample> refused;
  for (int i = 1; i < static_cast<int>(Refusal::kCount); ++i) {
    refused.push_back({"reason=\"" + std::string(RefusalReason(static_cast<Refusal>(i))) + "\"",
                       double(ss.refused[i].load())});
  }
  family(out, f, "hux_metrics_bridge_observations_refused", "counter",
         "Observations not taken: a name over 255 bytes, a type other than the reference's, "
         "a count or duration that is not a finite non-negative number, or a new series "
         "beyond the limit.",
         refused);
  family(out, f, "hux_metrics_bridge_series", "gauge", "Series held.",
         {{"", double(store_.SeriesCount())}});
  family(out, f, "hux_metrics_bridge_series_limit", "gauge",
         "Most series held at once (--max-series).",
         {{"", double(store_.Options().maxSeries)}});
  family(out, f, "hux_metrics_bridge_series_created", "counter", "Series created.",
         {{"", double(ss.seriesCreated.load())}});
  family(out, f, "hux_metrics_bridge_series_expired", "counter",
         "Series dropped after going unseen for --series-ttl.",
         {{"", double(ss.seriesExpired.load())}});
  family(out, f, "hux_metrics_bridge_scrapes", "counter", "Pages of /metrics served.",
         {{"", double(stats_.scrapes.load())}});
  family(out, f, "hux_metrics_bridge_scrape_duration_seconds", "gauge",
         "Time the previous page of /metrics took to make.",
         {{"", double(stats_.lastScrapeNanos.load()) / 1e9}});
  if (writer_) {
    const RemoteWriteStats& ws = writer_->Stats();
    family(out, f, "hux_metrics_bridge_remote_write_sent_points", "counter",
           "Points the remote-write store took.", {{"", double(ws.sent.load())}});
    std::vector<Sample> dropped;
    for (int i = 0; i < static_cast<int>(DropReason::kCount); ++i) {
      dropped.push_back(
          {"reason=\"" + std::string(DropReasonName(static_cast<DropReason>(i))) + "\"",
           double(ws.dropped[i].load())});
    }
    family(out, f, "hux_metrics_bridge_remote_write_dropped_points", "counter",
           "Points given up: the queue was full, the store refused them, or the bridge "
           "stopped first.",
           dropped);
    family(out, f, "hux_metrics_bridge_remote_write_requests", "counter",
           "Remote-write requests made, retries included.", {{"", double(ws.requests.load())}});
    family(out, f, "hux_metrics_bridge_remote_write_retries", "counter",
           "Requests repeated after a 5xx or 429 answer or a failure to reach the store.",
           {{"", double(ws.retries.load())}});
    family(out, f, "hux_metrics_bridge_remote_write_queue_points", "gauge",
           "Points waiting to be sent.", {{"", double(writer_->QueueLength())}});
    family(out, f, "hux_metrics_bridge_remote_write_queue_capacity", "gauge",
           "Most points the queue holds.", {{"", double(writer_->Options().queueCapacity)}});
  }
  return out;
}

std::string Bridge::Page(Format format) {
  const auto t0 = clock_.Monotonic();
  std::string page;
  store_.Render(format, page, health(format));
  stats_.scrapes.fetch_add(1, std::memory_order_relaxed);
  stats_.lastScrapeNanos.store(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Monotonic() - t0)
          .count()));
  return page;
}

std::string Bridge::Answer(std::string_view head) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", false);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool isHead = method == "HEAD";
  if (method != "GET" && !isHead) {
    return response(405, "Method Not Allowed", "text/plain; charset=utf-8",
                    "only GET and HEAD\n", false);
  }
  std::string accept;
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) {
      end = head.size();
    }
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = h.find(':');
    if (colon != std::string_view::npos && lower(h.substr(0, colon)) == "accept") {
      accept += std::string(h.substr(colon + 1));
    }
  }
  if (target == "/metrics") {
    Format f = FormatForAccept(accept);
    return response(200, "OK", ContentType(f), Page(f), isHead);
  }
  if (target == "/") {
    return response(200, "OK", "text/html; charset=utf-8",
                    "<html><head><title>hux-metrics-bridge</title></head><body>"
                    "<h1>hux-metrics-bridge</h1><p><a href=\"/metrics\">Metrics</a></p>"
                    "</body></html>\n",
                    isHead);
  }
  return response(404, "Not Found", "text/plain; charset=utf-8", "not found\n", isHead);
}

void Bridge::serveConnection(int fd) {
  const auto readBy = clock_.Monotonic() + kReadLimit;
  std::string head;
  char buf[4096];
  bool complete = false;
  while (head.size() <= kMaxRequestHead && waitFd(clock_, fd, POLLIN, readBy)) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      break;
    }
    head.append(buf, static_cast<std::size_t>(n));
    if (std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      head.resize(end + 2);
      complete = true;
      break;
    }
  }
  if (complete || head.size() > kMaxRequestHead) {
    std::string out = complete ? Answer(head)
                               : response(431, "Request Header Fields Too Large",
                                          "text/plain; charset=utf-8", "too large\n", false);
    const auto writeBy = clock_.Monotonic() + kWriteLimit;
    std::size_t off = 0;
    while (off < out.size() && waitFd(clock_, fd, POLLOUT, writeBy)) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

void Bridge::serveLoop() {
  for (;;) {
    pollfd p[2] = {{httpFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (stopping_.load()) {
      return;
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) {
      continue;
    }
    int fd = ::accept(httpFd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connections_.load() >= kMaxConnections) {
      static constexpr char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(fd, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    connections_.fetch_add(1);
    std::thread([this, fd] {
      serveConnection(fd);
      connections_.fetch_sub(1);
    }).detach();
  }
}

void Bridge::receiveLoop() {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  // Expiry runs a few times per time to live, at least every 10 s.
  const auto sweep = std::max<runtime::Duration>(
      std::chrono::seconds(1),
      std::min<runtime::Duration>(options_.store.ttl / 4, std::chrono::seconds(10)));
  auto nextSweep = clock_.Monotonic() + sweep;
  for (;;) {
    pollfd p[2] = {{udpFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (stopping_.load()) {
      return;
    }
    if (clock_.Monotonic() >= nextSweep) {
      store_.Expire();
      nextSweep = clock_.Monotonic() + sweep;
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) {
      continue;
    }
    // Everything that is waiting, then back to poll.
    for (int i = 0; i < 256; ++i) {
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(udpFd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        break;
      }
      HandleDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                     (msg.msg_flags & MSG_TRUNC) != 0);
    }
  }
}

void Bridge::Run() {
  if (writer_) {
    writer_->Start();
  }
  std::thread http([this] { serveLoop(); });
  receiveLoop();
  http.join();
  // Answers in progress finish within their write limit.
  const auto until = clock_.Monotonic() + kWriteLimit;
  while (connections_.load() > 0 && clock_.Monotonic() < until) {
    clock_.SleepFor(std::chrono::milliseconds(10));
  }
  if (writer_) {
    writer_->Stop(options_.drainOnStop);
  }
}

void Bridge::Stop() {
  if (!stopping_.exchange(true) && stopPipe_[1] >= 0) {
    char c = 1;
    (void)::write(stopPipe_[1], &c, 1);
  }
}

}  // namespace hux::bridge
