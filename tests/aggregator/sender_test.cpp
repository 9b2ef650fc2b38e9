#include "aggregator/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "aggregator/binary_encoding.h"
#include "aggregator/decoder.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "udp_receiver.h"

namespace hux::aggregator {
namespace {

using namespace std::chrono_literals;
using runtime::ManualClock;
using runtime::WallTime;
using telemetry::Sample;
using testing::AsText;
using testing::Bytes;
using testing::UdpReceiver;

constexpr ts::Ts kSec = 1700000000;
constexpr const char* kAgent = "hux-os-metrics";
constexpr const char* kCount = "agents.hux_os_metrics.metrics_sent.count";

Sample sample(std::uint64_t host, ts::Ts stamp, int points, const std::string& prefix = "m.") {
  Sample s = telemetry::NewSample(host, stamp);
  for (int i = 0; i < points; ++i) {
    s.Add(prefix + std::to_string(i), i, 'g');
  }
  return s;
}

// Whether a datagram holds a metric under `prefix` (observations come in map order).
bool holds(const DecodedDatagram& d, const std::string& prefix) {
  return std::any_of(d.observations.begin(), d.observations.end(),
                     [&](const telemetry::Observation& o) { return o.Name.rfind(prefix, 0) == 0; });
}

// A client whose writes fail or come up short as a test says; everything else is recorded.
class ScriptedClient final : public Client {
 public:
  enum class Outcome { kOk, kError, kShort };
  struct Log {
    std::mutex mu;
    std::vector<Bytes> written;
    int resets = 0;
    std::vector<Outcome> script;  // consumed front first; kOk when empty
  };
  explicit ScriptedClient(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::string Addr() override { return "scripted:1"; }
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->resets;
  }
  runtime::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->written.emplace_back(d.begin(), d.end());
    Outcome o = Outcome::kOk;
    if (!log_->script.empty()) {
      o = log_->script.front();
      log_->script.erase(log_->script.begin());
    }
    if (o == Outcome::kError) {
      return runtime::Error("write udp: no buffer space available");
    }
    return o == Outcome::kShort ? std::size_t{1} : d.size();
  }

 private:
  std::shared_ptr<Log> log_;
};

// Runs one sender in its own task on a manual clock that starts 100 ms into second kSec.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rx_.Ok()) {
      GTEST_SKIP() << "cannot bind a UDP socket on 127.0.0.1";
    }
    logger_.info = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  void TearDown() override {
    if (task_) {
      queue_->Close();
      EXPECT_EQ(done_.Recv(), std::optional<int>(1));
      task_->Join();
    }
  }

  void start(bool binary, std::string agent = kAgent, ClientFactory factory = {}) {
    std::string addr = rx_.Address();
    if (queue_->IsClosed()) {
      queue_ = std::make_unique<SampleQueue>(400);
    }
    SampleQueue* q = queue_.get();
    task_ = std::make_unique<runtime::Task>("sender", [this, q, binary, agent, addr, factory] {
      if (binary) {
        SendGobsToAggregator(clock_, *q, &done_, addr, agent, &logger_, factory);
      } else {
        SendToAggregator(clock_, *q, &done_, addr, agent, &logger_, factory);
      }
    });
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    if (binary) {
      advance(29ms);  // past the random start-up delay of the pacing timer (below 29 ms)
    }
  }
  // Queues a sample and waits until the sender has taken it and is waiting again.
  void push(Sample s) {
    ASSERT_TRUE(queue_->Send(std::move(s)));
    for (int i = 0; queue_->Size() != 0; ++i) {
      ASSERT_LT(i, 5'000'000) << "sender does not take samples";
      std::this_thread::yield();
    }
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  void advance(runtime::Duration d, runtime::Duration step = 1ms) {
    clock_.AdvanceAndSettle(d, 1, step);
  }
  std::vector<DecodedDatagram> received() {
    std::vector<DecodedDatagram> out;
    for (const auto& d : rx_.Drain()) {
      auto dec = DecodeDatagram(d);
      EXPECT_TRUE(dec.Ok()) << dec.Err().Message();
      if (dec.Ok()) {
        out.push_back(std::move(*dec));
      }
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Closes the queue and waits for the sender to end.
  void finish() {
    queue_->Close();
    EXPECT_EQ(done_.Recv(), std::optional<int>(1));
    task_->Join();
    task_.reset();
  }

  UdpReceiver rx_;
  ManualClock clock_{WallTime(std::chrono::seconds(kSec) + 100ms)};
  std::unique_ptr<SampleQueue> queue_ = std::make_unique<SampleQueue>(400);
  DoneQueue done_{1};
  Logger logger_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<runtime::Task> task_;
};

TEST_F(SenderTest, PlainAddsCountMetric) {
  start(false);
  push(sample(7, kSec, 3));
  auto got = rx_.Drain();
  ASSERT_EQ(got.size(), 1u);
  std::string text = AsText(got[0]);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(std::string("7 ") + kCount + " 3 c\n"), std::string::npos) << text;
  auto dec = DecodeDatagram(got[0]);
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(dec->observations.size(), 4u);

  push(sample(7, kSec, 0));  // no points: nothing sent
  EXPECT_TRUE(rx_.Drain().empty());
}

TEST_F(SenderTest, PlainCutsDatagramsAt508Bytes) {
  start(false, "");  // no agent name: no count metric
  // 30 lines of 40 bytes each ("<36-byte name> 1 g").
  Sample s = telemetry::NewSample(0, kSec);
  for (int i = 0; i < 30; ++i) {
    char name[40];
    std::snprintf(name, sizeof(name), "os.test.%028d", i);
    s.Add(name, 1, 'g');
  }
  push(std::move(s));
  auto got = rx_.Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 532u);
  EXPECT_EQ(got[1].size(), 532u);
  EXPECT_EQ(got[2].size(), 164u);
  for (int i = 0; i < 2; ++i) {
    std::string t = AsText(got[static_cast<size_t>(i)]);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 12);
    EXPECT_EQ(t.substr(t.size() - 4), " 1 g");  // cut right after its 13th line
  }
  std::string last = AsText(got[2]);
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4);
  EXPECT_EQ(last.back(), '\n');
}

