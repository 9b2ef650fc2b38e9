#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "net/dial.h"
#include "net/net_setup.h"
#include "net/proxy/proxy.h"
#include "net/transport.h"
#include "net_test_util.h"
#include "peers.h"
#include "runtime/manual_clock.h"
#include "text/format.h"
#include "text/text.h"
#include "log_capture.h"

extern char** environ;  // POSIX; unistd.h declares it only with _GNU_SOURCE (glibc), never on FreeBSD

namespace hux::net {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FreePort;
using testing::PeerSocket;
using testing::ScriptedServer;
using testing::TestPki;

std::string gzipOf(const std::string& plain) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::shared_ptr<Transport> makeTransport(TransportOptions o, runtime::Clock& clock) {
  auto t = Transport::Create(std::move(o), clock);
  EXPECT_TRUE(t.Ok()) << t.Err().Message();
  return t.Ok() ? *t : nullptr;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

// An in-process HTTPS server with the test PKI.
struct HttpsServer {
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  int port = 0;
  explicit HttpsServer(const TestPki& pki) {
    svr = std::make_unique<httplib::SSLServer>(pki.certFile.c_str(), pki.keyFile.c_str());
    svr->Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
    });
    port = svr->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr->listen_after_bind(); });
    while (!svr->is_running()) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~HttpsServer() {
    svr->stop();
    thread.join();
  }
  std::string Url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port) + "/hello";
  }
};

// Sends every dial to one loopback address, so a certificate can be asked for a name it
// does not carry.
class RedirectDialer final : public proxy::Dialer {
 public:
  explicit RedirectDialer(std::string to) : to_(std::move(to)) {}
  runtime::Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                       std::string_view) override {
    return net::Dial(runtime::SystemClock(), &ctx, network, to_, kDialTimeout);
  }

 private:
  std::string to_;
};

TEST(TransportTlsTest, ChainAndNameChecks) {
  TestPki pki;
  if (!pki.error.empty()) {
    HUX_MISSING_PEER("openssl", pki.error);
  }
  HttpsServer server(pki);
  runtime::RealClock clock;
  struct Case {
    const char* name;
    RootSource roots;
    std::string pem;
    bool verify;
    std::string host;
    bool redirect;
    std::string wantErr;  // "" : success
  };
  const Case cases[] = {
      {"own CA, name", RootSource::kPem, pki.caPem, true, "localhost", false, ""},
      {"own CA, address", RootSource::kPem, pki.caPem, true, "127.0.0.1", false, ""},
      {"other CA", RootSource::kPem, pki.otherCaPem, true, "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name not in certificate", RootSource::kPem, pki.caPem, true, "wrong.test", true,
       "tls: failed to verify certificate: hostname mismatch"},
      {"system roots", RootSource::kSystem, "", true, "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"embedded roots", RootSource::kEmbedded, "", true, "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"skip with other CA and wrong name", RootSource::kPem, pki.otherCaPem, false,
       "wrong.test", true, ""},
      {"skip with embedded roots", RootSource::kEmbedded, "", false, "localhost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    o.tls = {c.verify, c.roots, c.pem, "", ""};
    if (c.redirect) {
      o.dialer = std::make_shared<RedirectDialer>("127.0.0.1:" + std::to_string(server.port));
    }
    auto t = makeTransport(o, clock);
    HttpRequest r = get(server.Url(c.host));
    r.headers.push_back({"Authorization", "Bearer tok-123"});
    auto res = t->Do(r);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res.Ok()) << res.Err().Message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "hello Bearer tok-123");
    } else {
      ASSERT_FALSE(res.Ok());
      EXPECT_EQ(res.Err().Message(),
                "Get " + text::Quote(server.Url(c.host)) + ": " + c.wantErr);
    }
  }
}

