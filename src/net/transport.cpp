// The one translation unit that compiles Boost.Beast, Asio and asio::ssl: the HTTP messages
// are Beast's, the bytes move over our own connections (net::Conn) so that every dialer,
// deadline and cancel latch applies, and TLS is asio::ssl over those connections.

#include "net/transport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "gzip/gzip.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/ca_roots.h"
#include "net/env_proxy.h"
#include "net/proxy/proxy.h"
#include "runtime/failure.h"
#include "text/text.h"

namespace hux::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// ---- Byte stream layers: the connection, TLS on top of it, TLS on top of TLS (https proxy).

class Layer {
 public:
  virtual ~Layer() = default;
  virtual size_t readSome(void* p, size_t n, error_code& ec) = 0;
  virtual size_t writeSome(const void* p, size_t n, error_code& ec) = 0;
};

error_code toErrorCode(const IoError& e) {
  switch (e.kind) {
    case IoError::Kind::kNone:
      return {};
    case IoError::Kind::kEof:
      return asio::error::eof;
    case IoError::Kind::kTimeout:
      return asio::error::timed_out;
    case IoError::Kind::kCanceled:
      return asio::error::operation_aborted;
    case IoError::Kind::kSystem:
      return error_code(e.sysErrno, boost::system::system_category());
  }
  return {};
}

class ConnLayer final : public Layer {
 public:
  explicit ConnLayer(Conn& c) : conn_(c) {}
  size_t readSome(void* p, size_t n, error_code& ec) override {
    IoError err;
    size_t got = conn_.ReadSome(p, n, err);
    ec = toErrorCode(err);
    return got;
  }
  size_t writeSome(const void* p, size_t n, error_code& ec) override {
    IoError err;
    size_t put = conn_.WriteSome(p, n, err);
    ec = toErrorCode(err);
    return put;
  }

 private:
  Conn& conn_;
};

// Never run: asio::ssl wants an executor from the layer below for timers that synchronous
// operations do not use.
asio::io_context& unusedIoContext() {
  static asio::io_context* ioc = new asio::io_context(1);
  return *ioc;
}

// What Beast and asio::ssl see: a synchronous stream over one of our layers.
class LayerRef {
 public:
  // Up to this much of a buffer sequence is copied into one write: a full TLS record.
  static constexpr size_t kGatherBytes = 16 * 1024;

  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = LayerRef;
  explicit LayerRef(Layer* layer) : layer_(layer) {}
  executor_type get_executor() { return unusedIoContext().get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        return layer_->readSome(b.data(), b.size(), ec);
      }
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }
  // Beast hands a request over as a sequence of many small buffers (one per header
  // fragment). Passing them on one by one would make each its own write() and, with TLS, its
  // own record; they are gathered so that a request leaves in as few writes as possible.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    const auto end = asio::buffer_sequence_end(buffers);
    auto it = asio::buffer_sequence_begin(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) {
      ++it;
    }
    if (it == end) {
      ec = {};
      return 0;
    }
    asio::const_buffer first(*it);
    if (first.size() >= kGatherBytes || std::next(it) == end) {
      return layer_->writeSome(first.data(), first.size(), ec);
    }
    gather_.clear();
    for (; it != end && gather_.size() < kGatherBytes; ++it) {
      asio::const_buffer b(*it);
      size_t take = std::min(b.size(), kGatherBytes - gather_.size());
      gather_.append(static_cast<const char*>(b.data()), take);
    }
    return layer_->writeSome(gather_.data(), gather_.size(), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

 private:
  Layer* layer_;
  std::string gather_;
};

class TlsLayer final : public Layer {
 public:
  TlsLayer(Layer* below, ssl::context& ctx) : stream_(LayerRef(below), ctx) {}

