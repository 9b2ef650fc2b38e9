// The live table of hux-aggr-listen --top: its rates, order, filter and screen safety on the
// table itself, then the real binary redrawing it every second as datagrams arrive.

#include "top.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/binary_encoding.h"

namespace hux::aggrlisten {
namespace {

using aggregator::DecodedDatagram;
using aggregator::Encoding;
using telemetry::Observation;

runtime::WallTime at(double s) {
  return runtime::WallTime(
      std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::duration<double>(s)));
}

Observation obs(std::string name, double value, std::uint8_t type, std::uint32_t ts,
                std::uint64_t host = 42) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = ts;
  return o;
}

DecodedDatagram datagram(std::vector<Observation> list, Encoding e = Encoding::kBinary) {
  return DecodedDatagram{e, std::move(list)};
}

// The table's body lines (after the two header lines and the column titles).
std::vector<std::string> body(const std::string& frame) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < frame.size()) {
    const auto end = frame.find("\r\n", pos);
    lines.push_back(frame.substr(pos, end - pos));
    pos = end + 2;
  }
  return {lines.begin() + 3, lines.end()};
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
    const auto end = line.find(' ', pos);
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// RATE/S per type: growth of a running total (none across a reset), counts per second since
// the previous report, change of a level; the metric's own clock, or the arrival second for
// the plain encoding.
TEST(TopTableTest, RatesFollowEachTypeOnTheMetricsClock) {
  struct Case {
    const char* name;
    std::uint8_t type;
    double first, second;
    std::uint32_t gap;  // seconds between the two reports
    const char* rate;
  };
  const Case cases[] = {
      {"total.grows", 'd', 1000, 4000, 3, "1000"},
      {"total.reset", 'd', 5000, 10, 1, "0"},
      {"count.per.report", 'c', 7, 12, 2, "6"},
      {"level.falls", 'g', 50, 20, 1, "-30"},
      {"duration.us", 't', 1'000'000, 4'000'000, 1, "3000us"},  // ns on the wire, us shown
  };
  TopTable t;
  for (const Case& c : cases) {
    t.AddDatagram(datagram({obs(c.name, c.first, c.type, 1000)}), 40, at(1000.2));
    t.AddDatagram(datagram({obs(c.name, c.second, c.type, 1000 + c.gap)}), 40, at(1000.9 + c.gap));
  }
  t.AddDatagram(datagram({obs("only.once", 1, 'd', 1000)}), 40, at(1000.5));
  // Plain datagrams carry no time stamp: two in one arrival second give no rate yet, the
  // next second does.
  for (double when : {1000.1, 1000.6, 1001.1}) {
    t.AddDatagram(datagram({obs("plain.total", (when - 1000) * 100, 'd', 0)}, Encoding::kPlain), 20,
                  at(when));
  }
  TopTable::View v;
  v.sort = SortBy::kName;
  v.rows = 50;
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& line : body(t.Render(v, at(1010)))) {
    auto f = fields(line);
    rows[f[0]] = f;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rows[c.name].size(), 6u);
    EXPECT_EQ(rows[c.name][3], c.rate);
    EXPECT_EQ(rows[c.name][2], std::string(1, static_cast<char>(c.type)));
  }
  EXPECT_EQ(rows["duration.us"][1], "4000us");
  EXPECT_EQ(rows["only.once"][3], "-");
  EXPECT_EQ(rows["plain.total"][3], "50");  // (110 - 60) over one arrival second
  EXPECT_EQ(rows["plain.total"][4] + " " + rows["plain.total"][5], "9s ago");  // 1001 to 1010
}

TEST(TopTableTest, SortFilterAndRoom) {
  TopTable t;
  for (int s = 0; s < 2; ++s) {
    t.AddDatagram(
        datagram({obs("b.slow", 10.0 * s, 'd', 100 + s), obs("a.fast", 1000.0 * s, 'd', 100 + s),
                  obs("c.falling", -5000.0 * s, 'g', 100 + s), obs("d.new", 1, 'g', 100)}),
        100, at(100 + s));
  }
  TopTable::View v;
  v.rows = 20;
  auto names = [&](const TopTable::View& view) {
    std::vector<std::string> out;
    for (const auto& line : body(t.Render(view, at(102)))) {
      out.push_back(fields(line)[0]);
    }
    return out;
  };
  // By rate: largest first by size (a fast fall counts), names without a rate last.
  EXPECT_EQ(names(v), (std::vector<std::string>{"c.falling", "a.fast", "b.slow", "d.new"}));
  v.sort = SortBy::kName;
  EXPECT_EQ(names(v), (std::vector<std::string>{"a.fast", "b.slow", "c.falling", "d.new"}));
  struct FilterCase {
    const char* filter;
    std::vector<std::string> names;
  };
  const FilterCase filters[] = {
      {"a", {"a.fast", "c.falling"}},  // contains
      {"^c.", {"c.falling"}},          // starts with; the dot is a dot
      {"ing$", {"c.falling"}},         // ends with
      {"^b.slow$", {"b.slow"}},        // exactly
      {"^b.slo$", {}},
      {"fast.", {}},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.filter);
    const NameFilter f(c.filter);
    v.filter = &f;
    v.filterText = c.filter;
    EXPECT_EQ(names(v), c.names);
  }
  const NameFilter f("^c.");
  v.filter = &f;
  v.filterText = "^c.";
  EXPECT_NE(t.Render(v, at(102)).find("4 names, 1 matching /^c./"), std::string::npos);
  // Fewer lines than names: the last line says how many were left out.
  v.filter = nullptr;
  v.rows = 5;
  EXPECT_EQ(names(v), (std::vector<std::string>{"a.fast", "..."}));
  EXPECT_NE(t.Render(v, at(102)).find("... 3 more"), std::string::npos);
}

