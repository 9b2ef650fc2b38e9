#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "ps/process_tracker.h"
#include "runtime/channel.h"
#include "runtime/manual_clock.h"
#include "sys/fixture/process_builders.h"

namespace hux::ps {
namespace {

using sys::fixture::FixtureProcessTable;
using sys::fixture::Proc;
using sys::fixture::Snapshot;

// Records the words the task reports.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool ok) override { words.push_back(ok ? "OK" : "cond"); }
  void Error(const std::string& text) override { words.push_back("ERROR:" + text); }
  void Exit() override { words.push_back("EXIT"); }
  std::string Get() override { return words.empty() ? "" : words.back(); }
  const std::string& Name() const override { return name_; }
  void Ok() override { words.push_back("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& text) override { words.push_back("UNFINISHED:" + text); }
  void Warn(const std::string& text) override { words.push_back("WARN:" + text); }
  std::vector<std::string> words;

 private:
  std::string name_ = "ps.GetProcessStatus";
};

runtime::WallTime at(std::int64_t sec) {
  return runtime::WallTime(std::chrono::seconds(sec)) + std::chrono::milliseconds(3);
}

const std::vector<std::string> kSiblings = {"hux-supervisor", "hux-aggregator"};

TEST(GetProcessStatusTest, OneSamplePerGoodTickAndErrorOnAFailedRead) {
  FixtureProcessTable table;
  table.Push(Snapshot());  // an empty table: the first tick fails
  table.Push(Snapshot().Add(Proc(7, "hux-aggregator").Runtime(1'000'000)));
  table.Push(Snapshot().Add(Proc(7, "hux-aggregator").Runtime(1'200'000)));
  polytick::TickChannel ticks(3);
  ASSERT_TRUE(ticks.Send(at(1'700'000'000)));
  ASSERT_TRUE(ticks.Send(at(1'700'000'001)));
  ASSERT_TRUE(ticks.Send(at(1'700'000'002)));
  ticks.Close();
  runtime::Channel<telemetry::Sample> aggr(10);
  FakeState state;
  runtime::ManualClock clock;

  GetProcessStatus(aggr, 77, kSiblings, 100, 0, false, ticks, state, false, table, clock);

  EXPECT_EQ(state.words, (std::vector<std::string>{"ERROR:", "OK", "OK"}));
  ASSERT_EQ(aggr.Size(), 2u);
  auto first = aggr.Recv();
  auto second = aggr.Recv();
  EXPECT_EQ(first->Host, 77u);
  EXPECT_EQ(first->Timestamp, 1'700'000'001u);
  EXPECT_EQ(second->Timestamp, 1'700'000'002u);
  EXPECT_EQ(first->Get("os.ps.hux_aggregator.user_us").Value, 0);
  EXPECT_EQ(second->Get("os.ps.hux_aggregator.user_us").Value, 200'000);
  EXPECT_EQ(table.OpenCalls(), 3);
  EXPECT_EQ(table.CloseCalls(), 3);
  EXPECT_FALSE(table.IsOpen());
}

TEST(GetProcessStatusTest, ReturnsWhenTheAggregatorQueueIsClosed) {
  FixtureProcessTable table;
  table.Push(Snapshot().Add(Proc(7, "sh").Rss(1)));
  polytick::TickChannel ticks(2);
  ASSERT_TRUE(ticks.Send(at(10)));
  ASSERT_TRUE(ticks.Send(at(11)));  // never taken: the task ends before
  runtime::Channel<telemetry::Sample> aggr(1);
  aggr.Close();
  FakeState state;
  runtime::ManualClock clock;
  GetProcessStatus(aggr, 1, {}, 100, 0, false, ticks, state, false, table, clock);
  EXPECT_TRUE(state.words.empty());
  EXPECT_EQ(ticks.Size(), 1u);
}

}  // namespace
}  // namespace hux::ps