// The system roots come from the hashed directory when it serves (the bundle file is then
// not read at all), from the bundle file when the directory has no hashed certificate,
// and from both when the bundle is named explicitly.
TEST(TransportTlsTest, SystemRootsFromHashedDirectoryOrBundle) {
  TestPki pki;
  if (!pki.error.empty()) {
    HUX_MISSING_PEER("openssl", pki.error);
  }
  HttpsServer server(pki);
  runtime::RealClock clock;
  std::string hashed;
  {
    BIO* bio = BIO_new_mem_buf(pki.caPem.data(), static_cast<int>(pki.caPem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(ca, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    hashed = name;
    X509_free(ca);
    BIO_free(bio);
  }
  hux::testing::TempDir dirs;
  std::filesystem::create_directories(dirs.Path() / "ca" );
  std::filesystem::create_directories(dirs.Path() / "other");
  std::filesystem::create_directories(dirs.Path() / "none");
  const std::string caDir = (dirs.Path() / "ca").string();
  const std::string otherDir = (dirs.Path() / "other").string();
  const std::string noneDir = (dirs.Path() / "none").string();
  dirs.WriteFile("ca/" + hashed, pki.caPem);
  dirs.WriteFile("other/" + hashed, pki.otherCaPem);  // right name, wrong certificate
  const std::string caFile = dirs.WriteFile("ca-bundle.pem", pki.otherCaPem + pki.caPem);
  const std::string otherFile = dirs.WriteFile("other-bundle.pem", pki.otherCaPem);
  const std::string unknown =
      "tls: failed to verify certificate: unable to get local issuer certificate";
  struct Case {
    const char* name;
    std::string dir, file;
    std::string wantErr;
  };
  const Case cases[] = {
      {"hashed directory, no bundle", caDir, dirs.Str() + "/absent.pem", ""},
      {"directory in a list", noneDir + ":" + caDir, dirs.Str() + "/absent.pem", ""},
      {"no hashed certificate: the bundle", noneDir, caFile, ""},
      {"named bundle beside a directory that serves", otherDir, caFile, ""},
      {"neither holds the CA", otherDir, otherFile, unknown},
      {"missing directory and bundle", dirs.Str() + "/absent", dirs.Str() + "/absent.pem",
       unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    o.tls.roots = RootSource::kSystem;
    o.tls.systemCertDir = c.dir;
    o.tls.systemCertFile = c.file;
    auto t = makeTransport(o, clock);
    auto res = t->Do(get(server.Url("localhost")));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res.Ok()) << res.Err().Message();
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res.Ok());
      EXPECT_EQ(res.Err().Message(), "Get " + text::Quote(server.Url("localhost")) + ": " +
                                         c.wantErr);
    }
  }
}

TEST(TransportTlsTest, EmbeddedBundleBuiltOnce) {
  EXPECT_GT(EmbeddedRootCount(), 100u);
  EXPECT_GT(EmbeddedRootCount(), 100u);
  EXPECT_EQ(EmbeddedRootPoolBuildsForTest(), 1);
}

// A tiny HTTP/1.1 server that answers each request on a connection with `answer(request)`.
std::unique_ptr<ScriptedServer> httpServer(std::function<std::string(const std::string&)> answer,
                                           std::shared_ptr<std::vector<std::string>> seen =
                                               nullptr) {
  return std::make_unique<ScriptedServer>([answer, seen](PeerSocket& s) {
    for (;;) {
      std::string head = s.ReadHeader();
      if (head.empty()) {
        return;
      }
      if (seen) {
        seen->push_back(head);
      }
      if (!s.Write(answer(head))) {
        return;
      }
    }
  });
}

std::string okAnswer(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

TEST(TransportTest, KeepAliveReuseAndIdleLimit) {
  auto server = httpServer([](const std::string&) { return okAnswer("pong"); });
  runtime::ManualClock clock;
  auto t = makeTransport({}, clock);
  std::string url = "http://" + server->Address() + "/ping";
  for (int i = 0; i < 3; ++i) {
    auto r = t->Do(get(url));
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->body, "pong");
  }
  EXPECT_EQ(server->Accepted(), 1);
  clock.Advance(kIdleConnTimeout / 2);
  ASSERT_TRUE(t->Do(get(url)).Ok());
  EXPECT_EQ(server->Accepted(), 1);  // kept idle within the limit
  clock.Advance(kIdleConnTimeout);
  ASSERT_TRUE(t->Do(get(url)).Ok());
  EXPECT_EQ(server->Accepted(), 2);  // the idle one had expired
}

TEST(TransportTest, RequestShapeGzipAndNoRedirects) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto server = httpServer(
      [](const std::string& head) {
        if (head.find("GET /gz") == 0) {
          return okAnswer(gzipOf("decoded text"), "Content-Encoding: gzip\r\n");
        }
        if (head.find("GET /raw") == 0) {
          return okAnswer(gzipOf("x"), "Content-Encoding: gzip\r\n");
        }
        if (head.find("GET /moved") == 0) {
          return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
        }
        return okAnswer("posted");
      },
      seen);
  runtime::RealClock clock;
  auto t = makeTransport({}, clock);
  std::string base = "http://" + server->Address();

  auto gz = t->Do(get(base + "/gz?a=1"));
  ASSERT_TRUE(gz.Ok()) << gz.Err().Message();
  EXPECT_EQ(gz->body, "decoded text");
  EXPECT_EQ(gz->Header("content-encoding"), "");
  EXPECT_EQ(gz->Header("Content-Length"), "");

  HttpRequest raw = get(base + "/raw");
  raw.headers.push_back({"Accept-Encoding", "gzip"});  // asked by the caller: left encoded
  auto r = t->Do(raw);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->body, gzipOf("x"));
  EXPECT_EQ(r->Header("Content-Encoding"), "gzip");

  auto moved = t->Do(get(base + "/moved"));
  ASSERT_TRUE(moved.Ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/elsewhere");

  HttpRequest post;
  post.method = "POST";
  post.url = base + "/v2/events";
  post.body = "{}";
  post.headers.push_back({"Content-Type", "application/json"});
  ASSERT_TRUE(t->Do(post).Ok());
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_NE((*seen)[0].find("GET /gz?a=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE((*seen)[0].find("Host: " + server->Address() + "\r\n"), std::string::npos);
  EXPECT_NE((*seen)[0].find("Accept-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE((*seen)[3].find("POST /v2/events HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE((*seen)[3].find("Content-Length: 2\r\n"), std::string::npos);
}

// A body handed over as it is read: in pieces no larger than the transport reads at a time,
// gzip decoded on the way (members and their headers split anywhere), nothing collected.
TEST(TransportTest, BodySinkGetsTheDecodedBodyInPieces) {
  std::string plain;
  for (int i = 0; plain.size() < 300000; ++i) {
    plain += "line " + std::to_string(i * 7919 % 100003) + "\n";
  }
  const std::string half = plain.substr(0, plain.size() / 2);
  const std::string twoMembers = gzipOf(half) + gzipOf(plain.substr(half.size()));
  struct Case {
    const char* name;
    std::string answer;
  };
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Encoding: gzip\r\n\r\n";
  // Chunks of 7 bytes: every member header and trailer is cut somewhere.
  for (size_t i = 0; i < twoMembers.size(); i += 7) {
    std::string part = twoMembers.substr(i, 7);
    chunked += text::Sprintf("%x\r\n", part.size()) + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"plain", okAnswer(plain)},
      {"gzip, two members", okAnswer(twoMembers, "Content-Encoding: gzip\r\n")},
      {"gzip, tiny chunks", chunked},
  };
  runtime::RealClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    auto server = httpServer([answer](const std::string&) { return answer; });
    auto t = makeTransport({}, clock);  // gone, with its idle connection, before the server
    HttpRequest req = get("http://" + server->Address() + "/x");
    std::string got;
    size_t largest = 0;
    req.bodySink = [&](std::string_view piece) {
      got.append(piece);
      largest = std::max(largest, piece.size());
    };
    auto r = t->Do(req);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got.size(), plain.size());
    EXPECT_TRUE(got == plain);
    EXPECT_LE(largest, 16u * 1024);
  }
}

TEST(TransportTest, HostileServersHitTheLimits) {
  const std::string bomb = gzipOf(std::string(4 << 20, '\0'));
  struct Case {
    const char* name;
    std::function<void(PeerSocket&)> serve;
    std::string wantSuffix;
  };
  const Case cases[] = {
      {"body over the cap",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
         s.Write(std::string(2000000, 'a'));
       },
       "net/http: response body exceeds 1048576 bytes"},
      {"endless chunked body",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
         while (s.Write(chunk)) {
         }
       },
       "net/http: response body exceeds 1048576 bytes"},
      {"header over the cap",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write("HTTP/1.1 200 OK\r\n");
         while (s.Write("X-Filler: " + std::string(1000, 'f') + "\r\n")) {
         }
       },
       "net/http: server response headers exceeded 65536 bytes; aborted"},
      {"no answer",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Read(1);
       },
       "net/http: timeout awaiting response headers"},
      {"invalid gzip",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write(okAnswer("definitely not gzip", "Content-Encoding: gzip\r\n"));
       },
       "gzip: invalid header"},
      {"truncated gzip",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write(okAnswer(gzipOf("some text here").substr(0, 12), "Content-Encoding: gzip\r\n"));
       },
       "unexpected EOF"},
      {"gzip bomb",
       [bomb](PeerSocket& s) {
         s.ReadHeader();
         s.Write(okAnswer(bomb, "Content-Encoding: gzip\r\n"));
       },
       "net/http: decoded response body exceeds 1048576 bytes"},
      {"closed mid-body",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
       },
       "unexpected EOF"},
      {"garbage status line",
       [](PeerSocket& s) {
         s.ReadHeader();
         s.Write("SSH-2.0-OpenSSH\r\n\r\n");
       },
       "net/http: malformed HTTP response: bad version"},
  };
  runtime::RealClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.serve);
    TransportOptions o;
    o.limits.maxResponseBodyBytes = 1 << 20;
    // Only the silent server is meant to reach the header limit. The others answer at once,
    // but on a loaded machine "at once" can take longer than a limit short enough to wait for.
    o.limits.responseHeaderTimeout =
        c.wantSuffix == "net/http: timeout awaiting response headers" ? 200ms : 10s;
    o.requestTimeout = 10s;
    auto t = makeTransport(o, clock);
    auto r = t->Do(get("http://" + server.Address() + "/x"));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(),
              "Get \"http://" + server.Address() + "/x\": " + c.wantSuffix);
  }
}