  // Runs the client handshake for `host`: SNI (for names, not addresses) and, when
  // verifying, the chain against the context's roots and the host name or address against
  // the certificate. "" on success, else the error text.
  std::string handshake(const std::string& host, bool verify, bool& timedOut, bool& canceled) {
    SSL* s = stream_.native_handle();
    bool isIp = IpAddr::Parse(host).has_value();
    if (!isIp && !host.empty()) {
      // SSL_set_tlsext_host_name is a macro with a C cast.
      SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
    }
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (isIp) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
      SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    if (!ec) {
      return "";
    }
    timedOut = ec == asio::error::timed_out;
    canceled = ec == asio::error::operation_aborted;
    long vr = SSL_get_verify_result(s);
    if (verify && vr != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(vr);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return "tls: handshake failure: EOF";
    }
    return "tls: handshake failure: " + ec.message();
  }

  size_t readSome(void* p, size_t n, error_code& ec) override {
    size_t got = stream_.read_some(asio::buffer(p, n), ec);
    if (ec == ssl::error::stream_truncated) {
      ec = asio::error::eof;  // a peer that closes without close_notify: plain end of stream
    }
    return got;
  }
  size_t writeSome(const void* p, size_t n, error_code& ec) override {
    return stream_.write_some(asio::buffer(p, n), ec);
  }

 private:
  ssl::stream<LayerRef> stream_;
};

// ---- Connections in use and in the idle pool.

struct PersistConn {
  ConnPtr conn;
  std::unique_ptr<ConnLayer> base;
  std::unique_ptr<TlsLayer> proxyTls;
  std::unique_ptr<TlsLayer> tls;
  Layer* top = nullptr;
  std::string key;
  bool absoluteForm = false;   // http through an HTTP proxy
  std::string proxyAuthorization;  // for absolute-form requests; never logged
  runtime::MonoTime idleSince{};
};

std::string basicAuth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) {
      continue;
    }
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) {
      return false;
    }
  }
  return true;
}

// Go's form of the method in client errors: "Get", "Post".
std::string opName(const std::string& method) {
  if (method.empty()) {
    return "Get";
  }
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    op.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return op;
}

// True when one of the ':'-separated directories holds a certificate under its hashed name
// (8 hex digits, '.', a digit: what openssl rehash and certctl make).
bool hasHashedCertificate(std::string_view dirs) {
  while (!dirs.empty()) {
    std::size_t sep = dirs.find(':');
    std::string dir(dirs.substr(0, sep));
    dirs = sep == std::string_view::npos ? std::string_view() : dirs.substr(sep + 1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() >= 10 && name[8] == '.' &&
          std::all_of(name.begin(), name.begin() + 8,
                      [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
          std::all_of(name.begin() + 9, name.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return true;
      }
    }
  }
  return false;
}

// The system's roots. Loading the bundle file parses every root (some 150) into memory,
// about a megabyte held for the life of the process, to check the one chain the service
// presents; the hashed directory gives the same roots, each read when a chain asks for
// its issuer. So the directory alone when it serves, the bundle when it does not (a
// system without hashed links) or when the environment names one.
void loadSystemRoots(SSL_CTX* ctx, const TlsSettings& tls) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::string dirs = tls.systemCertDir.empty() ? X509_get_default_cert_dir() : tls.systemCertDir;
  bool dirServes = hasHashedCertificate(dirs);
  if (dirServes) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    dirServes = lookup != nullptr &&
                X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM) == 1;
  }
  if (!dirServes || !tls.systemCertFile.empty()) {
    const std::string file =
        tls.systemCertFile.empty() ? X509_get_default_cert_file() : tls.systemCertFile;
    (void)X509_STORE_load_file(store, file.c_str());  // a missing bundle: no roots, as before
  }
  ERR_clear_error();
}

