#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "aggregator/decoder.h"
#include "aggregator/sender.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "udp_receiver.h"

namespace hux::aggregator {
namespace {

using namespace std::chrono_literals;
using testing::UdpReceiver;

// A check-in state that only records what the sender does with it.
class FakeState final : public checkin::State {
 public:
  explicit FakeState(std::string name) : name_(std::move(name)) {}
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override { ++exits; }
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::atomic<int> exits{0};

 private:
  std::string name_;
};

struct FatalLine : std::exception {};

class SendToAggregatorTest : public ::testing::Test {
 protected:
  SendToAggregatorTest() {
    logger_.info = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
    };
    logger_.fatal = [this](const std::string& l) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back("FATAL " + l);
      }
      throw FatalLine();
    };
    startState_ = [this](const std::string& name) {
      stateNames_.push_back(name);
      return state_;
    };
    countingFactory_ = [this](const std::string& network, const std::string& address) {
      std::lock_guard<std::mutex> lock(mu_);
      ++attempts_[address];
      return NewClient(network, address);
    };
  }
  // Runs SendToAggregator in a task; true when it ended through the fatal line.
  void run(std::vector<std::string> uris, bool binary) {
    SampleQueue* q = queue_.get();
    task_ = std::make_unique<runtime::Task>("aggr", [this, q, uris, binary] {
      try {
        SendToAggregator(clock_, uris, binary, "hux-os-metrics", *q, &done_, logger_,
                         startState_, countingFactory_);
      } catch (const FatalLine&) {
        fatal_ = true;
      }
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int attempts(const std::string& a) {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_[a];
  }

  runtime::ManualClock clock_;
  std::unique_ptr<SampleQueue> queue_ = std::make_unique<SampleQueue>(400);
  DoneQueue done_{1};
  Logger logger_;
  StateFactory startState_;
  ClientFactory countingFactory_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>("s");
  std::vector<std::string> stateNames_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, int> attempts_;
  std::atomic<bool> fatal_{false};
  std::unique_ptr<runtime::Task> task_;
};

TEST_F(SendToAggregatorTest, EmptyListIsFatalWithoutAttempts) {
  run({}, true);
  task_->Join();
  EXPECT_TRUE(fatal_);
  EXPECT_EQ(lines(), std::vector<std::string>{"FATAL No valid aggregator URIs"});
  EXPECT_TRUE(attempts_.empty());
  EXPECT_EQ(stateNames_, std::vector<std::string>{"aggregator.SendToAggregator"});
  EXPECT_EQ(state_->exits, 1);
}

TEST_F(SendToAggregatorTest, SocketPathIgnoredAtOnceThenUdpUsed) {
  UdpReceiver rx;
  if (!rx.Ok()) {
    GTEST_SKIP() << "cannot bind a UDP socket on 127.0.0.1";
  }
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
      attempts_.clear();
    }
    run({"/var/run/pellmoss/aggregator.sock", rx.Address()}, binary);
    // The probe arrives: an empty datagram.
    auto probe = rx.Wait(10s);
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->empty());
    telemetry::Sample s = telemetry::NewSample(5, 1);  // an old second: sent at once
    s.Add("a.b", 1, 'g');
    ASSERT_TRUE(queue_->Send(std::move(s)));
    clock_.AdvanceAndSettle(30ms, 1, 1ms);  // past the binary sender's start-up delay
    auto data = rx.Wait(10s);
    ASSERT_TRUE(data.has_value());
    auto dec = DecodeDatagram(*data);
    ASSERT_TRUE(dec.Ok()) << dec.Err().Message();
    EXPECT_EQ(dec->encoding, binary ? Encoding::kBinary : Encoding::kPlain);
    EXPECT_EQ(dec->observations.size(), 2u);
    queue_->Close();
    EXPECT_EQ(done_.Recv(), std::optional<int>(1));
    task_->Join();
    EXPECT_FALSE(fatal_);
    auto l = lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0],
              "Ignoring aggregator URI /var/run/pellmoss/aggregator.sock: socket type not "
              "supported by OS");
    EXPECT_EQ(l[1], "Using aggregator URI " + rx.Address());
    EXPECT_NE(l.back().find("(exiting)"), std::string::npos);
    EXPECT_EQ(attempts("/var/run/pellmoss/aggregator.sock"), 1);
    // Once for the probe, once for the sender itself.
    EXPECT_EQ(attempts(rx.Address()), 2);
    queue_ = std::make_unique<SampleQueue>(400);  // a fresh one for the second round
  }
  EXPECT_EQ(state_->exits, 2);
}

TEST_F(SendToAggregatorTest, FailingAddressesShareTheFourSecondBudget) {
  run({"127.0.0.1", "localhost"}, true);  // both lack a port: every attempt fails
  // Let time pass in 100 ms steps until the sender gives up.
  for (int i = 0; i < 100 && !fatal_; ++i) {
    ASSERT_TRUE(clock_.WaitForBlocked(1) || fatal_);
    clock_.Advance(100ms);
    while (clock_.BlockedCount() == 0 && !fatal_) {
      std::this_thread::yield();
    }
  }
  task_->Join();
  EXPECT_TRUE(fatal_);
  // Attempts at 0, 0.3, ... 3.9 s, and one at 4.2 s, which is past the budget.
  EXPECT_EQ(attempts("127.0.0.1"), 15);
  // The budget is spent: the next address gets a single attempt.
  EXPECT_EQ(attempts("localhost"), 1);
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_EQ(l[1], "Ignoring aggregator URI localhost: address localhost: missing port in address");
  EXPECT_EQ(l[2], "FATAL No valid aggregator URIs");
  EXPECT_EQ(state_->exits, 1);
}

}  // namespace
}  // namespace hux::aggregator
