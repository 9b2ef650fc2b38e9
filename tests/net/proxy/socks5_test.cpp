#include <gtest/gtest.h>

#include <string>

#include "net/dial.h"
#include "net/proxy/proxy.h"
#include "net_test_util.h"
#include "peers.h"
#include "runtime/clock.h"

namespace hux::proxy {
namespace {

using net::testing::Daemon;
using net::testing::FreePort;
using net::testing::PeerSocket;
using net::testing::ScriptedServer;

net::DialerPtr direct() {
  return std::make_shared<net::TimeoutCapableDialer>(runtime::SystemClock(), net::kDialTimeout);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) {
    s.push_back(static_cast<char>(v));
  }
  return s;
}

// A proxy that reads the greeting and, if it asks for auth, the credentials, then the
// connect request, answering each step with the scripted bytes; what it received is kept.
struct Script {
  std::string greetingReply;
  std::string authReply;       // sent after reading a sub-negotiation when not empty
  std::string connectReply;    // sent after reading a connect request when not empty
  bool closeAfterGreetingReply = false;
  bool holdTunnel = false;  // keep the connection open after the connect reply
};

struct Received {
  std::mutex mu;
  std::string greeting;
  std::string auth;
  std::string connect;
};

std::unique_ptr<ScriptedServer> scriptedProxy(Script script, std::shared_ptr<Received> got) {
  return std::make_unique<ScriptedServer>([script, got](PeerSocket& s) {
    std::string head = s.Read(2);
    std::string methods = head.size() == 2 ? s.Read(static_cast<unsigned char>(head[1])) : "";
    {
      std::lock_guard<std::mutex> lock(got->mu);
      got->greeting = head + methods;
    }
    s.Write(script.greetingReply);
    if (script.closeAfterGreetingReply || script.greetingReply.size() < 2) {
      return;
    }
    if (static_cast<unsigned char>(script.greetingReply[1]) == 2) {
      std::string ver = s.Read(2);
      std::string user = ver.size() == 2 ? s.Read(static_cast<unsigned char>(ver[1])) : "";
      std::string plen = s.Read(1);
      std::string pass = plen.size() == 1 ? s.Read(static_cast<unsigned char>(plen[0])) : "";
      {
        std::lock_guard<std::mutex> lock(got->mu);
        got->auth = ver + user + plen + pass;
      }
      if (script.authReply.empty()) {
        return;
      }
      s.Write(script.authReply);
    }
    std::string req = s.Read(4);
    std::string rest;
    if (req.size() == 4) {
      switch (req[3]) {
        case 1: rest = s.Read(4 + 2); break;
        case 4: rest = s.Read(16 + 2); break;
        case 3: {
          std::string len = s.Read(1);
          rest = len + s.Read(static_cast<unsigned char>(len[0]) + 2u);
          break;
        }
        default: break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(got->mu);
      got->connect = req + rest;
    }
    s.Write(script.connectReply);
    if (script.holdTunnel) {
      s.Read(1);  // until the client closes
    }
  });
}

const std::string kOkReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

TEST(Socks5Test, HandshakeBytesAndTunnelledData) {
  struct Case {
    const char* name;
    std::string user, password, address;
    std::string wantGreeting, wantAuth, wantConnect;
    std::string reply = kOkReply;  // its bound address must be read whole, or the
                                   // tunnel's first bytes are lost to it
  };
  std::string longUser(256, 'u');
  std::string name255(255, 'h');
  const Case cases[] = {
      {"no credentials, IPv4", "", "", "10.1.2.3:80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"user and password offered", "bob", "pw", "10.1.2.3:443", bytes({5, 2, 0, 2}),
       bytes({1, 3}) + "bob" + bytes({2}) + "pw", bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb})},
      {"user of 256 bytes offers no authentication", longUser, "pw", "10.1.2.3:80",
       bytes({5, 1, 0}), "", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"IPv6 destination", "", "", "[2001:db8::1]:8080", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f,
              0x90})},
      {"IPv4-in-IPv6 sent as IPv4", "", "", "[::ffff:192.0.2.7]:80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80})},
      {"host name of 255 bytes", "", "", name255 + ":80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 3, 255}) + name255 + bytes({0, 80})},
      {"IPv6 bound address", "", "", "10.1.2.3:80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
       bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x1f,
              0x90})},
      {"domain bound address", "", "", "10.1.2.3:80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
       bytes({5, 0, 0, 3, 11}) + "proxy.local" + bytes({0x1f, 0x90})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = std::make_shared<Received>();
    bool auth = !c.wantAuth.empty();
    auto server = scriptedProxy(
        {bytes({5, auth ? 2 : 0}), auth ? bytes({1, 0}) : "", c.reply + "tunnel", false, true},
        got);
    Socks5 dialer(server->Address(), c.user, c.password, direct());
    auto conn = dialer.Dial("tcp", c.address);
    ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
    char buf[6];
    ASSERT_TRUE((*conn)->ReadFull(buf, 6).Ok());
    EXPECT_EQ(std::string(buf, 6), "tunnel");
    std::lock_guard<std::mutex> lock(got->mu);
    EXPECT_EQ(got->greeting, c.wantGreeting);
    EXPECT_EQ(got->auth, c.wantAuth);
    EXPECT_EQ(got->connect, c.wantConnect);
  }
}

