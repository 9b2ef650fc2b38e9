#include "aggregator/sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <utility>

#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"
#include "runtime/failure.h"
#include "runtime/select.h"
#include "telemetry/scrub.h"
#include "telemetry/ts.h"

namespace hux::aggregator {

namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::MonoTime;

constexpr Duration kStatsEvery = 600s;
constexpr Duration kPaceEvery = 29ms;
constexpr std::int64_t kPaceStartNs = 29'000'000;
constexpr std::int64_t kPaceEndNs = 725'000'000;
// Plain datagrams are cut once they reach this size, so they hold at most 507 bytes plus
// one more line.
constexpr std::size_t kPlainCut = kMaxDatagramSize;
constexpr std::size_t kPlainBufferRoom = 2 * kMaxDatagramSize;

std::int64_t nanosIntoSecond(runtime::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
}

// The next firing of a periodic timer after `now`, keeping its phase (missed firings are
// skipped, as a ticker with a one-slot queue does).
MonoTime nextAfter(MonoTime due, Duration every, MonoTime now) {
  due += every;
  if (due <= now) {
    due += every * ((now - due) / every + 1);
  }
  return due;
}

bool isPowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// What both senders share: the client, the count metric and the write counters.
class SenderBase {
 protected:
  SenderBase(runtime::Clock& clock, const std::string& address, const std::string& agentName,
             const Logger* logger, const ClientFactory& newClient, const char* statsName)
      : clock_(clock), logger_(logger), statsName_(statsName) {
    auto c = newClient ? newClient("auto", address)
                       : NewClient("auto", address, clock, clock.Monotonic() + kAddressBudget);
    if (!c) {
      if (logger_ != nullptr && logger_->fatal) {
        logger_->fatal("unable to create client for " + address + " : " + c.Err().Message());
      }
      throw runtime::Panic("unable to create client");
    }
    client_ = std::move(*c);
    if (!agentName.empty()) {
      countName_ = CountMetricName(agentName);
    }
  }

  void addCountMetric(telemetry::Sample& s) {
    if (!countName_.empty() && s.GetNumMetrics() > 0) {
      s.Add(countName_, static_cast<double>(s.GetNumMetrics()), 'c');
    }
  }

  void info(const std::string& line) {
    if (logger_ != nullptr && logger_->info) {
      logger_->info(line);
    }
  }

  void statsLine(bool exiting) {
    info(std::string(statsName_) + "(" + client_->Addr() + ")" + (exiting ? " (exiting)" : "") +
         ": cntMetrics=" + std::to_string(cntMetrics_) + "  cntBytes=" +
         std::to_string(cntBytes_) + "  cntWrites=" + std::to_string(cntWrites_) +
         "  cntWriteErrors=" + std::to_string(cntWriteErrors_) +
         " (last error: " + (lastError_ ? *lastError_ : "<nil>") + ")");
    if (!exiting) {
      cntMetrics_ = cntBytes_ = cntWrites_ = cntWriteErrors_ = 0;
      lastError_.reset();
    }
  }

  void finish(DoneQueue* done) {
    statsLine(true);
    (void)client_->Close();
    if (done != nullptr) {
      done->Send(1);
    }
  }

  // Waits for the next sample or until `deadline`. Returns false when the queue is closed
  // and drained; `got` is empty when the deadline came first.
  bool nextSample(SampleQueue& queue, MonoTime deadline, std::optional<telemetry::Sample>& got) {
    got.reset();
    bool open = true;
    runtime::Select()
        .Recv(queue,
              [&](std::optional<telemetry::Sample> s) {
                open = s.has_value();
                got = std::move(s);
              })
        .Deadline(clock_, deadline, [] {})
        .Wait();
    return open;
  }

  // Runs the periodic statistics line when it is due.
  void checkStats(MonoTime now) {
    if (now >= nextStats_) {
      statsLine(false);
      nextStats_ = nextAfter(nextStats_, kStatsEvery, now);
    }
  }

  runtime::Clock& clock_;
  const Logger* logger_;
  const char* statsName_;
  ClientPtr client_;
  std::string countName_;  // empty: no count metric
  std::int64_t cntMetrics_ = 0;
  std::int64_t cntBytes_ = 0;
  std::int64_t cntWrites_ = 0;
  std::int64_t cntWriteErrors_ = 0;
  std::optional<std::string> lastError_;
  MonoTime nextStats_{};
  // Reused for every sample: after warm-up no observation costs an allocation.
  std::vector<telemetry::Observation> obs_;
};

class PlainSender final : SenderBase {
 public:
  PlainSender(runtime::Clock& clock, const std::string& address, const std::string& agentName,
              const Logger* logger, const ClientFactory& newClient)
      : SenderBase(clock, address, agentName, logger, newClient, "SendToAggregator") {
    buf_.reserve(kPlainBufferRoom);
  }