// Whatever a peer puts in a name reaches the terminal as printable text: no escape sequence
// can clear the screen or move the cursor.
TEST(TopTableTest, PeerBytesNeverReachTheTerminalRaw) {
  TopTable t(2);
  t.AddDatagram(datagram({obs("evil\x1b[2J\x1b]0;owned\x07\xff", 1, 'g', 5),
                          obs("back\\x1b", 2, 'g', 5), obs("third.name", 3, 'g', 5)}),
                60, at(5));
  TopTable::View v;
  v.sort = SortBy::kName;
  const std::string frame = t.Render(v, at(6));
  for (unsigned char c : frame) {
    EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n') << static_cast<int>(c);
  }
  EXPECT_NE(frame.find("evil\\x1b[2J\\x1b]0;owned\\x07\\xff"), std::string::npos) << frame;
  EXPECT_NE(frame.find("back\\x5cx1b"), std::string::npos) << frame;
  // The table holds at most its limit of names and says so.
  EXPECT_EQ(t.Names(), 2u);
  EXPECT_NE(frame.find("1 names not kept (table full)"), std::string::npos) << frame;
}

TEST(TopTableTest, HostColumnOnlyWithSeveralHosts) {
  TopTable t;
  t.AddDatagram(datagram({obs("m", 1, 'g', 5, 7)}), 30, at(5));
  TopTable::View v;
  EXPECT_EQ(t.Render(v, at(6)).find("HOST"), std::string::npos);
  t.AddDatagram(datagram({obs("m", 2, 'g', 5, 8)}), 30, at(5));
  const std::string frame = t.Render(v, at(6));
  EXPECT_NE(frame.find("HOST"), std::string::npos);
  EXPECT_EQ(body(frame).size(), 2u);  // one line per host
}

// The binary redraws the whole screen once a second while datagrams arrive, and the rates
// come from successive seconds.
TEST(TopBinaryTest, RedrawsEverySecondWithWhatArrives) {
  // A free loopback port for the listener.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(probe);

  const std::string cmd =
      std::string(HUX_AGGR_LISTEN_PATH) +
      " --top --frames=4 --rows=12 --filter=^os.disk. 127.0.0.1:" + std::to_string(port) +
      " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::uint32_t i = 0; !done && i < 60; ++i) {
      // Ten datagrams a second, a new sample (time stamp) every tenth.
      const std::uint32_t second = 1'700'000'000 + i / 10;
      std::vector<Observation> list = {
          obs("os.disk.ada0.bytes_read", 4096.0 * (i / 10), 'd', second),
          obs("os.cpu.idle_us", 1, 'd', second)};
      std::array<std::uint8_t, aggregator::kMaxDatagramSize> buf{};
      const auto r = aggregator::EncodeObservationsBinbuf(list, buf);
      ::sendto(fd, buf.data(), r.length, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // seam-ok: a real peer's pace
    }
    ::close(fd);
  });
  std::string out;
  std::array<char, 4096> chunk{};
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) {
    out.append(chunk.data(), n);
  }
  const int st = ::pclose(p);
  done = true;
  sender.join();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;

  std::vector<std::string> frames;
  const std::string clear = "\x1b[H\x1b[2J";
  for (std::size_t pos = out.find(clear); pos != std::string::npos;) {
    const auto next = out.find(clear, pos + clear.size());
    frames.push_back(out.substr(pos + clear.size(),
                                next == std::string::npos ? next : next - pos - clear.size()));
    pos = next;
  }
  ASSERT_EQ(frames.size(), 4u) << out;
  // Each frame is stamped with its second, one apart.
  std::vector<std::string> clocks;
  for (const auto& f : frames) {
    const auto utc = f.find(" UTC");
    ASSERT_TRUE(utc != std::string::npos && utc >= 8) << f;
    clocks.push_back(f.substr(utc - 8, 8));
  }
  for (std::size_t i = 2; i < clocks.size(); ++i) {
    EXPECT_NE(clocks[i], clocks[i - 1]);
  }
  // By the last frame the disk counter has a rate of 4096 per second; the filter keeps the
  // CPU metric out.
  const auto last = body(frames.back());
  ASSERT_EQ(last.size(), 1u) << frames.back();
  EXPECT_EQ(fields(last[0])[0], "os.disk.ada0.bytes_read");
  EXPECT_EQ(fields(last[0])[3], "4096");
  EXPECT_EQ(frames.back().find("os.cpu"), std::string::npos);
}

}  // namespace
}  // namespace hux::aggrlisten
