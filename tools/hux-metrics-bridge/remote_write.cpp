#include "remote_write.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include "log/log.h"
#include "net/transport.h"
#include "net/url.h"
#include "prof/proto_writer.h"
#include "sys/explogger.h"

#ifdef HUX_HAVE_SNAPPY
#include <snappy-c.h>
#endif

namespace hux::bridge {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A secret file's contents without the line end editors leave.
runtime::Result<std::string> readSecret(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return runtime::Error("read " + path + ": cannot open");
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

bool sameSeries(const Point& a, const Point& b) {
  return a.family == b.family && a.suffix == b.suffix && a.host == b.host &&
         a.labelValue == b.labelValue;
}

void label(prof::ProtoWriter& ts, std::string_view name, std::string_view value) {
  prof::ProtoWriter l;
  l.Bytes(1, name);
  l.Bytes(2, value);
  ts.Message(1, l);
}

// Retry-After in seconds, when the answer gives one.
runtime::Duration retryAfter(const net::HttpResponse& r) {
  std::string v = r.Header("Retry-After");
  if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), ::isdigit)) {
    return runtime::Duration(0);
  }
  return std::chrono::seconds(std::stoi(v));
}

}  // namespace

std::string_view DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::kQueueFull:
      return "queue_full";
    case DropReason::kRejected:
      return "rejected";
    case DropReason::kShutdown:
      return "shutdown";
    default:
      return "none";
  }
}

std::string EncodeWriteRequest(std::span<const Point> points) {
  std::vector<std::size_t> order(points.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Point& x = points[a];
    const Point& y = points[b];
    if (x.family != y.family) {
      return x.family->name < y.family->name ||
             (x.family->name == y.family->name && x.family < y.family);
    }
    if (x.suffix != y.suffix) {
      return x.suffix < y.suffix;
    }
    if (x.host != y.host) {
      return x.host < y.host;
    }
    if (x.labelValue != y.labelValue) {
      return x.labelValue < y.labelValue;
    }
    return x.timestampMs < y.timestampMs;
  });
  prof::ProtoWriter req;
  std::size_t i = 0;
  while (i < order.size()) {
    const Point& first = points[order[i]];
    prof::ProtoWriter ts;
    label(ts, "__name__", PointName(first));
    const std::string host = std::to_string(first.host);
    const bool labelled = !first.labelName.empty();
    if (labelled && first.labelName < "host_id") {
      label(ts, first.labelName, first.labelValue);
    }
    label(ts, "host_id", host);
    if (labelled && first.labelName > "host_id") {
      label(ts, first.labelName, first.labelValue);
    }
    std::int64_t lastTs = 0;
    bool any = false;
    for (; i < order.size() && sameSeries(points[order[i]], first); ++i) {
      const Point& p = points[order[i]];
      if (any && p.timestampMs == lastTs) {
        continue;  // one value per time stamp: the store would take only one anyway
      }
      prof::ProtoWriter s;
      s.Double(1, p.value);
      s.Int64(2, p.timestampMs);
      ts.Message(2, s);
      lastTs = p.timestampMs;
      any = true;
    }
    req.Message(1, ts);
  }
  return req.Take();
}

bool SnappyAvailable() {
#ifdef HUX_HAVE_SNAPPY
  return true;
#else
  return false;
#endif
}

std::string SnappyCompress(std::string_view raw) {
#ifdef HUX_HAVE_SNAPPY
  std::string out(snappy_max_compressed_length(raw.size()), '\0');
  std::size_t len = out.size();
  if (snappy_compress(raw.data(), raw.size(), out.data(), &len) != SNAPPY_OK) {
    return {};
  }
  out.resize(len);
  return out;
#else
  (void)raw;
  return {};
#endif
}

runtime::Result<std::unique_ptr<RemoteWriter>> RemoteWriter::Create(RemoteWriteOptions options,
                                                                    runtime::Clock& clock) {
  if (!SnappyAvailable()) {
    return runtime::Error("remote write: this build has no snappy compression");
  }
  auto url = net::Url::Parse(options.url);
  if (!url) {
    return url.Err();
  }
  if (url->Scheme() != "http" && url->Scheme() != "https") {
    return runtime::Error("remote write URL " + url->Redacted() + ": scheme must be http or https");
  }
  if (!options.passwordFile.empty() && options.username.empty()) {
    return runtime::Error("remote write: a password file needs a user name");
  }
  if (!options.passwordFile.empty() && !options.bearerTokenFile.empty()) {
    return runtime::Error("remote write: give a bearer token or basic authentication, not both");
  }
  net::TransportOptions to;
  to.tls.verify = !options.skipVerify;
  if (!options.caFile.empty()) {
    auto pem = readSecret(options.caFile);
    if (!pem) {
      return pem.Err();
    }
    to.tls.roots = net::RootSource::kPem;
    to.tls.rootsPem = *pem;
  }
  to.requestTimeout = options.requestTimeout;
  auto transport = net::Transport::Create(std::move(to), clock);
  if (!transport) {
    return transport.Err();
  }
  return std::make_unique<RemoteWriter>(std::move(options), *transport, clock);
}

RemoteWriter::RemoteWriter(RemoteWriteOptions options, std::shared_ptr<net::HttpClient> client,
                           runtime::Clock& clock)
    : options_(std::move(options)), client_(std::move(client)), clock_(clock) {}