TEST(TransportTest, WholeRequestLimitAndCancelAreLogged) {
  log::SetLevel(log::LogLevel::kDebug);
  runtime::RealClock clock;
  ScriptedServer drip([](PeerSocket& s) {
    s.ReadHeader();
    s.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    for (int i = 0; i < 1000 && s.Write("d"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  });
  ScriptedServer silent([](PeerSocket& s) {
    s.ReadHeader();
    s.Read(1);
  });
  {
    hux::testing::LogCapture capture;
    TransportOptions o;
    // Long enough that the headers, sent at once, are in before it even on a loaded machine:
    // the limit must be seen to cut the body.
    o.requestTimeout = 1s;
    auto t = makeTransport(o, clock);
    auto r = t->Do(get("http://" + drip.Address() + "/slow?q=1"));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(),
              "Get \"http://" + drip.Address() +
                  "/slow?q=1\": context deadline exceeded (Client.Timeout or context "
                  "cancellation while reading body)");
    EXPECT_NE(capture.Text().find("Cancelling request with uri \"/slow?q=1\""),
              std::string::npos)
        << capture.Text();
    EXPECT_NE(capture.Text().find("Request with uri \"/slow?q=1\" successfully cancelled after "),
              std::string::npos);
  }
  {
    hux::testing::LogCapture capture;
    auto t = makeTransport({}, clock);
    runtime::Latch cancel;
    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      cancel.Close();
    });
    auto r = t->Do(get("http://" + silent.Address() + "/wait"), &cancel);
    closer.join();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(),
              "Get \"http://" + silent.Address() + "/wait\": net/http: request canceled");
    EXPECT_NE(capture.Text().find("Cancelling request with uri \"/wait\""), std::string::npos);
  }
}