  void run(SampleQueue& queue, DoneQueue* done) {
    nextStats_ = clock_.Monotonic() + kStatsEvery;
    std::optional<telemetry::Sample> got;
    for (;;) {
      if (!nextSample(queue, nextStats_, got)) {
        break;
      }
      if (got) {
        send(*got);
      }
      // Checked on every pass, so a steady stream of samples cannot hold the line back.
      checkStats(clock_.Monotonic());
    }
    finish(done);
  }

 private:
  void send(telemetry::Sample& s) {
    if (s.GetNumMetrics() == 0) {
      return;
    }
    addCountMetric(s);
    s.FillObservations(obs_);
    buf_.clear();
    for (const auto& o : obs_) {
      EncodeObservation(o, buf_);
      ++cntMetrics_;
      if (buf_.size() >= kPlainCut) {
        write();
        buf_.clear();
      } else {
        buf_.push_back('\n');
      }
    }
    if (!buf_.empty()) {
      write();
    }
  }

  void write() {
    ++cntWrites_;
    cntBytes_ += static_cast<std::int64_t>(buf_.size());
    auto n = client_->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size()));
    if (!n) {
      ++cntWriteErrors_;
      lastError_ = n.Err().Message();
    } else if (*n < buf_.size()) {
      ++cntWriteErrors_;
      lastError_ = "error sending packet (" + std::to_string(buf_.size()) +
                   " bytes) to aggregator: sent " + std::to_string(*n) + " bytes";
    }
  }

  std::string buf_;
};

class GobSender final : SenderBase {
 public:
  GobSender(runtime::Clock& clock, const std::string& address, const std::string& agentName,
            const Logger* logger, const ClientFactory& newClient)
      : SenderBase(clock, address, agentName, logger, newClient, "sendGobsToAggregatorPacket") {}

  void run(SampleQueue& queue, DoneQueue* done) {
    nextStats_ = clock_.Monotonic() + kStatsEvery;
    // A random phase for the pacing timer, so the agents of a host do not all send on the
    // same milliseconds.
    std::mt19937_64 rng(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count()));
    clock_.SleepFor(Duration(static_cast<std::int64_t>(rng() % kPaceStartNs)));
    nextPace_ = clock_.Monotonic() + kPaceEvery;

