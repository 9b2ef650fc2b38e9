#include "variables/variables.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../afd/fakes.h"
#include "runtime/task.h"
#include "sys/fixture/fixture_sysctl.h"

namespace hux::variables {
namespace {

using sys::fixture::FixtureSysctl;
namespace L = sys::layouts;

TEST(GetVariablesTest, RendersScalarsAndLeavesOutWhatCannotBeShown) {
  FixtureSysctl s;
  s.SetString("kern.ostype", "FreeBSD");
  s.SetString("kern.motd", "line one\nline two");
  s.SetString("kern.tabbed", "a\tb");
  s.SetString("kern.empty", "");
  s.SetInt("kern.neg", -5);
  s.SetUint("hw.ncpu", 4);
  s.SetLong("kern.long", -1234567890123);
  s.SetU64("hw.big", 18446744073709551615ull);
  s.Set("hw.short", sys::fixture::Value(2, std::byte{1}), L::kCtlTypeInt | L::kCtlFlagRd, "I");
  s.Set("kern.opaque", sys::fixture::Value(8, std::byte{1}));
  s.SetString("kern.v200", std::string(200, 'x'));
  s.SetString("kern.v201", std::string(201, 'x'));
  const std::string name64 = "kern." + std::string(59, 'n');
  const std::string name65 = "kern." + std::string(60, 'n');
  s.SetInt(name64, 1);
  s.SetInt(name65, 1);
  s.SetError("kern.broken", 0, EIO);

  VariableSet v = GetVariables(s);
  const VariableSet want = {{"kern.ostype", "FreeBSD"},
                            {"kern.motd", "line one\nline two"},
                            {"kern.empty", ""},
                            {"kern.neg", "-5"},
                            {"hw.ncpu", "4"},
                            {"kern.long", "-1234567890123"},
                            {"hw.big", "18446744073709551615"},
                            {"kern.v200", std::string(200, 'x')},
                            {name64, "1"}};
  EXPECT_EQ(v, want);
}

// FreeBSD 14 exports vm.stats.vm.v_free_count and many other counters as CTLTYPE_U32, and
// has 8- and 16-bit types too: each is shown in its own width and signedness.
TEST(GetVariablesTest, FixedSizeIntegerTypes) {
  FixtureSysctl s;
  auto set = [&](const std::string& name, std::vector<std::uint8_t> bytes, std::uint32_t type,
                 const char* format) {
    sys::fixture::Value v;
    for (std::uint8_t b : bytes) {
      v.push_back(std::byte{b});
    }
    s.Set(name, v, type | L::kCtlFlagRd, format);
  };
  set("vm.stats.vm.v_free_count", {0x00, 0x10, 0x00, 0x80}, L::kCtlTypeU32, "IU");
  set("vm.stats.vm.v_wire_count", {0x00, 0x08, 0x00, 0x00}, L::kCtlTypeU32, "IU");
  set("kern.s32", {0xfe, 0xff, 0xff, 0xff}, L::kCtlTypeS32, "I");
  set("hw.u8", {0xff}, L::kCtlTypeU8, "CU");
  set("hw.s8", {0xff}, L::kCtlTypeS8, "C");
  set("hw.u16", {0x34, 0x12}, L::kCtlTypeU16, "SU");
  set("hw.s16", {0x00, 0x80}, L::kCtlTypeS16, "S");
  set("hw.u16wide", {0x34, 0x12, 0, 0}, L::kCtlTypeU16, "SU");  // not its width: left out
  const VariableSet want = {{"vm.stats.vm.v_free_count", "2147487744"},
                            {"vm.stats.vm.v_wire_count", "2048"},
                            {"kern.s32", "-2"},
                            {"hw.u8", "255"},
                            {"hw.s8", "-1"},
                            {"hw.u16", "4660"},
                            {"hw.s16", "-32768"}};
  EXPECT_EQ(GetVariables(s), want);
}

// A ticker and a subscriber that the test drives by hand: it records the subscriber's
// periods and puts ticks on its queue.
class HandSubscriber final : public polytick::Subscriber {
 public:
  explicit HandSubscriber(std::string name) : name_(std::move(name)) {}
  polytick::TickChannel& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch_.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(std::int64_t period, std::int64_t offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    periods_.push_back({period, offset});
  }
  void Unsubscribe() override {
    unsubscribed_ = true;
    ch_.Close();
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> Periods() {
    std::lock_guard<std::mutex> lock(mu_);
    return periods_;
  }
  // Waits (real time, bounded) until the sender has set its period `n` times: it has then
  // taken the variable sets sent before.
  bool WaitPeriods(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Periods().size() >= n) {
        return true;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(5));  // seam-ok: another task's progress
    }
    return false;
  }
  std::atomic<bool> unsubscribed_{false};

 private:
  std::string name_;
  polytick::TickChannel ch_{0};  // rendezvous: a tick is handed over only when taken
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::int64_t>> periods_;
};

class HandTicker final : public polytick::Ticker {
 public:
  std::shared_ptr<HandSubscriber> sub;
  std::int64_t Dropped() override { return 0; }
  std::map<std::string, std::int64_t> DroppedDetails() override { return {}; }
  polytick::SubscriberPtr DrySubscribe(const std::string& n) override { return Subscribe(n); }
  runtime::Latch& FinishCh() override { return latch_; }
  bool IsSubscribed(const std::string&) override { return sub != nullptr; }
  void Stop() override {}
  runtime::Latch& StopCh() override { return latch_; }
  bool Stopped() override { return false; }
  polytick::SubscriberPtr Subscribe(const std::string& name) override {
    sub = std::make_shared<HandSubscriber>(name);
    subscribed_.Close();
    return sub;
  }
  polytick::TickerPtr WithContext(std::shared_ptr<runtime::Latch>) override { return nullptr; }
  runtime::Latch subscribed_;