TEST(TransportTest, ErrorsHideSecrets) {
  runtime::RealClock clock;
  auto t = makeTransport({}, clock);
  int port = FreePort();
  HttpRequest r = get("http://agent:pa55word@127.0.0.1:" + std::to_string(port) + "/v2/x");
  r.headers.push_back({"Authorization", "Bearer tok-secret"});
  auto res = t->Do(r);
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.Err().Message(), "Get \"http://agent:xxxxx@127.0.0.1:" + std::to_string(port) +
                                     "/v2/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: Connection refused");

  r.headers.push_back({"X-Bad", "a\r\nInjected: 1"});
  EXPECT_EQ(t->Do(r).Err().Message().find("tok-secret"), std::string::npos);
  EXPECT_NE(t->Do(r).Err().Message().find("invalid header field value for \"X-Bad\""),
            std::string::npos);
  EXPECT_EQ(t->Do(get("ftp://h/")).Err().Message(),
            "Get \"ftp://h/\": unsupported protocol scheme \"ftp\"");
}

TEST(DialTest, FailuresLogOneDebugLine) {
  log::SetLevel(log::LogLevel::kDebug);
  auto ok = httpServer([](const std::string&) { return okAnswer(""); });
  hux::testing::LogCapture capture;
  runtime::RealClock clock;
  auto conn = Dial(clock, nullptr, "tcp", ok->Address(), kDialTimeout);
  ASSERT_TRUE(conn.Ok());
  EXPECT_EQ(capture.Text(), "");
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto bad = Dial(clock, nullptr, "tcp", addr, kDialTimeout);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "dial tcp " + addr + ": connect: Connection refused");
  EXPECT_NE(capture.Text().find("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                addr + ": connect: Connection refused"),
            std::string::npos)
      << capture.Text();
  EXPECT_EQ(KeepAlivePeriod(kDialTimeout), std::chrono::nanoseconds(22500000000));
  EXPECT_EQ(Dial(clock, nullptr, "udp", addr, kDialTimeout).Err().Message(),
            "dial udp: unknown network udp");
}

