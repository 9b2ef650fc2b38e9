// Drives the real hux-aggr-listen binary: datagrams go to it over loopback, its output is
// read from its standard output and error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"
#include "golden.h"

extern char** environ;

namespace hux::aggregator {
namespace {

using namespace std::chrono_literals;
using telemetry::Observation;

// One running listener with pipes on its standard output and error.
class Listener {
 public:
  explicit Listener(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {HUX_AGGR_LISTEN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, HUX_AGGR_LISTEN_PATH, &fa, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  bool Started() const { return pid_ > 0; }

  // The next line of standard output (or error), waiting up to `limit`; "" on time-out.
  std::string OutLine(std::chrono::milliseconds limit = 10s) { return line(out_, outBuf_, limit); }
  std::string ErrLine(std::chrono::milliseconds limit = 10s) { return line(err_, errBuf_, limit); }

  // Exit status after the program ended by itself, or -1 if it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;  // seam-ok: test bound
    while (std::chrono::steady_clock::now() < until) {      // seam-ok: test bound
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      ::poll(nullptr, 0, 10);
    }
    return -1;
  }

 private:
  static std::string line(int fd, std::string& buf, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;  // seam-ok: test bound
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());  // seam-ok: test bound
      if (left.count() <= 0) {
        return "";
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof(tmp));
      if (n <= 0) {
        return "";
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
};

// Sends datagrams to 127.0.0.1:port.
class Sender {
 public:
  explicit Sender(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(static_cast<uint16_t>(port));
    dst_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { ::close(fd_); }
  void Send(std::span<const std::uint8_t> d) {
    ASSERT_EQ(
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst_), sizeof(dst_)),
        static_cast<ssize_t>(d.size()));
  }
  void Send(const std::string& s) {
    Send(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

 private:
  int fd_;
  sockaddr_in dst_{};
};

int portOf(const std::string& listening) {
  auto colon = listening.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(listening.substr(colon + 1));
}

Observation obs(std::uint64_t host, std::string name, double value, std::uint8_t type) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = 1700000000;
  return o;
}

std::vector<std::uint8_t> binary(const std::vector<Observation>& list) {
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  return {buf.begin(), buf.begin() + static_cast<long>(r.length)};
}

TEST(AggrListenTest, DecodesBothEncodingsAndSurvivesGarbage) {
  Listener l({"--no-timestamps", "127.0.0.1:0"});
  ASSERT_TRUE(l.Started());
  std::string hello = l.ErrLine();
  ASSERT_EQ(hello.rfind("hux-aggr-listen: listening on 127.0.0.1:", 0), 0u) << hello;
  Sender tx(portOf(hello));

  tx.Send(binary({obs(42, "os.cpu.user", 12.5, 'g'), obs(42, "os.cpu.idle", 80, 'g'),
                  obs(42, "agents.hux_os_metrics.metrics_sent.count", 2, 'c')}));
  tx.Send(std::string());  // the sender's probe: nothing to print
  tx.Send("bogus line\n");
  tx.Send(std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x01, 0x00});
  std::string plain;
  for (const auto& o : {obs(7, "os.disk.ada0.bytes_read", 1e12, 'd'), obs(0, "x.dur", 1500, 't')}) {
    EncodeObservation(o, plain);
    plain.push_back('\n');
  }
  tx.Send(plain);

  std::string output;
  for (int i = 0; i < 5; ++i) {
    std::string line = l.OutLine();
    ASSERT_FALSE(line.empty()) << "after " << output;
    output += line + "\n";
  }
  EXPECT_EQ(hux::testing::CompareGolden("aggregator/listen_no_timestamps.txt", output), "");

  std::string e1 = l.ErrLine();
  std::string e2 = l.ErrLine();
  EXPECT_NE(e1.find("malformed datagram from 127.0.0.1:"), std::string::npos) << e1;
  EXPECT_NE(e1.find("(11 bytes): plain datagram line 1: want 3 or 4 fields"), std::string::npos)
      << e1;
  EXPECT_NE(e2.find("(5 bytes): binary datagram: short header"), std::string::npos) << e2;
}

TEST(AggrListenTest, TimestampsShownForBinaryOnly) {
  Listener l({"127.0.0.1:0"});
  ASSERT_TRUE(l.Started());
  std::string hello = l.ErrLine();
  Sender tx(portOf(hello));
  tx.Send(binary({obs(3, "a.b", 1, 'g')}));
  EXPECT_EQ(l.OutLine(), "3 1700000000 a.b 1 g");
  tx.Send("3 a.b 2 g");
  EXPECT_EQ(l.OutLine(), "3 - a.b 2 g");
}

TEST(AggrListenTest, SummaryCountsPerSecond) {
  Listener l({"--summary", "127.0.0.1:0"});
  ASSERT_TRUE(l.Started());
  std::string hello = l.ErrLine();
  Sender tx(portOf(hello));
  auto d = binary({obs(1, "a.b", 1, 'g'), obs(1, "c.d", 2, 'g')});
  for (int i = 0; i < 10; ++i) {
    tx.Send(d);
  }
  // The datagrams may straddle a second: add the lines up.
  long long datagrams = 0;
  long long observations = 0;
  long long bytes = 0;
  for (int i = 0; i < 5 && datagrams < 10; ++i) {
    std::string line = l.OutLine(3s);
    ASSERT_FALSE(line.empty());
    long long sec, dg, ob, by, names;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "%lld datagrams=%lld observations=%lld bytes=%lld names=%lld",
                    &sec, &dg, &ob, &by, &names),
        5)
        << line;
    datagrams += dg;
    observations += ob;
    bytes += by;
    if (dg == 10) {
      EXPECT_EQ(names, 2);
    }
  }
  EXPECT_EQ(datagrams, 10);
  EXPECT_EQ(observations, 20);
  EXPECT_EQ(bytes, 10 * static_cast<long long>(d.size()));
}

// A binary datagram laid out by hand, of any size (the encoder stops at 508 bytes): host 5,
// one gauge of value 1 per name.
std::vector<std::uint8_t> handBinary(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> d(16);
  for (const std::string& n : names) {
    const std::uint8_t rec[10] = {0x3f, 0xf0, 0, 0,   0,
                                  0,    0,    0, 'g', static_cast<std::uint8_t>(n.size())};
    d.insert(d.end(), rec, rec + 10);
    d.insert(d.end(), n.begin(), n.end());
  }
  d[0] = static_cast<std::uint8_t>(d.size() >> 8);
  d[1] = static_cast<std::uint8_t>(d.size());
  d[2] = static_cast<std::uint8_t>(names.size() >> 8);
  d[3] = static_cast<std::uint8_t>(names.size());
  d[11] = 5;
  return d;
}

// `lines` lines of 10 bytes ("7 x.y 1 g\n"), then one of `last` bytes without a newline.
std::string plainOf(int lines, std::size_t last) {
  std::string d;
  for (int i = 0; i < lines; ++i) {
    d += "7 x.y 1 g\n";
  }
  return d + "7 " + std::string(last - 6, 'n') + " 1 g";
}

// Our senders write binary datagrams of at most 508 bytes, and plain ones of fewer than 508
// bytes before their last line: anything larger shows that a sender's datagrams grew.
TEST(AggrListenTest, FlagsSizesNoSenderWrites) {
  Listener l({"--no-timestamps", "127.0.0.1:0"});
  ASSERT_TRUE(l.Started());
  Sender tx(portOf(l.ErrLine()));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::size_t lines;
    bool flagged;
  };
  const std::string plainMax = plainOf(50, 508 - 500 + 608);  // 1116 bytes
  const std::string plainOver = plainOf(50, 508 - 500 + 609);
  const std::string plainHuge = plainOf(6000, 10);
  auto bytesOf = [](const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  std::vector<std::string> big(30, std::string(255, 'c'));
  big.push_back(std::string(215, 'd'));  // 16 + 30 * 265 + 225 = 8191 bytes
  const Case cases[] = {
      {"binary of 508 bytes", handBinary({std::string(255, 'b'), std::string(217, 'b')}), 2, false},
      {"binary of 8191 bytes", handBinary(big), 31, true},
      {"plain at the limit", bytesOf(plainMax), 51, false},
      {"plain a byte over", bytesOf(plainOver), 51, true},
      {"plain of 60000 bytes", bytesOf(plainHuge), 6001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx.Send(c.datagram);
    for (std::size_t i = 0; i < c.lines; ++i) {
      ASSERT_FALSE(l.OutLine().empty()) << "line " << i;
    }
    if (c.flagged) {
      const std::string e = l.ErrLine();
      EXPECT_NE(e.find("unexpected datagram from 127.0.0.1:"), std::string::npos) << e;
      EXPECT_NE(e.find(std::string("(")
                           .append(std::to_string(c.datagram.size()))
                           .append(" bytes): over 508 bytes")),
                std::string::npos)
          << e;
    }
  }
  EXPECT_EQ(l.ErrLine(200ms), "") << "a datagram a sender can write was flagged";
}

// Names and the text of decoding errors come from whoever sent the datagram.
TEST(AggrListenTest, PeerBytesAreEscaped) {
  Listener l({"--no-timestamps", "127.0.0.1:0"});
  ASSERT_TRUE(l.Started());
  Sender tx(portOf(l.ErrLine()));
  tx.Send(handBinary({"ok.name", "evil\x1b[2J\n5 forged 1 g\\"}));
  EXPECT_EQ(l.OutLine(), "5 ok.name 1 g");
  EXPECT_EQ(l.OutLine(), "5 evil\\x1b[2J\\x0a5 forged 1 g\\x5c 1 g");
  tx.Send("7\x1b]0;owned\x07 a.b 1 g");
  const std::string e = l.ErrLine();
  EXPECT_NE(e.find("bad host \"7\\x1b]0;owned\\x07\""), std::string::npos) << e;
  EXPECT_EQ(e.find('\x1b'), std::string::npos);
}

TEST(AggrListenTest, BadArgumentsAndAddresses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"127.0.0.1"}, 1, "missing port"},
      {{"a:1", "b:2"}, 2, "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Listener l(c.args);
    ASSERT_TRUE(l.Started());
    EXPECT_NE(l.ErrLine().find(c.err), std::string::npos);
    EXPECT_EQ(l.Wait(10s), c.status);
  }
}

}  // namespace
}  // namespace hux::aggregator