RemoteWriter::~RemoteWriter() { Stop(runtime::Duration(0)); }

void RemoteWriter::drop(DropReason r, std::size_t n) {
  stats_.dropped[static_cast<int>(r)].fetch_add(n, std::memory_order_relaxed);
}

void RemoteWriter::Enqueue(std::vector<Point>& points) {
  if (points.empty()) {
    return;
  }
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& p : points) {
      if (queue_.size() >= options_.queueCapacity || stopping_) {
        ++dropped;
        continue;
      }
      queue_.push_back(std::move(p));
    }
    if (queue_.size() >= options_.batchSize) {
      wake_.Notify();
    }
  }
  points.clear();
  if (dropped != 0) {
    drop(DropReason::kQueueFull, dropped);
  }
}

std::size_t RemoteWriter::QueueLength() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RemoteWriter::Start() {
  thread_ = std::thread([this] { run(); });
}

void RemoteWriter::Stop(runtime::Duration drain) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      drainDeadline_ = clock_.Monotonic() + drain;
    }
    wake_.Notify();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    drop(DropReason::kShutdown, queue_.size());
    queue_.clear();
  }
}

runtime::Result<std::vector<net::HttpHeader>> RemoteWriter::authHeaders() {
  std::vector<net::HttpHeader> h;
  // Read at every request, so a rotated secret is taken without a restart.
  if (!options_.bearerTokenFile.empty()) {
    auto token = readSecret(options_.bearerTokenFile);
    if (!token) {
      return token.Err();
    }
    h.push_back({"Authorization", "Bearer " + *token});
  } else if (!options_.username.empty()) {
    std::string password;
    if (!options_.passwordFile.empty()) {
      auto p = readSecret(options_.passwordFile);
      if (!p) {
        return p.Err();
      }
      password = *p;
    }
    h.push_back({"Authorization", "Basic " + base64(options_.username + ":" + password)});
  }
  return h;
}

void RemoteWriter::run() {
  std::vector<Point> batch;
  for (;;) {
    const runtime::MonoTime flushBy = clock_.Monotonic() + options_.flushInterval;
    for (;;) {
      wake_.Reset();
      {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= options_.batchSize) {
          break;
        }
      }
      if (!clock_.WaitUntil(wake_, flushBy)) {
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ && (queue_.empty() || clock_.Monotonic() >= drainDeadline_)) {
        return;
      }
      const std::size_t n = std::min(queue_.size(), options_.batchSize);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!batch.empty()) {
      send(batch);
      batch.clear();
    }
  }
}

void RemoteWriter::send(std::vector<Point>& batch) {
  static sys::ExpLoggerState failLog(
      "hux-metrics-bridge: remote write:",
      [](const std::string& p, const runtime::Error& e) { log::Warnln(p, e); }, 6);
  const std::string body = SnappyCompress(EncodeWriteRequest(batch));
  runtime::Duration backoff = options_.minBackoff;
  for (;;) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = options_.url;
    req.body = body;
    req.timeout = options_.requestTimeout;
    req.headers = {{"Content-Encoding", "snappy"},
                   {"Content-Type", "application/x-protobuf"},
                   {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                   {"User-Agent", options_.userAgent}};
    auto auth = authHeaders();
    if (!auth) {
      failLog.Error(clock_.Now(), auth.Err());
    } else {
      req.headers.insert(req.headers.end(), auth->begin(), auth->end());
      stats_.requests.fetch_add(1, std::memory_order_relaxed);
      auto r = client_->Do(req);
      if (r && r->status >= 200 && r->status < 300) {
        stats_.sent.fetch_add(batch.size(), std::memory_order_relaxed);
        failLog.Reset();
        return;
      }
      if (r && r->status != 429 && r->status < 500) {
        // The store refuses these points for good (a bad sample, out of its time window).
        drop(DropReason::kRejected, batch.size());
        failLog.Error(clock_.Now(),
                      runtime::Error(std::to_string(batch.size()) + " points dropped: status " +
                                     std::to_string(r->status) + ": " +
                                     r->body.substr(0, 200)));
        return;
      }
      if (r) {
        backoff = std::max(backoff, std::min(retryAfter(*r), options_.maxBackoff));
        failLog.Error(clock_.Now(),
                      runtime::Error("status " + std::to_string(r->status) + ", retrying"));
      } else {
        failLog.Error(clock_.Now(), runtime::Error(r.Err().Message() +
                                                                       ", retrying"));
      }
    }
    stats_.retries.fetch_add(1, std::memory_order_relaxed);
    const runtime::MonoTime until = clock_.Monotonic() + backoff;
    for (;;) {
      wake_.Reset();
      runtime::MonoTime end = until;
      {
        std::lock_guard lock(mu_);
        // Shutting down: wait out the back-off only while the drain time lasts.
        if (stopping_) {
          end = std::min(until, drainDeadline_);
        }
      }
      if (!clock_.WaitUntil(wake_, end) || clock_.Monotonic() >= end) {
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ && clock_.Monotonic() >= drainDeadline_) {
        drop(DropReason::kShutdown, batch.size());
        return;
      }
    }
    backoff = std::min(backoff * 2, options_.maxBackoff);
  }
}

}  // namespace hux::bridge