// The dial limit and a cancel bound the name lookup too. Run inside a private mount namespace
// whose /etc/resolv.conf names a loopback server that never answers (set up by the test
// below); the system resolver then blocks for the resolv.conf timeout.
void lookupsInSilentResolver() {
  runtime::RealClock clock;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = Dial(clock, nullptr, "tcp", "never-answered.hux-test:80", 300ms);
  ASSERT_FALSE(slow.Ok());
  EXPECT_EQ(slow.Err().Message(), "dial tcp: lookup never-answered.hux-test: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  runtime::Latch cancel;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Close();
  });
  t0 = std::chrono::steady_clock::now();
  Context ctx{&clock, runtime::kNoDeadline, &cancel};
  auto canceled = Dial(clock, &ctx, "tcp", "never-answered.hux-test:80", kDialTimeout);
  closer.join();
  ASSERT_FALSE(canceled.Ok());
  EXPECT_EQ(canceled.Err().Message(),
            "dial tcp: lookup never-answered.hux-test: operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // The host's own name service is still the one asked: /etc/hosts answers localhost.
  ScriptedServer local([](PeerSocket&) {});
  auto viaHosts = Dial(clock, nullptr, "tcp", "localhost:" + std::to_string(local.Port()), 300ms);
  EXPECT_TRUE(viaHosts.Ok()) << viaHosts.Err().Message();
}