    std::optional<telemetry::Sample> got;
    for (;;) {
      // With nothing pending a pacing tick has nothing to do, so the task sleeps until the
      // next sample or statistics line instead of waking every 29 ms.
      const MonoTime deadline =
          pending_.empty() ? nextStats_ : std::min(nextPace_, nextStats_);
      if (!nextSample(queue, deadline, got)) {
        flush();
        break;
      }
      MonoTime now = clock_.Monotonic();
      if (pending_.empty() && now >= nextPace_) {
        // Pacing ticks passed while idle; keep the timer's phase for what arrives now.
        nextPace_ = nextAfter(nextPace_, kPaceEvery, now);
      }
      if (got) {
        arrive(std::move(*got));
      }
      if (now >= nextPace_) {
        paceTick();
        nextPace_ = nextAfter(nextPace_, kPaceEvery, now);
      }
      checkStats(now);
    }
    finish(done);
  }

 private:
  void arrive(telemetry::Sample s) {
    addCountMetric(s);
    runtime::WallTime now = clock_.Now();
    std::int64_t ns = nanosIntoSecond(now);
    if (s.Timestamp < ts::FromTime(now)) {
      sendSample(s);  // late: it has no second left to be spread over
      return;
    }
    if (ns < kPaceEndNs) {
      secondCount_ += s.GetNumMetrics();
      pending_.push_back(std::move(s));
      return;
    }
    flush();
    if (secondCount_ != 0) {
      average_ = (static_cast<double>(secondCount_) + 14 * average_) / 15;
      secondCount_ = 0;
    }
    sendSample(s);
  }

  void paceTick() {
    std::int64_t ns = nanosIntoSecond(clock_.Now());
    if (ns > kPaceStartNs) {
      pace(ns > kPaceEndNs, ns - kPaceStartNs);
    }
  }

  void flush() {
    if (pending_.empty()) {
      return;
    }
    for (auto& s : pending_) {
      sendSample(s);
    }
    pending_.clear();
    sentCount_ = 0;
  }

  void pace(bool flushAll, std::int64_t elapsedNs) {
    if (flushAll) {
      flush();
      return;
    }
    if (pending_.empty()) {
      return;
    }
    double progress = static_cast<double>(elapsedNs) / static_cast<double>(kPaceEndNs);
    auto target = static_cast<std::int64_t>(progress * average_ - static_cast<double>(sentCount_));
    std::int64_t cap = (static_cast<std::int64_t>(3 * average_) + 25) / 50;
    std::int64_t limit = sentCount_ + std::min(target, cap);
    // At least one sample per tick.
    while (!pending_.empty()) {
      telemetry::Sample s = std::move(pending_.front());
      pending_.pop_front();
      sentCount_ += s.GetNumMetrics();
      sendSample(s);
      if (sentCount_ >= limit) {
        break;
      }
    }
  }

  void sendSample(const telemetry::Sample& s) {
    s.FillObservations(obs_);
    // A name longer than the record's one-byte length field cannot be encoded. Such an
    // observation is dropped on its own (the rest of the sample still goes), counted, and
    // logged with back-off. Compacted in place so the name buffers are kept.
    std::size_t count = 0;
    for (std::size_t i = 0; i < obs_.size(); ++i) {
      if (obs_[i].Name.size() > kMaxBinaryNameLength) {
        dropLongName(obs_[i]);
        continue;
      }
      if (i != count) {
        std::swap(obs_[i], obs_[count]);
      }
      ++count;
    }
    std::span<const telemetry::Observation> rest(obs_.data(), count);
    while (!rest.empty()) {
      BinbufResult r = EncodeObservationsBinbuf(rest, buf_);
      if (r.n == 0) {
        lastError_ = "encodeObservationsBinbuf returned 0";
        return;
      }
      cntMetrics_ += static_cast<std::int64_t>(r.n);
      cntBytes_ += static_cast<std::int64_t>(r.length);
      ++cntWrites_;
      auto n = client_->Write(std::span<const std::uint8_t>(buf_.data(), r.length));
      if (!n) {
        ++cntWriteErrors_;
        lastError_ = n.Err().Message();
        client_->Reset();
      } else if (*n < r.length) {
        ++cntWriteErrors_;
        lastError_ = "error sending gob (" + std::to_string(r.n) + " obs " +
                     std::to_string(r.length) + " bytes) to aggregator: sent " +
                     std::to_string(*n) + " bytes";
        client_->Reset();
      }
      rest = rest.subspan(r.n);
    }
  }

  void dropLongName(const telemetry::Observation& o) {
    ++droppedLongNames_;
    std::string shown = o.Name.substr(0, 64) + "...";
    lastError_ = "metric name of " + std::to_string(o.Name.size()) +
                 " bytes too long for the binary encoding: " + shown;
    if (isPowerOfTwo(droppedLongNames_)) {
      info(std::string(statsName_) + "(" + client_->Addr() + "): dropped " +
           std::to_string(droppedLongNames_) + " observation(s) whose names exceed " +
           std::to_string(kMaxBinaryNameLength) + " bytes; latest: " + shown);
    }
  }

  std::array<std::uint8_t, kMaxDatagramSize> buf_{};
  std::deque<telemetry::Sample> pending_;
  std::int64_t secondCount_ = 0;
  std::int64_t sentCount_ = 0;
  double average_ = 100.0;
  MonoTime nextPace_{};
  std::int64_t droppedLongNames_ = 0;
};

}  // namespace

std::string CountMetricName(const std::string& agentName) {
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void SendToAggregator(runtime::Clock& clock, SampleQueue& queue, DoneQueue* done,
                      const std::string& address, const std::string& agentName,
                      const Logger* logger, const ClientFactory& newClient) {
  PlainSender(clock, address, agentName, logger, newClient).run(queue, done);
}

void SendGobsToAggregator(runtime::Clock& clock, SampleQueue& queue, DoneQueue* done,
                          const std::string& address, const std::string& agentName,
                          const Logger* logger, const ClientFactory& newClient) {
  GobSender(clock, address, agentName, logger, newClient).run(queue, done);
}

}  // namespace hux::aggregator