ssl::context makeSslContext(const TlsSettings& tls, std::string& err) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                  ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  switch (tls.roots) {
    case RootSource::kSystem:
      loadSystemRoots(ctx.native_handle(), tls);
      break;
    case RootSource::kEmbedded:
      SSL_CTX_set_cert_store(ctx.native_handle(), EmbeddedRootStore());
      break;
    case RootSource::kPem: {
      X509_STORE* store = X509_STORE_new();
      int added = AddPemCertificates(store, tls.rootsPem);
      if (added == 0) {
        X509_STORE_free(store);
        err = "tls: no certificate in the given root PEM";
      } else {
        SSL_CTX_set_cert_store(ctx.native_handle(), store);
      }
      break;
    }
  }
  return ctx;
}

enum class Phase { kConnect, kWrite, kHeader, kBody };

// How much of a body is read (and, for gzip, decoded) at a time.
constexpr size_t kBodyPieceBytes = 16 * 1024;

}  // namespace

// ---- The transport.

namespace {

// Connections kept open between requests, by pool key (scheme, destination and proxy with its
// user), newest last. Thread-safe.
class IdlePool {
 public:
  // The newest usable connection for `key`, after dropping every connection of any key that
  // has idled for `idleTimeout`; null when there is none.
  std::unique_ptr<PersistConn> Take(const std::string& key, runtime::MonoTime now,
                                    runtime::Duration idleTimeout) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front()->idleSince >= idleTimeout) {
        list.pop_front();
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto found = idle_.find(key);
    while (found != idle_.end() && !found->second.empty()) {
      std::unique_ptr<PersistConn> candidate = std::move(found->second.back());
      found->second.pop_back();
      if (!candidate->conn->UnusableWhileIdle()) {
        return candidate;
      }
    }
    return nullptr;
  }

  // Keeps `pc` for its key unless `maxPerKey` are kept already (then it is closed).
  void Put(const std::string& key, std::unique_ptr<PersistConn> pc, std::size_t maxPerKey) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = idle_[key];
    if (list.size() < maxPerKey) {
      list.push_back(std::move(pc));
    }
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> idle_;
};

}  // namespace

struct Transport::Impl {
  explicit Impl(ssl::context c) : sslCtx(std::move(c)) {}
  ssl::context sslCtx;
  IdlePool idle;
};

runtime::Result<std::shared_ptr<Transport>> Transport::Create(TransportOptions options,
                                                              runtime::Clock& clock) {
  std::string err;
  ssl::context ctx = makeSslContext(options.tls, err);
  if (!err.empty()) {
    return runtime::Error(err);
  }
  std::shared_ptr<Transport> t(new Transport(std::move(options), clock));
  t->impl_ = std::make_unique<Impl>(std::move(ctx));
  return t;
}

Transport::Transport(TransportOptions options, runtime::Clock& clock)
    : options_(std::move(options)), clock_(clock) {
  if (!options_.dialer) {
    options_.dialer = std::make_shared<TimeoutCapableDialer>(clock_, options_.limits.dialTimeout);
  }
}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { impl_->idle.Clear(); }

namespace {

// State of one request while it runs.
struct Exchange {
  runtime::Clock& clock;
  const TransportOptions& opts;
  ssl::context& sslCtx;
  Context ctx;  // the whole-request bounds
  Phase phase = Phase::kConnect;
  bool timedOutPhase = false;  // a per-phase limit (not the whole request) ran out