TEST(DialTest, NameLookupIsBoundedByTheDialLimit) {
  if (std::getenv("HUX_TEST_SILENT_RESOLVER") != nullptr) {
    lookupsInSilentResolver();
    return;
  }
  // The silent name server, on a loopback address of its own.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.77.0.53", &sa.sin_addr);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(dns);
    GTEST_SKIP() << "cannot bind a silent name server on 127.77.0.53:53: " << std::strerror(errno);
  }
  if (!testing::Executable("/usr/bin/unshare")) {
    ::close(dns);
    HUX_MISSING_PEER("util-linux", "no unshare(1) for a private mount namespace");
  }
  hux::testing::TempDir dir;
  const std::string conf =
      dir.WriteFile("resolv.conf", "nameserver 127.77.0.53\noptions timeout:10 attempts:1\n");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);

  // Everything the child needs is made before fork(): after it, only execve() runs.
  const char* script =
      "mount --bind \"$0\" /etc/resolv.conf || exit 77; "
      "exec \"$1\" --gtest_filter=DialTest.NameLookupIsBoundedByTheDialLimit";
  std::vector<const char*> argv = {"unshare", "-m", "/bin/sh", "-c", script, conf.c_str(), self,
                                   nullptr};
  std::vector<const char*> envp = {"HUX_TEST_SILENT_RESOLVER=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/usr/bin/unshare", const_cast<char* const*>(argv.data()),
             const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int queries = 0;
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the lookups did not end";
      break;
    }
    pollfd p{dns, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[512];
      if (::recv(dns, buf, sizeof buf, 0) > 0) {
        ++queries;
      }
    }
  }
  ::close(dns);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m / mount --bind refused)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_GT(queries, 0) << "the lookups never reached the silent name server";
}

// ---- NetSetup and the proxy modes.

proxy::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(NetSetupTest, ProxyUriChoices) {
  runtime::RealClock clock;
  auto none = envOf({});
  EXPECT_EQ(BuildTransport({"ftp://proxy:21", false, false}, none, clock).Err().Message(),
            "unknown scheme ftp");
  EXPECT_EQ(BuildTransport({"socks5://proxy:0", false, false}, none, clock).Err().Message(),
            "proxy: invalid port in proxy:0");
  EXPECT_EQ(BuildTransport({"http://u:pw@proxy:x", false, false}, none, clock).Err().Message(),
            "parse \"http://xxxxx@proxy:x\": invalid port \":x\" after host");
  EXPECT_EQ(BuildTransport({"http://u:pa?ss@proxy:x", false, false}, none, clock).Err().Message(),
            "parse \"http://xxxxx@proxy:x\": invalid port \":x\" after host");
  EXPECT_FALSE(NetSetup({"ftp://proxy:21", false, false}, none, clock).Ok());

  auto plain = BuildTransport({"", false, false}, none, clock);
  ASSERT_TRUE(plain.Ok());
  EXPECT_FALSE((*plain)->Options().proxy);
  EXPECT_EQ((*plain)->Options().requestTimeout, kClientTimeout);

  auto http = BuildTransport({"http://proxy.corp:3128", false, false}, none, clock);
  ASSERT_TRUE(http.Ok());
  auto& pf = (*http)->Options().proxy;
  EXPECT_EQ((*pf(*Url::Parse("https://api.example/v2")))->Host(), "proxy.corp:3128");
  EXPECT_FALSE(pf(*Url::Parse("http://169.254.169.254/latest/meta-data"))->has_value());

  auto socks = BuildTransport({"socks5://127.0.0.1", false, false}, none, clock);
  ASSERT_TRUE(socks.Ok());
  auto* s5 = dynamic_cast<proxy::Socks5*>((*socks)->Options().dialer.get());
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->Addr(), "127.0.0.1:1080");

  auto autoSocks = BuildTransport({"auto", false, false}, envOf({{"ALL_PROXY", "sockshost"}}),
                                  clock);
  ASSERT_TRUE(autoSocks.Ok());
  auto* a5 = dynamic_cast<proxy::Socks5*>((*autoSocks)->Options().dialer.get());
  ASSERT_NE(a5, nullptr);
  EXPECT_EQ(a5->Addr(), "sockshost:1080");
  EXPECT_FALSE((*autoSocks)->Options().proxy);

  auto autoHttp = BuildTransport(
      {"auto", false, false}, envOf({{"HTTPS_PROXY", "envproxy:8080"}, {"NO_PROXY", "skip.me"}}),
      clock);
  ASSERT_TRUE(autoHttp.Ok());
  auto& ef = (*autoHttp)->Options().proxy;
  EXPECT_EQ((*ef(*Url::Parse("https://api.example/")))->Host(), "envproxy:8080");
  EXPECT_FALSE(ef(*Url::Parse("https://skip.me/"))->has_value());

  auto both = BuildTransport({"", true, true}, none, clock);
  ASSERT_TRUE(both.Ok());
  EXPECT_EQ((*both)->Options().tls.roots, RootSource::kEmbedded);
  EXPECT_FALSE((*both)->Options().tls.verify);
}