TEST_F(SenderTest, PlainStatisticsEveryTenMinutes) {
  start(false);
  push(sample(1, kSec, 2));
  advance(600s, 10s);
  advance(600s, 10s);
  finish();
  auto l = lines();
  const std::string addr = rx_.Address();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "SendToAggregator(" + addr +
                      "): cntMetrics=3  cntBytes=" + std::to_string(10 + 10 + 47) +
                      "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(l[1], "SendToAggregator(" + addr +
                      "): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(l[2], "SendToAggregator(" + addr +
                      ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
                      "(last error: <nil>)");
}

TEST_F(SenderTest, WriteErrorsAreCountedAndNeverStopTheSender) {
  auto log = std::make_shared<ScriptedClient::Log>();
  log->script = {ScriptedClient::Outcome::kError, ScriptedClient::Outcome::kShort};
  ClientFactory factory = [log](const std::string&, const std::string&) {
    return runtime::Result<ClientPtr>(ClientPtr(std::make_unique<ScriptedClient>(log)));
  };
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "plain");
    {
      std::lock_guard<std::mutex> lock(log->mu);
      log->script = {ScriptedClient::Outcome::kError, ScriptedClient::Outcome::kShort};
      log->written.clear();
      log->resets = 0;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    start(binary, kAgent, factory);
    for (int i = 0; i < 3; ++i) {
      push(sample(1, kSec - 1, 3));  // an old second: the binary sender sends at once
    }
    finish();
    std::lock_guard<std::mutex> lock(log->mu);
    ASSERT_EQ(log->written.size(), 3u);
    size_t len = log->written[1].size();
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    if (binary) {
      EXPECT_EQ(log->resets, 2);
      EXPECT_EQ(l[0], "sendGobsToAggregatorPacket(scripted:1) (exiting): cntMetrics=12  cntBytes=" +
                          std::to_string(3 * len) +
                          "  cntWrites=3  cntWriteErrors=2 (last error: error sending gob (4 obs " +
                          std::to_string(len) + " bytes) to aggregator: sent 1 bytes)");
    } else {
      EXPECT_EQ(log->resets, 0);
      EXPECT_EQ(l[0], "SendToAggregator(scripted:1) (exiting): cntMetrics=12  cntBytes=" +
                          std::to_string(3 * len) +
                          "  cntWrites=3  cntWriteErrors=2 (last error: error sending packet (" +
                          std::to_string(len) + " bytes) to aggregator: sent 1 bytes)");
    }
  }
}

TEST_F(SenderTest, CreationFailureIsFatal) {
  std::string fatal;
  Logger logger{nullptr, [&](const std::string& l) { fatal = l; }};
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    try {
      if (binary) {
        SendGobsToAggregator(clock_, *queue_, &done_, "/run/agg.sock", kAgent, &logger);
      } else {
        SendToAggregator(clock_, *queue_, &done_, "/run/agg.sock", kAgent, &logger);
      }
      ADD_FAILURE() << "no failure";
    } catch (const runtime::Panic& p) {
      EXPECT_STREQ(p.what(), "unable to create client");
    }
    EXPECT_EQ(fatal, "unable to create client for /run/agg.sock : socket type not supported by OS");
  }
  EXPECT_EQ(done_.Size(), 0u);
}

TEST_F(SenderTest, BinaryAddsCountMetricAndKeepsHostAndSecond) {
  start(true);
  push(sample(42, kSec, 3));  // pending until the next pacing tick
  EXPECT_TRUE(rx_.Drain().empty());
  advance(30ms);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].encoding, Encoding::kBinary);
  const auto& obs = got[0].observations;
  ASSERT_EQ(obs.size(), 4u);
  auto count = std::find_if(obs.begin(), obs.end(),
                            [](const telemetry::Observation& o) { return o.Name == kCount; });
  ASSERT_NE(count, obs.end());
  EXPECT_EQ(count->Value, 3);
  EXPECT_EQ(count->Type, 'c');
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, kSec);
  }
}