  Context phaseContext(runtime::Duration limit) const {
    return ctx.WithDeadline(clock, clock.Monotonic() + limit);
  }
  bool abandoned() const { return ctx.Canceled() || ctx.Expired(); }
};

// Text of an HTTP-level failure.
std::string failureText(const error_code& ec, Phase phase, const TransportLimits& limits) {
  if (ec == http::error::header_limit) {
    return "net/http: server response headers exceeded " +
           std::to_string(limits.maxResponseHeaderBytes) + " bytes; aborted";
  }
  if (ec == http::error::body_limit) {
    return "net/http: response body exceeds " + std::to_string(limits.maxResponseBodyBytes) +
           " bytes";
  }
  if (ec == asio::error::timed_out) {
    return phase == Phase::kHeader ? "net/http: timeout awaiting response headers"
                                   : "i/o timeout";
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return "EOF";
  }
  if (ec == http::error::partial_message) {
    return "unexpected EOF";
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "net/http: malformed HTTP response: " + ec.message();
  }
  if (ec.category() == boost::system::system_category()) {
    return std::strerror(ec.value());
  }
  return ec.message();
}

bool viaHttpProxy(const std::optional<Url>& proxyUrl) {
  return proxyUrl && proxyUrl->Scheme() != "socks5" && proxyUrl->Scheme() != "socks";
}

// The TCP connection of the first hop: the destination itself, an HTTP proxy, or the
// destination through a SOCKS proxy.
runtime::Result<ConnPtr> dialFirstHop(Exchange& x, const std::string& target,
                                      const std::optional<Url>& proxyUrl) {
  if (!proxyUrl) {
    return x.opts.dialer->DialContext(x.ctx, "tcp", target);
  }
  if (!viaHttpProxy(proxyUrl)) {
    Url p = *proxyUrl;
    auto socks = proxy::FromURL(&p, x.opts.dialer);
    if (!socks) {
      return socks.Err();
    }
    auto c = (*socks)->DialContext(x.ctx, "tcp", target);
    if (!c) {
      return runtime::Error("socks connect tcp " + p.Host() + "->" + target + ": " +
                            c.Err().Message());
    }
    return c;
  }
  std::string port = proxyUrl->Port();
  if (port.empty()) {
    port = proxyUrl->Scheme() == "https" ? "443" : "80";
  }
  auto c = x.opts.dialer->DialContext(x.ctx, "tcp", JoinHostPort(proxyUrl->Hostname(), port));
  if (!c) {
    return runtime::Error("proxyconnect tcp: " + c.Err().Message());
  }
  return c;
}

// Runs a TLS handshake with `host` over the connection's top layer, which it becomes;
// the error text, "" on success.
std::string startTls(Exchange& x, PersistConn& pc, std::unique_ptr<TlsLayer>& slot,
                     const std::string& host) {
  slot = std::make_unique<TlsLayer>(pc.top, x.sslCtx);
  pc.conn->SetContext(x.phaseContext(x.opts.limits.tlsHandshakeTimeout));
  bool timedOut = false;
  bool canceled = false;
  std::string err = slot->handshake(host, x.opts.tls.verify, timedOut, canceled);
  pc.conn->SetContext(x.ctx);
  if (timedOut && !x.abandoned()) {
    return "net/http: TLS handshake timeout";
  }
  pc.top = slot.get();
  return err;
}

// Asks the HTTP proxy on `pc` for a tunnel to `target` (CONNECT), which must be answered
// by a 200 and nothing after it.
runtime::Status connectTunnel(Exchange& x, PersistConn& pc, const std::string& target,
                              const std::string& auth) {
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!auth.empty()) {
    req.set(http::field::proxy_authorization, auth);
  }
  LayerRef s(pc.top);
  pc.conn->SetContext(x.ctx);
  error_code ec;
  http::write(s, req, ec);
  if (!ec) {
    beast::flat_buffer buf(x.opts.limits.maxResponseHeaderBytes + 4096);
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(x.opts.limits.maxResponseHeaderBytes));
    parser.skip(true);  // a 200 to CONNECT has no body: the tunnel follows
    pc.conn->SetContext(x.phaseContext(x.opts.limits.responseHeaderTimeout));
    http::read_header(s, buf, parser, ec);
    pc.conn->SetContext(x.ctx);
    if (!ec) {
      auto& res = parser.get();
      if (res.result_int() != 200) {
        return runtime::Error("proxyconnect tcp: proxy refused CONNECT: " +
                              std::to_string(res.result_int()) + " " + std::string(res.reason()));
      }
      if (buf.size() != 0) {
        return runtime::Error("proxyconnect tcp: proxy sent data after its CONNECT reply");
      }
    }
  }
  if (ec) {
    return runtime::Error("proxyconnect tcp: " + failureText(ec, Phase::kHeader, x.opts.limits));
  }
  return {};
}

