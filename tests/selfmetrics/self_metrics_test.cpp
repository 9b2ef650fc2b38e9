#include "selfmetrics/self_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::selfmetrics {
namespace {

using namespace std::chrono_literals;

class RecordingState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { ++oks; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::atomic<int> oks{0};

 private:
  std::string name_ = "GetApiTraffic";
};

std::map<std::string, std::pair<double, char>> points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.Points) {
    out[name] = {sp.Value, static_cast<char>(sp.Type)};
  }
  return out;
}

TEST(ApiTraffic, TotalsEveryTickDifferencesOnlyWhenGrown) {
  std::mutex mu;
  api::Stats current{3, 1200, {{"hosts", 1000}, {"events", 200}}};
  StatsSource source = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return current;
  };
  SampleQueue out(10);
  polytick::TickChannel ticks(1);
  RecordingState state;
  runtime::Task task("GetApiTraffic",
                     [&] { GetApiTraffic(out, 9, "hux-os-metrics", ticks, state, source); });

  const std::string A = "agents.hux_os_metrics.api.";
  ASSERT_TRUE(ticks.Send(runtime::WallTime(1'700'000'000s)));
  auto first = out.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Host, 9u);
  EXPECT_EQ(first->Timestamp, 1'700'000'000u);
  EXPECT_EQ(points(*first), (std::map<std::string, std::pair<double, char>>{
                                {A + "total.req_count", {3, 'd'}},
                                {A + "total.bytes_sent", {1200, 'd'}},
                                {A + "hosts.bytes_sent", {1000, 'd'}},
                                {A + "events.bytes_sent", {200, 'd'}},
                                {"agents.all.api.total.bytes_sent", {1200, 'c'}},
                                {"agents.all.api.total.req_count", {3, 'c'}},
                            }));

  ASSERT_TRUE(ticks.Send(runtime::WallTime(1'700'000'001s)));
  auto second = out.Recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->Has("agents.all.api.total.bytes_sent"));
  EXPECT_FALSE(second->Has("agents.all.api.total.req_count"));
  EXPECT_EQ(second->Get(A + "total.req_count").Value, 3);

  {
    std::lock_guard<std::mutex> lock(mu);
    current = api::Stats{5, 1500, {{"hosts", 1300}, {"events", 200}}};
  }
  ASSERT_TRUE(ticks.Send(runtime::WallTime(1'700'000'002s)));
  auto third = out.Recv();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Get("agents.all.api.total.bytes_sent").Value, 300);
  EXPECT_EQ(third->Get("agents.all.api.total.req_count").Value, 2);

  ticks.Close();
  task.Join();
  EXPECT_EQ(state.oks.load(), 3);
}

// A ticker whose counters the test sets.
class FakeTicker final : public polytick::Ticker {
 public:
  std::int64_t Dropped() override {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }
  std::map<std::string, std::int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(mu_);
    return details_;
  }
  polytick::SubscriberPtr DrySubscribe(const std::string&) override { return nullptr; }
  runtime::Latch& FinishCh() override { return latch_; }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  runtime::Latch& StopCh() override { return latch_; }
  bool Stopped() override {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  polytick::SubscriberPtr Subscribe(const std::string&) override { return nullptr; }
  polytick::TickerPtr WithContext(std::shared_ptr<runtime::Latch>) override { return nullptr; }

  void Set(std::int64_t total, std::map<std::string, std::int64_t> details) {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_ = total;
    details_ = std::move(details);
  }

 private:
  std::mutex mu_;
  std::int64_t dropped_ = 0;
  std::map<std::string, std::int64_t> details_;
  bool stopped_ = false;
  runtime::Latch latch_;
};

TEST(MissedMultiticks, PerSubscriberCountsOnlyWhenTotalChangesAndEndsOnStop) {
  runtime::ManualClock clock(runtime::WallTime(1'700'000'000s));
  auto ticker = std::make_shared<FakeTicker>();
  SampleQueue out(10);
  std::atomic<bool> ended{false};
  runtime::Task task("GetMissedMultiticks", [&] {
    GetMissedMultiticks(out, 9, "hux-os-metrics", {ticker}, clock);
    ended = true;
  });
  const std::string D = "agents.hux_os_metrics.";

  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.AdvanceAndSettle(1s, 1, 1s);
  auto quiet = out.Recv();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->Timestamp, 1'700'000'001u);
  EXPECT_EQ(points(*quiet), (std::map<std::string, std::pair<double, char>>{
                                {D + "dropped_ticks", {0, 'c'}}}));

  ticker->Set(4, {{"GetCpusStatus", 4}, {"SendLoop", 0}, {"ticker", 4}, {"...", 2}});
  clock.AdvanceAndSettle(1s, 1, 1s);
  auto changed = out.Recv();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(points(*changed), (std::map<std::string, std::pair<double, char>>{
                                  {D + "dropped_ticks", {4, 'c'}},
                                  {D + "getcpusstatus.dropped_ticks", {4, 'g'}}}));

  clock.AdvanceAndSettle(1s, 1, 1s);
  auto same = out.Recv();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->Has(D + "getcpusstatus.dropped_ticks"));
  EXPECT_EQ(same->Get(D + "dropped_ticks").Value, 4);

  ticker->Stop();
  clock.Advance(1s);
  task.Join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(out.Size(), 0u);  // no last sample
}

}  // namespace
}  // namespace hux::selfmetrics