TEST_F(SenderTest, BinaryWithoutAgentNameAddsNothing) {
  start(true, "");
  push(sample(1, kSec - 5, 3));
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].observations.size(), 3u);
}

TEST_F(SenderTest, BinaryEarlierSecondGoesAtOnce) {
  start(true);
  push(sample(1, kSec, 2, "a."));
  push(sample(1, kSec - 1, 2, "late."));
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].observations[0].Timestamp, kSec - 1);
  // The pending one follows with pacing.
  advance(30ms);
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].observations[0].Timestamp, kSec);
}

TEST_F(SenderTest, BinaryLateArrivalFlushesPendingFirst) {
  start(true);
  push(sample(1, kSec, 2, "first."));
  push(sample(1, kSec, 2, "second."));
  // Wall time jumps to 800 ms into the second without a pacing tick in between.
  clock_.SetWall(WallTime(std::chrono::seconds(kSec) + 800ms));
  push(sample(1, kSec, 2, "third."));
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(holds(got[0], "first."));
  EXPECT_TRUE(holds(got[1], "second."));
  EXPECT_TRUE(holds(got[2], "third."));
}

TEST_F(SenderTest, BinaryPacingSpreadsTheSecond) {
  start(true);
  for (int i = 0; i < 20; ++i) {
    push(sample(1, kSec, 9, std::string("s").append(std::to_string(i)).append(".")));  // 10 points with the count
  }
  // With the starting average of 100 points a second, each 29 ms tick may send at most
  // (3 * 100 + 25) / 50 = 6 points beyond its first sample: one sample a tick here.
  std::vector<int> perTick;
  int total = 0;
  runtime::Duration waited{};
  while (total < 20 && waited < 1s) {
    advance(29ms);
    waited += 29ms;
    int n = static_cast<int>(received().size());
    perTick.push_back(n);
    total += n;
  }
  EXPECT_EQ(total, 20);
  EXPECT_LE(*std::max_element(perTick.begin(), perTick.end()), 1);
  // The last ones leave after more than half of the second has gone.
  EXPECT_GT(waited, 500ms);
  EXPECT_LT(waited, 700ms);
}

TEST_F(SenderTest, BinaryFlushesAfterTheSendingWindow) {
  start(true);
  // Enough samples that pacing (one 10-point sample a tick here) cannot send them all
  // before 725 ms.
  for (int i = 0; i < 40; ++i) {
    push(sample(1, kSec, 9, std::string("f").append(std::to_string(i)).append(".")));
  }
  advance(550ms);  // to 679 ms into the second: not all sent yet
  size_t early = received().size();
  EXPECT_GT(early, 10u);
  EXPECT_LT(early, 40u);
  advance(60ms);  // past 725 ms: the rest goes at once
  EXPECT_EQ(early + received().size(), 40u);
}

TEST_F(SenderTest, BinaryDropsOnlyNamesTooLongForTheLengthField) {
  start(true);
  Sample s = telemetry::NewSample(3, kSec - 1);
  s.Add(std::string(300, 'x'), 1, 'g');
  s.Add("ok.a", 2, 'g');
  s.Add("ok.b", 3, 'g');
  push(std::move(s));
  Sample again = telemetry::NewSample(3, kSec - 1);
  again.Add(std::string(256, 'y'), 1, 'g');
  push(std::move(again));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> names;
  for (const auto& o : got[0].observations) {
    names.push_back(o.Name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kCount, "ok.a", "ok.b"}));
  EXPECT_EQ(got[1].observations.size(), 1u);  // the count metric alone
  finish();
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);  // two drop reports (1st and 2nd drop), the exiting line
  EXPECT_NE(l[0].find("dropped 1 observation(s) whose names exceed 255 bytes"),
            std::string::npos) << l[0];
  EXPECT_NE(l[1].find("dropped 2 observation(s)"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find("cntMetrics=4  cntBytes="), std::string::npos) << l[2];
  EXPECT_NE(l[2].find("(last error: metric name of 256 bytes too long for the binary encoding"),
            std::string::npos) << l[2];
}

TEST_F(SenderTest, BinaryStatisticsAfterQuietTenMinutes) {
  start(true);
  advance(600s, 1s);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "sendGobsToAggregatorPacket(" + rx_.Address() +
                      "): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
}

TEST_F(SenderTest, ClosedQueueFlushesPendingAndSignalsDone) {
  start(true);
  push(sample(1, kSec, 2));
  push(sample(1, kSec, 2));
  finish();
  EXPECT_EQ(received().size(), 2u);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("(exiting): cntMetrics=6  cntBytes="), std::string::npos) << l[0];
}

TEST(SenderCaptureTest, PlainSenderThroughTheCaptureClient) {
  ManualClock clock;
  SampleQueue queue(4);
  Sample s = telemetry::NewSample(9, 1);
  s.Add("a.b", 1.5, 'g');
  ASSERT_TRUE(queue.Send(std::move(s)));
  queue.Close();
  SendToAggregator(clock, queue, nullptr, "STA_test_dummy", "", nullptr);
  EXPECT_EQ(CaptureBufferForTest(), "9 a.b 1.5 g\n");
}

}  // namespace
}  // namespace hux::aggregator