// Opens the connection for `url` through `proxyUrl` (if any) and runs every handshake:
// proxy TLS, CONNECT, destination TLS.
runtime::Result<std::unique_ptr<PersistConn>> openConn(Exchange& x, const Url& url,
                                                       const std::optional<Url>& proxyUrl,
                                                       const std::string& key) {
  auto pc = std::make_unique<PersistConn>();
  pc->key = key;
  const std::string target = JoinHostPort(url.Hostname(), EffectivePort(url));
  auto conn = dialFirstHop(x, target, proxyUrl);
  if (!conn) {
    return conn.Err();
  }
  pc->conn = std::move(*conn);
  pc->base = std::make_unique<ConnLayer>(*pc->conn);
  pc->top = pc->base.get();
  if (viaHttpProxy(proxyUrl)) {
    std::string auth;
    if (proxyUrl->HasUser()) {
      auth = basicAuth(proxyUrl->Username(), proxyUrl->Password());
    }
    if (proxyUrl->Scheme() == "https") {
      if (auto err = startTls(x, *pc, pc->proxyTls, proxyUrl->Hostname()); !err.empty()) {
        return runtime::Error("proxyconnect tcp: " + err);
      }
    }
    if (url.Scheme() == "https") {
      if (runtime::Status st = connectTunnel(x, *pc, target, auth); !st) {
        return st.Err();
      }
    } else {
      pc->absoluteForm = true;
      pc->proxyAuthorization = std::move(auth);
    }
  }
  if (url.Scheme() == "https") {
    if (auto err = startTls(x, *pc, pc->tls, url.Hostname()); !err.empty()) {
      return runtime::Error(err);
    }
  }
  return pc;
}

// Why `req` cannot be sent as it stands, or nothing.
std::optional<std::string> invalidRequest(const HttpRequest& req, const Url& url,
                                          const std::string& method) {
  if (url.Scheme() != "http" && url.Scheme() != "https") {
    return "unsupported protocol scheme " + text::Quote(url.Scheme());
  }
  if (url.Host().empty()) {
    return "http: no Host in request URL";
  }
  if (!isToken(method)) {
    return "net/http: invalid method " + text::Quote(method);
  }
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) {
      return "net/http: invalid header field name " + text::Quote(h.name);
    }
    if (!validHeaderValue(h.value)) {
      return "net/http: invalid header field value for " + text::Quote(h.name);
    }
  }
  return std::nullopt;
}

// The idle connections a request may take: same scheme and destination, and the same proxy
// with the same user. In memory only, so that two credentials never share a connection.
std::string poolKey(const Url& url, const std::optional<Url>& proxyUrl) {
  std::string key = url.Scheme() + "|" + JoinHostPort(url.Hostname(), EffectivePort(url));
  if (proxyUrl) {
    key += "|" + proxyUrl->Scheme() + "://" + proxyUrl->Username() + "@" + proxyUrl->Host();
  }
  return key;
}

// One request from its validation to its answer, over however many connection attempts.
struct RoundTrip {
  RoundTrip(Exchange& exchange, const HttpRequest& request, const Url& target)
      : x(exchange), req(request), url(target) {}

  Exchange& x;
  const HttpRequest& req;
  const Url& url;
  std::string method;
  std::string op;
  std::string requestUri;
  bool isHead = false;
  bool wantGzip = false;  // we asked for gzip, so a gzip answer is ours to decode
  http::request<http::string_body> msg;

  runtime::Error fail(const std::string& why) const {
    return runtime::Error(op + " " + text::Quote(url.Redacted()) + ": " + why);
  }

