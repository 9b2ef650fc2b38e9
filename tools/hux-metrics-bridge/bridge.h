#pragma once

// hux-metrics-bridge: takes the agents' datagrams on UDP (either encoding, any sender on
// the host), keeps the state of every series, serves it as /metrics over HTTP and,
// optionally, writes every update to a Prometheus remote-write store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reference.h"
#include "remote_write.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "store.h"
#include "sys/explogger.h"

namespace hux::bridge {

// The agent's default aggregator address, and a port left free by Prometheus's list of
// default exporter ports (9100-9999 is taken whole): beside the aggregator's.
inline constexpr std::string_view kDefaultListenUdp = "127.0.0.1:8034";
inline constexpr std::string_view kDefaultListenHttp = "127.0.0.1:8035";

struct BridgeOptions {
  std::string listenUdp{kDefaultListenUdp};
  std::string listenHttp{kDefaultListenHttp};
  StoreOptions store;
  RemoteWriteOptions remote;  // no url: no remote write
  runtime::Duration drainOnStop = std::chrono::seconds(5);
  std::string version;
};

enum class Malformed : std::uint8_t { kOversized, kTruncated, kUndecodable, kCount };
std::string_view MalformedReason(Malformed m);

struct IngestStats {
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> malformed[static_cast<int>(Malformed::kCount)] = {};
  std::atomic<std::uint64_t> scrapes{0};
  std::atomic<std::uint64_t> lastScrapeNanos{0};
};

// The largest datagram any sender of the encodings writes: a plain one is cut once it
// reaches 508 bytes, so it holds at most that plus one more line.
std::size_t MaxDatagramSize();

class Bridge {
 public:
  Bridge(BridgeOptions options, runtime::Clock& clock,
         const Reference& ref = Reference::Builtin());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds both sockets and prepares the remote writer.
  runtime::Status Open();
  const std::string& UdpAddress() const { return udpBound_; }
  const std::string& HttpAddress() const { return httpBound_; }

  // Runs the receiver, the HTTP server and the remote writer until Stop.
  void Run();
  // Safe from any thread and from a signal handler's thread.
  void Stop();

  // One datagram as it came (`truncated`: it was longer than the receive buffer).
  void HandleDatagram(std::span<const std::uint8_t> bytes, bool truncated);
  // The whole page: every series, then the bridge's own health.
  std::string Page(Format format);
  // The answer to one HTTP request's head ("GET /metrics HTTP/1.1\r\n...\r\n\r\n").
  std::string Answer(std::string_view head);

  Store& GetStore() { return store_; }
  const IngestStats& Stats() const { return stats_; }
  RemoteWriter* Writer() { return writer_.get(); }

 private:
  void receiveLoop();
  void serveLoop();
  void serveConnection(int fd);
  std::string health(Format format);
  void malformed(Malformed m, const std::string& why);

  BridgeOptions options_;
  runtime::Clock& clock_;
  Store store_;
  std::unique_ptr<RemoteWriter> writer_;
  IngestStats stats_;
  sys::ExpLoggerState badLog_;
  std::mutex badLogMu_;
  int udpFd_ = -1;
  int httpFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::string udpBound_;
  std::string httpBound_;
  std::vector<Point> points_;  // the receiver's, reused
};

}  // namespace hux::bridge