TEST(ProxyPeersTest, TinyproxyPlainAndConnect) {
  TestPki pki;
  if (!pki.error.empty()) {
    HUX_MISSING_PEER("openssl", pki.error);
  }
  HttpsServer tls(pki);
  auto plain = httpServer([](const std::string& head) {
    return okAnswer(head.substr(0, head.find("\r\n")));
  });
  hux::testing::TempDir dir;
  int port = FreePort();
  std::string conf = dir.WriteFile(
      "tinyproxy.conf", "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nConnectPort " +
                            std::to_string(tls.port) + "\nLogLevel Critical\n");
  Daemon tp({"tinyproxy", "-d", "-c", conf}, port);
  if (!tp.Running()) {
    HUX_MISSING_PEER("tinyproxy", tp.Error());
  }
  runtime::RealClock clock;
  auto t = BuildTransport({"http://127.0.0.1:" + std::to_string(port), false, false}, envOf({}),
                          clock);
  ASSERT_TRUE(t.Ok());
  // Through the proxy the request line reaches the origin; tinyproxy rewrites the absolute
  // form back to a path.
  auto r = (*t)->Do(get("http://" + plain->Address() + "/via?x=1"));
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->body, "GET /via?x=1 HTTP/1.1");

  TransportOptions o = (*t)->Options();
  o.tls = {true, RootSource::kPem, pki.caPem, "", ""};
  auto viaConnect = makeTransport(o, clock);
  auto s = viaConnect->Do(get(tls.Url()));
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(s->body, "hello ");

  // CONNECT to a port the proxy does not allow.
  auto refused = viaConnect->Do(get("https://localhost:" + std::to_string(plain->Port()) + "/"));
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Message().find("proxyconnect tcp: proxy refused CONNECT: 403"),
            std::string::npos)
      << refused.Err().Message();
}

TEST(ProxyPeersTest, HttpsThroughMicrosocks) {
  TestPki pki;
  if (!pki.error.empty()) {
    HUX_MISSING_PEER("openssl", pki.error);
  }
  HttpsServer tls(pki);
  int port = FreePort();
  // A password pasted as it is, with characters that would end a URI's authority.
  Daemon ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "hux",
             "-P", "p?w/d#x"},
            port);
  if (!ms.Running()) {
    HUX_MISSING_PEER("microsocks", ms.Error());
  }
  runtime::RealClock clock;
  auto t = BuildTransport({"socks5://hux:p?w/d#x@127.0.0.1:" + std::to_string(port), false, false},
                          envOf({}), clock);
  ASSERT_TRUE(t.Ok());
  TransportOptions o = (*t)->Options();
  o.tls = {true, RootSource::kPem, pki.caPem, "", ""};
  auto viaSocks = makeTransport(o, clock);
  auto r = viaSocks->Do(get(tls.Url()));
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->body, "hello ");

  auto wrong = BuildTransport({"socks5://hux:bad@127.0.0.1:" + std::to_string(port), false,
                               false},
                              envOf({}), clock);
  auto w = (*wrong)->Do(get(tls.Url()));
  ASSERT_FALSE(w.Ok());
  EXPECT_NE(w.Err().Message().find("rejected username/password"), std::string::npos);
  EXPECT_EQ(w.Err().Message().find(":bad@"), std::string::npos);
}