TEST(Socks5Test, ProxyAnswersAndTheirErrors) {
  struct Case {
    const char* name;
    Script script;
    std::string user;
    std::string want;  // after "proxy: " / the proxy address where shown as ADDR
  };
  auto reply = [](int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
  const Case cases[] = {
      {"bad version", {bytes({4, 0}), "", ""}, "",
       "proxy: SOCKS5 proxy at ADDR has unexpected version 4"},
      {"no acceptable method", {bytes({5, 255}), "", ""}, "",
       "proxy: SOCKS5 proxy at ADDR requires authentication"},
      {"password refused", {bytes({5, 2}), bytes({1, 1}), ""}, "bob",
       "proxy: SOCKS5 proxy at ADDR rejected username/password"},
      {"general failure", {bytes({5, 0}), "", reply(1)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: general failure"},
      {"forbidden", {bytes({5, 0}), "", reply(2)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: connection forbidden"},
      {"net unreachable", {bytes({5, 0}), "", reply(3)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: network unreachable"},
      {"host unreachable", {bytes({5, 0}), "", reply(4)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: host unreachable"},
      {"refused", {bytes({5, 0}), "", reply(5)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: connection refused"},
      {"ttl", {bytes({5, 0}), "", reply(6)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: TTL expired"},
      {"command", {bytes({5, 0}), "", reply(7)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: command not supported"},
      {"address type", {bytes({5, 0}), "", reply(8)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: address type not supported"},
      {"code 9", {bytes({5, 0}), "", reply(9)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"code 200", {bytes({5, 0}), "", reply(200)}, "",
       "proxy: SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"unknown bound address type", {bytes({5, 0}), "", bytes({5, 0, 0, 7, 0, 0})}, "",
       "proxy: got unknown address type 7 from SOCKS5 proxy at ADDR"},
      {"greeting reply cut short", {bytes({5}), "", "", true}, "",
       "proxy: failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"auth reply missing", {bytes({5, 2}), "", ""}, "bob",
       "proxy: failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
      {"connect reply cut short", {bytes({5, 0}), "", bytes({5, 0})}, "",
       "proxy: failed to read connect reply from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"domain length missing", {bytes({5, 0}), "", bytes({5, 0, 0, 3})}, "",
       "proxy: failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"bound address cut short", {bytes({5, 0}), "", bytes({5, 0, 0, 1, 1, 2})}, "",
       "proxy: failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"bound domain cut short", {bytes({5, 0}), "", bytes({5, 0, 0, 3, 4, 'a', 'b'})}, "",
       "proxy: failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"port missing", {bytes({5, 0}), "", bytes({5, 0, 0, 1, 1, 2, 3, 4})}, "",
       "proxy: failed to read port from SOCKS5 proxy at ADDR: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = c.script;
    auto got = std::make_shared<Received>();
    auto server = scriptedProxy(s, got);
    Socks5 dialer(server->Address(), c.user, "secret-pw", direct());
    auto conn = dialer.Dial("tcp", "10.0.0.1:80");
    ASSERT_FALSE(conn.Ok());
    std::string want = c.want;
    want.replace(want.find("ADDR"), 4, server->Address());
    EXPECT_EQ(conn.Err().Message(), want);
    EXPECT_EQ(conn.Err().Message().find("secret-pw"), std::string::npos);
  }
}

TEST(Socks5Test, ArgumentErrorsBeforeAndAfterReachingTheProxy) {
  auto got = std::make_shared<Received>();
  auto server = scriptedProxy({bytes({5, 0}), "", kOkReply}, got);
  Socks5 dialer(server->Address(), "", "", direct());
  struct Case {
    const char* network;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"udp", "10.0.0.1:53", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "10.0.0.1:http", "proxy: failed to parse port number: http"},
      {"tcp", "10.0.0.1:0", "proxy: port number out of range: 0"},
      {"tcp", "10.0.0.1:65536", "proxy: port number out of range: 65536"},
      {"tcp", "10.0.0.1", "address 10.0.0.1: missing port in address"},
      {"tcp", std::string(256, 'h') + ":80",
       "proxy: destination hostname too long: " + std::string(256, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto conn = dialer.Dial(c.network, c.address);
    ASSERT_FALSE(conn.Ok());
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

TEST(Socks5Test, UnreachableProxyGivesTheDialError) {
  int port = FreePort();
  Socks5 dialer("127.0.0.1:" + std::to_string(port), "", "", direct());
  auto conn = dialer.Dial("tcp", "10.0.0.1:80");
  ASSERT_FALSE(conn.Ok());
  EXPECT_EQ(conn.Err().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

TEST(Socks5Test, SilentProxyEndsAtTheCallersDeadline) {
  runtime::RealClock clock;
  auto server = std::make_unique<ScriptedServer>([](PeerSocket& s) { s.Read(1 << 20); });
  Socks5 dialer(server->Address(), "", "", direct());
  net::Context ctx;
  ctx.clock = &clock;
  ctx.deadline = clock.Monotonic() + std::chrono::milliseconds(200);
  auto conn = dialer.DialContext(ctx, "tcp", "10.0.0.1:80");
  ASSERT_FALSE(conn.Ok());
  EXPECT_EQ(conn.Err().Message(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                      server->Address() + ": i/o timeout");
}

// ---- Real SOCKS5 servers, reaching a scripted echo peer on loopback.

std::unique_ptr<ScriptedServer> echoServer() {
  return std::make_unique<ScriptedServer>([](PeerSocket& s) {
    std::string line = s.Read(5);
    s.Write("echo:" + line);
  });
}

void expectEcho(Dialer& d, const std::string& address) {
  auto conn = d.Dial("tcp", address);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
  ASSERT_TRUE((*conn)->WriteAll("hello", 5).Ok());
  char buf[10];
  ASSERT_TRUE((*conn)->ReadFull(buf, 10).Ok());
  EXPECT_EQ(std::string(buf, 10), "echo:hello");
}

TEST(Socks5RealProxyTest, MicrosocksWithoutAndWithPassword) {
  auto echo = echoServer();
  int open = FreePort();
  Daemon plain({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open)}, open);
  if (!plain.Running()) {
    HUX_MISSING_PEER("microsocks", plain.Error());
  }
  Socks5 anonymous("127.0.0.1:" + std::to_string(open), "", "", direct());
  expectEcho(anonymous, echo->Address());
  expectEcho(anonymous, "localhost:" + std::to_string(echo->Port()));  // resolved by the proxy

  int locked = FreePort();
  Daemon authed({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(locked), "-u",
                 "hux", "-P", "s3cret"},
                locked);
  if (!authed.Running()) {
    HUX_MISSING_PEER("microsocks", authed.Error());
  }
  std::string addr = "127.0.0.1:" + std::to_string(locked);
  Socks5 good(addr, "hux", "s3cret", direct());
  expectEcho(good, echo->Address());

  Socks5 wrong(addr, "hux", "nope", direct());
  auto refused = wrong.Dial("tcp", echo->Address());
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(),
            "proxy: SOCKS5 proxy at " + addr + " rejected username/password");

  Socks5 none(addr, "", "", direct());
  auto needsAuth = none.Dial("tcp", echo->Address());
  ASSERT_FALSE(needsAuth.Ok());
  EXPECT_EQ(needsAuth.Err().Message(),
            "proxy: SOCKS5 proxy at " + addr + " requires authentication");
}

TEST(Socks5RealProxyTest, DanteWithoutAuthentication) {
  auto echo = echoServer();
  hux::testing::TempDir dir;
  int port = FreePort();
  std::string conf = dir.WriteFile("danted.conf",
                                   "logoutput: " + dir.Str() + "/danted.log\n"
                                   "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                                   "external: 127.0.0.1\n"
                                   "socksmethod: none\n"
                                   "clientmethod: none\n"
                                   "client pass {\n"
                                   "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                   "}\n"
                                   "socks pass {\n"
                                   "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                   "  command: connect\n"
                                   "}\n");
  Daemon dante({"danted", "-f", conf, "-N", "1", "-p", dir.Str() + "/danted.pid"},
               port);
  if (!dante.Running()) {
    HUX_MISSING_PEER("dante-server", dante.Error());
  }
  Socks5 d("127.0.0.1:" + std::to_string(port), "", "", direct());
  expectEcho(d, echo->Address());
  // A closed port behind the proxy comes back as the proxy's reply code.
  auto blocked = d.Dial("tcp", "127.0.0.1:" + std::to_string(FreePort()));
  ASSERT_FALSE(blocked.Ok());
  EXPECT_NE(blocked.Err().Message().find(" failed to connect: "), std::string::npos)
      << blocked.Err().Message();
}

}  // namespace
}  // namespace hux::proxy