  // The request ran out of time or was cancelled: the connection is closed under it.
  runtime::Error abandon(PersistConn* pc) const {
    runtime::MonoTime t0 = x.clock.Monotonic();
    log::Warnf("Cancelling request with uri %q", requestUri);
    if (pc != nullptr && pc->conn) {
      pc->conn->Close();
    }
    log::Warnf("Request with uri %q successfully cancelled after %v", requestUri,
               runtime::Duration(x.clock.Monotonic() - t0));
    if (x.ctx.Canceled()) {
      return fail("net/http: request canceled");
    }
    return fail(x.phase == Phase::kBody
                    ? "context deadline exceeded (Client.Timeout or context cancellation while "
                      "reading body)"
                    : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                      "headers)");
  }

  // The message as sent on every attempt: the caller's headers but the framing ones, and a
  // request for gzip unless the caller asked for an encoding or a range itself.
  void buildMessage() {
    http::verb v = http::string_to_verb(method);
    if (v == http::verb::unknown) {
      msg.method_string(method);
    } else {
      msg.method(v);
    }
    msg.version(11);
    msg.set(http::field::host, url.Host());
    bool hasAcceptEncoding = false;
    bool hasRange = false;
    for (const auto& h : req.headers) {
      if (text::EqualFold(h.name, "Host") || text::EqualFold(h.name, "Content-Length") ||
          text::EqualFold(h.name, "Transfer-Encoding")) {
        continue;  // framing is ours
      }
      hasAcceptEncoding = hasAcceptEncoding || text::EqualFold(h.name, "Accept-Encoding");
      hasRange = hasRange || text::EqualFold(h.name, "Range");
      msg.insert(h.name, h.value);
    }
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      msg.body() = req.body;
      msg.content_length(req.body.size());
    }
    if (!hasAcceptEncoding && !hasRange && !isHead) {
      // Ask for gzip and decode it ourselves; a caller who asks for an encoding gets it raw.
      wantGzip = true;
      msg.set(http::field::accept_encoding, "gzip");
    }
  }

  // Sends the request on `pc`. `retry` when a reused connection had gone before a byte was
  // sent. A write error is kept in `writeErr` rather than returned: a server may answer
  // before it has read the whole request (a proxy refusing the credentials, say) and close,
  // and its answer is then worth more than the write error.
  runtime::Status write(PersistConn& pc, LayerRef& stream, bool firstReuse, bool& retry,
                        std::optional<error_code>& writeErr) {
    x.phase = Phase::kWrite;
    msg.target(pc.absoluteForm ? url.Scheme() + "://" + url.Host() + requestUri : requestUri);
    if (pc.absoluteForm && !pc.proxyAuthorization.empty()) {
      msg.set(http::field::proxy_authorization, pc.proxyAuthorization);
    } else {
      msg.erase(http::field::proxy_authorization);
    }
    pc.conn->SetContext(x.ctx);
    error_code ec;
    http::serializer<true, http::string_body> sr(msg);
    size_t written = http::write(stream, sr, ec);
    msg.erase(http::field::proxy_authorization);
    if (ec) {
      if (x.abandoned()) {
        return abandon(&pc);
      }
      if (firstReuse && written == 0) {
        retry = true;  // the idle connection had gone; nothing was sent on it
        return {};
      }
      writeErr = ec;
    }
    return {};
  }

  // Reads the response headers into `parser`, skipping 1xx informational answers. `retry`
  // when a reused connection was closed by the server as an idempotent request went out.
  runtime::Status readHeader(PersistConn& pc, LayerRef& stream, beast::flat_buffer& buf,
                             std::optional<http::response_parser<http::buffer_body>>& parser,
                             bool firstReuse, const std::optional<error_code>& writeErr,
                             bool& retry) {
    x.phase = Phase::kHeader;
    error_code ec;
    bool gotHeader = false;
    for (int informational = 0; informational < 8; ++informational) {
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(x.opts.limits.maxResponseHeaderBytes));
      parser->body_limit(x.opts.limits.maxResponseBodyBytes);
      if (isHead) {
        parser->skip(true);
      }
      pc.conn->SetContext(x.phaseContext(x.opts.limits.responseHeaderTimeout));
      http::read_header(stream, buf, *parser, ec);
      if (ec) {
        break;
      }
      unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) {
        gotHeader = true;
        break;
      }
    }
    if (!ec && !gotHeader) {
      ec = http::error::bad_status;
    }
    if (!ec) {
      return {};
    }
    if (x.abandoned()) {
      return abandon(&pc);
    }
    if (writeErr) {
      return fail(failureText(*writeErr, Phase::kWrite, x.opts.limits));
    }
    bool idempotent =
        method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
    bool nothingReceived =
        ec == http::error::end_of_stream || ec == asio::error::connection_reset;
    if (firstReuse && idempotent && nothingReceived) {
      retry = true;  // the server closed the idle connection as we used it
      return {};
    }
    return fail(failureText(ec, Phase::kHeader, x.opts.limits));
  }

  // The status and headers of the answer; `gzipped` when its body is ours to decode, whose
  // encoding headers then describe a form we no longer hand out.
  HttpResponse responseHead(const http::response<http::buffer_body>& res, bool& gzipped) const {
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    gzipped = false;
    for (const auto& f : res) {
      if (wantGzip && text::EqualFold(f.name_string(), "Content-Encoding") &&
          text::EqualFold(f.value(), "gzip")) {
        gzipped = true;
      }
    }
    for (const auto& f : res) {
      if (gzipped && (text::EqualFold(f.name_string(), "Content-Encoding") ||
                      text::EqualFold(f.name_string(), "Content-Length"))) {
        continue;
      }
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    return out;
  }

  // The body, bounded by the whole-request limit and the size caps. It is read a piece at a
  // time and decoded as it comes, so what an answer costs is what the caller keeps of it,
  // not what the peer sends: an endless or hugely inflating answer stops at the cap. `cut`
  // when an error answer was cut short (its connection is not kept).
  runtime::Status readBody(PersistConn& pc, LayerRef& stream, beast::flat_buffer& buf,
                           http::response_parser<http::buffer_body>& parser, bool gzipped,
                           HttpResponse& out, bool& cut) {
    x.phase = Phase::kBody;
    pc.conn->SetContext(x.ctx);
    auto& res = parser.get();
    const size_t cap = x.opts.limits.maxResponseBodyBytes;
    size_t decodedBytes = 0;
    std::optional<runtime::Error> decodeErr;
    auto deliver = [&](std::string_view decoded) {
      if (decodeErr) {
        return;
      }
      if (decoded.size() > cap - decodedBytes) {
        decodeErr = runtime::Error("net/http: decoded response body exceeds " +
                                   std::to_string(cap) + " bytes");
        return;
      }
      decodedBytes += decoded.size();
      if (req.bodySink) {
        req.bodySink(decoded);
      } else {
        out.body.append(decoded);
      }
    };
    gzip::Decoder gunzip;
    std::unique_ptr<char[]> piece;
    error_code ec;
    while (!parser.is_done()) {
      if (!piece) {
        piece = std::make_unique<char[]>(kBodyPieceBytes);
      }
      res.body().data = piece.get();
      res.body().size = kBodyPieceBytes;
      http::read(stream, buf, parser, ec);
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      const size_t got = kBodyPieceBytes - res.body().size;
      if (got > 0) {
        const std::string_view raw(piece.get(), got);
        if (!gzipped) {
          deliver(raw);
        } else if (runtime::Status st = gunzip.Feed(raw, deliver); !st) {
          decodeErr = st.Err();
        }
      }
      if (decodeErr) {
        return fail(decodeErr->Message());  // the connection, body unread, is not kept
      }
      if (ec) {
        if (x.abandoned()) {
          return abandon(&pc);
        }
        // An error answer cut short by a reset still tells the caller what went wrong (a
        // server that closes with our request unread makes the kernel reset the connection
        // while its close-delimited answer is being read). A success with a cut body is a
        // failure: its content cannot be trusted.
        cut = res.result_int() >= 400 &&
              (ec == asio::error::connection_reset || ec == http::error::partial_message);
        if (!cut) {
          return fail(failureText(ec, Phase::kBody, x.opts.limits));
        }
        break;
      }
    }
    if (gzipped) {
      if (runtime::Status st = gunzip.Finish(); !st) {
        return fail(st.Err().Message());
      }
    }
    return {};
  }
};

}  // namespace