// A wrong password at tinyproxy: it answers 401 without reading the request body and closes,
// so the kernel resets the connection under the unread body while the answer (delimited by
// that close) is still being read. The proxy's status must reach the caller all the same.
TEST(ProxyPeersTest, TinyproxyWrongPasswordShowsItsStatus) {
  TestPki pki;
  if (!pki.error.empty()) {
    HUX_MISSING_PEER("openssl", pki.error);
  }
  HttpsServer tls(pki);
  auto plain = httpServer([](const std::string&) { return okAnswer("origin"); });
  hux::testing::TempDir dir;
  int port = FreePort();
  std::string conf = dir.WriteFile(
      "tinyproxy.conf", "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nConnectPort " +
                            std::to_string(tls.port) + "\nBasicAuth hux right\nLogLevel Critical\n");
  Daemon tp({"tinyproxy", "-d", "-c", conf}, port);
  if (!tp.Running()) {
    HUX_MISSING_PEER("tinyproxy", tp.Error());
  }
  runtime::RealClock clock;
  auto viaProxy = [&](const std::string& password) {
    auto t = BuildTransport(
        {"http://hux:" + password + "@127.0.0.1:" + std::to_string(port), false, false},
        envOf({}), clock);
    EXPECT_TRUE(t.Ok());
    TransportOptions o = (*t)->Options();
    o.tls = {true, RootSource::kPem, pki.caPem, "", ""};
    return makeTransport(o, clock);
  };
  HttpRequest post = get("http://" + plain->Address() + "/v2/events");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};

  auto wrong = viaProxy("wrong");
  // A small body is reset under the answer; a large one already while it is being written.
  for (size_t size : {size_t{3000}, size_t{3000}, size_t{3000}, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    post.body = std::string(size, 'b');
    auto r = wrong->Do(post);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->reason, "Unauthorized");
  }
  post.body = std::string(3000, 'b');
  auto s = wrong->Do(get(tls.Url()));
  ASSERT_FALSE(s.Ok());
  EXPECT_NE(s.Err().Message().find("proxyconnect tcp: proxy refused CONNECT: 401 Unauthorized"),
            std::string::npos)
      << s.Err().Message();
  EXPECT_EQ(s.Err().Message().find("wrong"), std::string::npos);

  auto right = viaProxy("right");
  auto ok = right->Do(post);
  ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
  EXPECT_EQ(ok->body, "origin");
  auto okTls = right->Do(get(tls.Url()));
  ASSERT_TRUE(okTls.Ok()) << okTls.Err().Message();
  EXPECT_EQ(okTls->body, "hello ");
}

// A dialer whose connections are sequenced-packet sockets: every write() of the transport
// arrives as one packet, so the peer counts them.
class PacketDialer final : public proxy::Dialer {
 public:
  explicit PacketDialer(std::function<void(int fd)> peer) : peer_(std::move(peer)) {}
  ~PacketDialer() override {
    for (auto& t : threads_) {
      t.join();
    }
  }
  runtime::Result<ConnPtr> DialContext(const Context&, std::string_view,
                                       std::string_view) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      return runtime::Error("socketpair failed");
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    threads_.emplace_back([this, fd = fds[1]] {
      peer_(fd);
      ::close(fd);
    });
    return std::make_unique<Conn>(fds[0], "local", "peer");
  }

 private:
  std::function<void(int fd)> peer_;
  std::vector<std::thread> threads_;
};

TEST(TransportTest, RequestLeavesInOneWrite) {
  std::atomic<int> packets{0};
  std::mutex mu;
  std::string received;
  auto dialer = std::make_shared<PacketDialer>([&](int fd) {
    std::lock_guard<std::mutex> lock(mu);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      ++packets;
      received.append(buf, static_cast<size_t>(n));
      size_t head = received.find("\r\n\r\n");
      if (head != std::string::npos && received.size() >= head + 4 + 2000) {
        std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        return;
      }
    }
  });
  runtime::RealClock clock;
  TransportOptions o;
  o.dialer = dialer;
  auto t = makeTransport(o, clock);
  HttpRequest r = get("http://api.test/v2/hosts/1/agents/hux-os-metrics/checkin");
  r.method = "PUT";
  r.body = std::string(2000, 'x');
  for (const char* h : {"Accept", "Authorization", "Cache-Control", "Content-Encoding",
                        "Content-Type", "Pragma", "User-Agent"}) {
    r.headers.push_back({h, "some value"});
  }
  auto res = t->Do(r);
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  EXPECT_EQ(res->status, 204);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(packets.load(), 1) << received;
}

}  // namespace
}  // namespace hux::net