 private:
  runtime::Latch latch_;
};

struct SenderRig {
  HandTicker ticker;
  runtime::Channel<VariableSet> in{10};
  std::shared_ptr<afd::testing::FakeState> state = std::make_shared<afd::testing::FakeState>();
  std::mutex mu;
  std::vector<VariableSet> reported;
  int failuresLeft = 0;
  std::minstd_rand rng{42};
  std::unique_ptr<runtime::Task> task;

  void start(bool onlyChanged) {
    ResetLastSentForTest();
    ReportFn report = [this](std::uint64_t host,
                             const VariableSet& vars) -> runtime::Result<ReportOutcome> {
      EXPECT_EQ(host, 9u);
      std::lock_guard<std::mutex> lock(mu);
      reported.push_back(vars);
      if (failuresLeft > 0) {
        --failuresLeft;
        return ReportOutcome{503, "503 Service Unavailable"};
      }
      return ReportOutcome{200, "200 OK"};
    };
    task = std::make_unique<runtime::Task>("SendVarsToAPI", [this, report, onlyChanged] {
      SendVarsToAPI(
          in, report, 9, ticker, onlyChanged, [this](const std::string&) { return state; }, rng);
    });
    ticker.subscribed_.Wait();
  }
  void tick() { ASSERT_TRUE(ticker.sub->C().Send(runtime::WallTime())); }
  std::size_t reports() {
    std::lock_guard<std::mutex> lock(mu);
    return reported.size();
  }
};

TEST(SendVarsToAPITest, FirstSendFiveTicksOnAndAFailureKeepsTheSetPending) {
  SenderRig rig;
  rig.failuresLeft = 1;
  rig.start(false);
  ASSERT_TRUE(rig.in.Send(VariableSet{{"kern.ostype", "FreeBSD"}}));
  ASSERT_TRUE(rig.ticker.sub->WaitPeriods(2));
  auto periods = rig.ticker.sub->Periods();
  EXPECT_EQ(periods[0], std::make_pair(std::int64_t{0}, std::int64_t{0}));  // paused at start
  const auto [period, offset] = periods[1];
  EXPECT_GE(period, 300);  // retries every 300-899 ticks
  EXPECT_LE(period, 899);
  EXPECT_EQ(period - offset, 5);  // the first tick comes 5 ticks later
  rig.tick();                     // the service fails: the set stays pending
  rig.tick();                     // taken only once the first was handled: sent again, accepted
  rig.in.Close();
  rig.task->Join();
  ASSERT_EQ(rig.reports(), 2u);
  EXPECT_EQ(rig.reported[0], rig.reported[1]);
  EXPECT_EQ(rig.state->Calls(), (std::vector<std::string>{"Error()", "Ok", "Exit"}));
  EXPECT_TRUE(rig.ticker.sub->unsubscribed_);
}

TEST(SendVarsToAPITest, OnlyChangedSkipsARepeatedBatch) {
  SenderRig rig;
  rig.start(true);
  ASSERT_TRUE(rig.in.Send(VariableSet{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(rig.ticker.sub->WaitPeriods(2));
  rig.tick();
  ASSERT_TRUE(rig.ticker.sub->WaitPeriods(3));  // paused again after the send
  ASSERT_TRUE(rig.in.Send(VariableSet{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(rig.in.Send(VariableSet{{"a", "1"}, {"b", "3"}}));
  ASSERT_TRUE(rig.ticker.sub->WaitPeriods(4));
  rig.tick();
  rig.in.Close();
  rig.task->Join();
  ASSERT_EQ(rig.reports(), 2u);
  EXPECT_EQ(rig.reported[1], (VariableSet{{"b", "3"}}));
  // Pause, schedule, pause, schedule (the changed batch only), pause.
  EXPECT_EQ(rig.ticker.sub->Periods().size(), 5u);
}

TEST(SendVarsTaskTest, HostPropertiesReplaceVariables) {
  FixtureSysctl s;
  s.SetString("kern.ostype", "FreeBSD");
  s.SetString("kern.hostname", "from-sysctl");
  HandTicker ticker;
  VariableSet sent;
  ReportFn report = [&](std::uint64_t, const VariableSet& v) -> runtime::Result<ReportOutcome> {
    sent = v;
    return ReportOutcome{200, "200 OK"};
  };
  ResetLastSentForTest();
  runtime::Task t("vars", [&] {
    SendVarsTask(s, report, {{"osUsername", "root"}, {"kern.hostname", "from-host"}}, 1, ticker,
                 [](const std::string&) { return std::make_shared<afd::testing::FakeState>(); });
  });
  ticker.subscribed_.Wait();
  ASSERT_TRUE(ticker.sub->WaitPeriods(2));
  ASSERT_TRUE(ticker.sub->C().Send(runtime::WallTime()));
  t.Join();
  EXPECT_EQ(sent, (VariableSet{{"kern.ostype", "FreeBSD"},
                               {"kern.hostname", "from-host"},
                               {"osUsername", "root"}}));
}

}  // namespace
}  // namespace hux::variables
