#pragma once

// Prometheus remote write 1.0: every series update becomes a point on a bounded queue; a
// sender takes batches off it, encodes each as a snappy-compressed protobuf WriteRequest
// and posts it with the standard headers. Answers 5xx and 429 (and failures to reach the
// store) are retried with doubling back-off, keeping the batch; other answers drop it. A
// point that finds the queue full is dropped: nothing grows while the store is away, and
// every dropped point is counted by reason.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "store.h"

namespace hux::bridge {

struct RemoteWriteOptions {
  std::string url;
  std::string bearerTokenFile;  // "Authorization: Bearer <file contents>"
  std::string username;         // with passwordFile: basic authentication
  std::string passwordFile;
  std::string caFile;           // PEM roots instead of the system's
  bool skipVerify = false;      // accept any certificate (never the default)
  std::size_t queueCapacity = 200000;
  std::size_t batchSize = 5000;
  runtime::Duration flushInterval = std::chrono::seconds(1);
  runtime::Duration minBackoff = std::chrono::milliseconds(250);
  runtime::Duration maxBackoff = std::chrono::seconds(30);
  runtime::Duration requestTimeout = std::chrono::seconds(30);
  std::string userAgent = "hux-metrics-bridge";
};

enum class DropReason : std::uint8_t { kQueueFull, kRejected, kShutdown, kCount };
std::string_view DropReasonName(DropReason r);

struct RemoteWriteStats {
  std::atomic<std::uint64_t> sent{0};      // points the store took
  std::atomic<std::uint64_t> requests{0};  // requests made, retries included
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> dropped[static_cast<int>(DropReason::kCount)] = {};
};

// The WriteRequest of `points`, the points of one series grouped into one TimeSeries with
// its labels in name order (__name__, then cpu/device, host_id, program).
std::string EncodeWriteRequest(std::span<const Point> points);
std::string SnappyCompress(std::string_view raw);
// False when the program was built without snappy (remote write is then unavailable).
bool SnappyAvailable();

class RemoteWriter {
 public:
  // Checks the URL and builds the TLS transport (system roots, or caFile's).
  static runtime::Result<std::unique_ptr<RemoteWriter>> Create(RemoteWriteOptions options,
                                                               runtime::Clock& clock);
  // With a client of the caller's (tests).
  RemoteWriter(RemoteWriteOptions options, std::shared_ptr<net::HttpClient> client,
               runtime::Clock& clock);
  ~RemoteWriter();
  RemoteWriter(const RemoteWriter&) = delete;
  RemoteWriter& operator=(const RemoteWriter&) = delete;

  // Queues the points, dropping (and counting) those that find the queue full.
  void Enqueue(std::vector<Point>& points);
  void Start();
  // Sends what is queued for at most `drain`, then drops the rest and stops.
  void Stop(runtime::Duration drain);

  std::size_t QueueLength() const;
  const RemoteWriteOptions& Options() const { return options_; }
  const RemoteWriteStats& Stats() const { return stats_; }

 private:
  void run();
  // Sends one batch until the store takes it, refuses it, or the drain time is over.
  void send(std::vector<Point>& batch);
  runtime::Result<std::vector<net::HttpHeader>> authHeaders();
  void drop(DropReason r, std::size_t n);

  RemoteWriteOptions options_;
  std::shared_ptr<net::HttpClient> client_;
  runtime::Clock& clock_;
  RemoteWriteStats stats_;
  mutable std::mutex mu_;
  runtime::Waiter wake_;  // a full batch, or the stop
  std::deque<Point> queue_;
  bool stopping_ = false;
  runtime::MonoTime drainDeadline_{};
  std::thread thread_;
};

}  // namespace hux::bridge