runtime::Result<HttpResponse> Transport::Do(const HttpRequest& req, runtime::Latch* cancel) {
  const runtime::MonoTime start = clock_.Monotonic();
  Exchange x{clock_, options_, impl_->sslCtx, Context{&clock_, runtime::kNoDeadline, cancel}};
  if (options_.requestTimeout > runtime::Duration::zero()) {
    x.ctx.deadline = std::min(x.ctx.deadline, start + options_.requestTimeout);
  }
  if (req.timeout > runtime::Duration::zero()) {
    x.ctx.deadline = std::min(x.ctx.deadline, start + req.timeout);
  }
  auto parsed = Url::Parse(req.url);
  if (!parsed) {
    return parsed.Err();
  }
  RoundTrip rt(x, req, *parsed);
  rt.method = req.method.empty() ? "GET" : req.method;
  rt.op = opName(rt.method);
  if (auto why = invalidRequest(req, rt.url, rt.method)) {
    return rt.fail(*why);
  }
  std::optional<Url> proxyUrl;
  if (options_.proxy) {
    auto p = options_.proxy(rt.url);
    if (!p) {
      return rt.fail(p.Err().Message());
    }
    proxyUrl = std::move(*p);
  }
  const std::string key = poolKey(rt.url, proxyUrl);
  rt.requestUri = rt.url.RequestUri();
  rt.isHead = rt.method == "HEAD";
  rt.buildMessage();
  const bool requestClose = !rt.msg.keep_alive();

  for (int attempt = 0;; ++attempt) {
    x.phase = Phase::kConnect;
    std::unique_ptr<PersistConn> pc =
        impl_->idle.Take(key, clock_.Monotonic(), options_.limits.idleConnTimeout);
    const bool firstReuse = pc != nullptr && attempt == 0;
    if (!pc) {
      auto opened = openConn(x, rt.url, proxyUrl, key);
      if (!opened) {
        return x.abandoned() ? rt.abandon(nullptr) : rt.fail(opened.Err().Message());
      }
      pc = std::move(*opened);
    }
    LayerRef stream(pc->top);
    bool retry = false;
    std::optional<error_code> writeErr;
    if (runtime::Status st = rt.write(*pc, stream, firstReuse, retry, writeErr); !st) {
      return st.Err();
    }
    if (retry) {
      continue;
    }
    beast::flat_buffer buf(options_.limits.maxResponseHeaderBytes + 4096);
    std::optional<http::response_parser<http::buffer_body>> parser;
    if (runtime::Status st = rt.readHeader(*pc, stream, buf, parser, firstReuse, writeErr, retry);
        !st) {
      return st.Err();
    }
    if (retry) {
      continue;
    }
    bool gzipped = false;
    HttpResponse out = rt.responseHead(parser->get(), gzipped);
    bool cut = false;
    if (runtime::Status st = rt.readBody(*pc, stream, buf, *parser, gzipped, out, cut); !st) {
      return st.Err();
    }
    if (parser->get().keep_alive() && !requestClose && buf.size() == 0 && !writeErr && !cut) {
      pc->conn->SetContext(Context{});
      pc->idleSince = clock_.Monotonic();
      impl_->idle.Put(key, std::move(pc), options_.limits.maxIdleConnsPerHost);
    }
    return out;
  }
}

}  // namespace hux::net
