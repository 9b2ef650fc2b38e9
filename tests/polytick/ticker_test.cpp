#include "polytick/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::polytick {
namespace {

using namespace std::chrono_literals;
using runtime::ManualClock;
using runtime::WallTime;

constexpr auto kT0 = 1700000000s;  // a whole second (and 20 s past a minute)

// Drives a ticker on a manual clock that starts half a second past kT0, so an aligned
// ticker begins with its alignment wait and the test can subscribe before the first tick.
class TickerTest : public ::testing::Test {
 protected:
  void start(runtime::Duration period = 1s, runtime::Duration offset = 0s) {
    ticker_ = New(clock_, period, offset);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  // Moves time on in 100 ms steps, letting the tick task settle after each.
  void advance(runtime::Duration d) { clock_.AdvanceAndSettle(d, 1); }
  void TearDown() override {
    if (ticker_) {
      ticker_->Stop();
      EXPECT_TRUE(WaitTickTaskEndedForTest(*ticker_));
    }
  }
  // Takes every tick now queued.
  static std::vector<Tick> drain(TickChannel& ch) {
    std::vector<Tick> got;
    Tick t;
    while (ch.TryRecv(t) == runtime::RecvStatus::kReceived) {
      got.push_back(t);
    }
    return got;
  }

  ManualClock clock_{WallTime(kT0 + 500ms)};
  TickerPtr ticker_;
};

TEST_F(TickerTest, AlignedTicksFallOnWholeSeconds) {
  start();
  auto sub = ticker_->Subscribe("GetCpusStatus");
  auto lazy = ticker_->Subscribe("NeverStarted");  // never calls C()
  TickChannel& ch = sub->C();
  advance(400ms);
  EXPECT_TRUE(drain(ch).empty());
  advance(100ms);  // the alignment wait ends at kT0 + 1 s: the immediate tick
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 1s)});
  advance(900ms);
  EXPECT_TRUE(drain(ch).empty());
  advance(100ms);
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 2s)});
  advance(3s);
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 5s)});  // newest only
  // The one that never started gets nothing and is not counted as dropping.
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details["NeverStarted"], 0);
  EXPECT_EQ(details["GetCpusStatus"], 2);
  EXPECT_EQ(lazy->C().Size(), 0u);
}

// The alignment wait ending late (a loaded host) gives one tick at once and leaves the
// schedule on whole seconds: neither the lateness shifts the later ticks, nor a wait late
// by more than a period gives a second tick for a whole second already passed.
TEST(TickerLateWakeTest, ScheduleKeepsTheAlignedPhase) {
  struct Case {
    const char* name;
    std::chrono::milliseconds late;  // past the end of the alignment wait at kT0 + 1 s
    WallTime nextTick;
  } cases[] = {{"300 ms late", 300ms, WallTime(kT0 + 2s)},
               {"2.2 s late", 2200ms, WallTime(kT0 + 4s)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock{WallTime(kT0 + 500ms)};
    auto ticker = New(clock, 1s, 0s);
    auto sub = ticker->Subscribe("GetCpusStatus");
    TickChannel& ch = sub->C();
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(500ms + c.late);  // one step: the tick task wakes after the planned time
    ASSERT_TRUE(clock.WaitForBlocked(1));
    Tick first;
    ASSERT_EQ(ch.TryRecv(first), runtime::RecvStatus::kReceived);
    EXPECT_EQ(first, WallTime(kT0 + 1s + c.late));
    EXPECT_EQ(ticker->Dropped(), 0) << "a second tick for the same late wake-up";
    clock.AdvanceAndSettle(c.nextTick - clock.Now() - 100ms, 1);
    Tick t;
    EXPECT_EQ(ch.TryRecv(t), runtime::RecvStatus::kEmpty);
    clock.AdvanceAndSettle(100ms, 1);
    ASSERT_EQ(ch.TryRecv(t), runtime::RecvStatus::kReceived);
    EXPECT_EQ(t, c.nextTick);
    ticker->Stop();
    EXPECT_TRUE(WaitTickTaskEndedForTest(*ticker));
  }
}

// The schedule runs on the monotonic clock: a wall clock stepped back or forward changes
// the stamps the ticks carry, never their pace. One tick a second goes on, with no burst to
// catch up and no pause to wait for the old time.
TEST_F(TickerTest, WallClockStepsChangeStampsNotPace) {
  start();
  auto sub = ticker_->Subscribe("GetCpusStatus");
  TickChannel& ch = sub->C();
  advance(500ms);
  ASSERT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 1s)});
  using runtime::Duration;
  for (Duration step : {Duration(-1h), Duration(1h), Duration(-500ms), Duration(30s)}) {
    SCOPED_TRACE(step.count());
    clock_.SetWall(clock_.Now() + std::chrono::duration_cast<WallTime::duration>(step));
    const WallTime stepped = clock_.Now();
    for (int i = 1; i <= 3; ++i) {
      advance(1s);
      const auto got = drain(ch);
      ASSERT_EQ(got.size(), 1u) << "after " << i << " s";
      EXPECT_EQ(got[0], stepped + std::chrono::seconds(i));
    }
  }
}

TEST_F(TickerTest, UnalignedTickerStartsOnePeriodAfterStart) {
  ticker_ = New(clock_, 1s, -1ns);
  auto sub = ticker_->Subscribe("x");
  TickChannel& ch = sub->C();
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  advance(900ms);
  EXPECT_TRUE(drain(ch).empty());
  advance(100ms);
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 1500ms)});
}

TEST_F(TickerTest, MinuteTickerWithOffset) {
  // Period 60 s, offset 7 s: ticks at minute boundaries plus 7 s. kT0 is 20 s past a minute.
  start(60s, 7s);
  auto sub = ticker_->Subscribe("gcp");
  TickChannel& ch = sub->C();
  clock_.AdvanceAndSettle(26s, 1, 500ms);  // kT0 + 26.5 s, 46.5 s past the minute
  EXPECT_TRUE(drain(ch).empty());
  clock_.AdvanceAndSettle(20s, 1, 500ms);  // kT0 + 46.5 s
  EXPECT_TRUE(drain(ch).empty());
  clock_.AdvanceAndSettle(500ms, 1, 500ms);  // kT0 + 47 s: the next minute (kT0 + 40 s) plus 7 s
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 47s)});
  clock_.AdvanceAndSettle(59s, 1, 500ms);
  EXPECT_TRUE(drain(ch).empty());
  clock_.AdvanceAndSettle(1s, 1, 500ms);
  EXPECT_EQ(drain(ch), std::vector<Tick>{WallTime(kT0 + 107s)});
}

TEST_F(TickerTest, SlowSubscriberKeepsNewestAndCountsDrops) {
  start();
  auto slow = ticker_->Subscribe("slow");
  auto fast = ticker_->Subscribe("fast");
  TickChannel& s = slow->C();
  TickChannel& f = fast->C();
  advance(500ms);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(drain(f).size(), 1u);
    advance(1s);
  }
  EXPECT_EQ(drain(f).size(), 1u);
  // Three due ticks, none taken: two dropped, the third is queued.
  EXPECT_EQ(drain(s), std::vector<Tick>{WallTime(kT0 + 3s)});
  EXPECT_EQ(ticker_->Dropped(), 2);
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details, (std::map<std::string, std::int64_t>{{"slow", 2}, {"fast", 0}, {"ticker", 2}}));
}

TEST_F(TickerTest, ResubscribeClosesOldQueueAndCarriesDrops) {
  start();
  auto first = ticker_->Subscribe("task");
  TickChannel& old = first->C();
  advance(2500ms);  // ticks at +1, +2, +3: two dropped
  auto second = ticker_->Subscribe("task");
  EXPECT_TRUE(old.IsClosed());
  first->Unsubscribe();  // the superseded record must not remove the new one
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  TickChannel& ch = second->C();
  EXPECT_FALSE(ch.IsClosed());
  advance(1s);
  advance(1s);  // one more drop on the new record
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details, (std::map<std::string, std::int64_t>{{"task", 3}, {"ticker", 3}}));
  second->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(TickerTest, DrySubscribeAndSubscribeAfterStopAreClosed) {
  start();
  auto dry = ticker_->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().IsClosed());
  EXPECT_TRUE(ticker_->IsSubscribed("dry"));
  dry->Unsubscribe();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().IsClosed());
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

TEST_F(TickerTest, SetPeriodPausesAndOffsets) {
  start();
  auto sub = ticker_->Subscribe("periodic");
  TickChannel& ch = sub->C();
  advance(500ms);
  ASSERT_EQ(drain(ch).size(), 1u);  // tick at +1

  sub->SetPeriod(0, 0);
  advance(5s);
  EXPECT_TRUE(drain(ch).empty());

  // Period 5, offset 2: the third base tick after the call, then every fifth.
  sub->SetPeriod(5, 2);
  std::vector<int> due;
  for (int i = 1; i <= 14; ++i) {
    advance(1s);
    if (!drain(ch).empty()) {
      due.push_back(i);
    }
  }
  EXPECT_EQ(due, (std::vector<int>{3, 8, 13}));

  // A tick still queued when the period changes is taken out, and the next delivery comes
  // one base tick earlier.
  advance(1s);  // base tick 15 (not due): queue empty; next due would be 18
  advance(3s);  // base tick 18 delivers, nobody takes it
  ASSERT_EQ(ch.Size(), 1u);
  sub->SetPeriod(4, 1);  // skip 2, minus one for the pending tick: next on base tick 2
  EXPECT_EQ(ch.Size(), 0u);
  due.clear();
  for (int i = 1; i <= 6; ++i) {
    advance(1s);
    if (!drain(ch).empty()) {
      due.push_back(i);
    }
  }
  EXPECT_EQ(due, (std::vector<int>{2, 6}));
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, NukeOnDroppedRate) {
  struct Case {
    const char* name;
    int pct;
    bool nuked;
  };
  const Case cases[] = {
      {"50: half taken is not below 50 %", 50, false},
      {"40: half taken is below 60 %", 40, true},
      {"0 turns the watch off", 0, false},
      {"100 turns the watch off", 100, false},
  };
  start();
  advance(500ms);  // first tick, before anyone started
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe(c.name);
    sub->NukeOnDroppedRate(c.pct);
    TickChannel& ch = sub->C();
    int closedAt = 0;
    // Take every other tick: outcomes alternate taken (1) and lost (0).
    for (int i = 1; i <= 80 && closedAt == 0; ++i) {
      advance(1s);
      if (ch.IsClosed()) {
        closedAt = i;
      } else if (i % 2 == 0) {
        drain(ch);
      }
    }
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nuked);
    // The first loss that is at least the 32nd outcome.
    EXPECT_EQ(closedAt, c.nuked ? 32 : 0);
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, StopFinishesAfterLastSubscriberLeaves) {
  start();
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  TickChannel& ca = a->C();
  TickChannel& cb = b->C();
  advance(500ms);
  ticker_->Stop();
  ticker_->Stop();  // idempotent
  ASSERT_TRUE(WaitTickTaskEndedForTest(*ticker_));
  EXPECT_TRUE(ca.IsClosed());
  EXPECT_TRUE(cb.IsClosed());
  EXPECT_EQ(ca.Recv(), std::optional<Tick>(WallTime(kT0 + 1s)));  // drained, then closed
  EXPECT_EQ(ca.Recv(), std::nullopt);
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());
  a->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());
  b->Unsubscribe();
  b->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  start();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->StopCh().IsClosed());
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

TEST_F(TickerTest, StopDuringAlignmentWaitNeverTicks) {
  start();  // blocked in the alignment wait
  auto sub = ticker_->Subscribe("early");
  TickChannel& ch = sub->C();
  ticker_->Stop();
  ASSERT_TRUE(WaitTickTaskEndedForTest(*ticker_));
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Size(), 0u);
}

TEST_F(TickerTest, ContextCancelStopsTheTicker) {
  start();
  auto ctx = std::make_shared<runtime::Latch>();
  EXPECT_EQ(ticker_->WithContext(ctx), ticker_);
  auto sub = ticker_->Subscribe("ctx");
  TickChannel& ch = sub->C();
  EXPECT_FALSE(ticker_->Stopped());
  ctx->Close();
  runtime::Clock& real = runtime::SystemClock();
  ASSERT_TRUE(ticker_->StopCh().WaitUntil(real, real.Monotonic() + 10s));
  ASSERT_TRUE(WaitTickTaskEndedForTest(*ticker_));
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(TickerTest, SubscriberTasksDrainAndUnsubscribeOnStop) {
  start();
  constexpr int kTasks = 6;
  std::atomic<int> received{0};
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<runtime::Task>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto sub = ticker_->Subscribe("task" + std::to_string(i));
    tasks.push_back(std::make_unique<runtime::Task>("sub", [sub, &received, &started] {
      auto& ch = sub->C();
      started.fetch_add(1);
      while (ch.Recv()) {
        received.fetch_add(1);
      }
      sub->Unsubscribe();
    }));
  }
  while (started.load() < kTasks) {
    std::this_thread::yield();
  }
  advance(20s);
  // Reads of the counters race with the tick task and the subscribers.
  for (int i = 0; i < 10; ++i) {
    (void)ticker_->DroppedDetails();
    advance(100ms);
  }
  ticker_->Stop();
  for (auto& t : tasks) {
    t->Join();
  }
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
  EXPECT_GT(received.load(), 0);
}

// The real clock: ticks land just after whole seconds, one in each second. How soon after
// the second a tick is stamped depends on when the host lets the tick task run, which a
// loaded host delays by any amount; since the schedule keeps its aligned phase whatever
// one wake-up's lateness (checked exactly on the manual clock above), the ticks are taken
// until one lands within a few ms of timer latency (generous for sanitizer builds). A
// misaligned schedule puts every tick at the same wrong place and never gets there.
TEST(TickerRealClockTest, TicksLandJustAfterWholeSeconds) {
  runtime::Clock& real = runtime::SystemClock();
  auto ticker = New(real, 1s, 0s);
  auto sub = ticker->Subscribe("real");
  TickChannel& ch = sub->C();
  std::vector<std::chrono::nanoseconds> into;
  std::optional<Tick> previous;
  for (int i = 0; i < 10 && (into.empty() || into.back() >= 50ms); ++i) {
    auto tick = ch.Recv();
    ASSERT_TRUE(tick.has_value());
    if (previous) {
      EXPECT_GT(tick->time_since_epoch() / 1s, previous->time_since_epoch() / 1s)
          << "two ticks in one second";
    }
    previous = tick;
    into.push_back(tick->time_since_epoch() % 1s);
  }
  EXPECT_LT(into.back(), 50ms) << "no tick of " << into.size() << " landed just after its second";
  sub->Unsubscribe();
  ticker->Stop();
  EXPECT_TRUE(WaitTickTaskEndedForTest(*ticker));
  EXPECT_TRUE(ticker->FinishCh().IsClosed());
}

// A task that fails half-way still gives its subscription back, so the ticker finishes.
TEST_F(TickerTest, SubscriptionIsReleasedWhenItsScopeUnwinds) {
  start();
  try {
    Subscription sub(ticker_->Subscribe("GetLoadavg"));
    EXPECT_TRUE(ticker_->IsSubscribed("GetLoadavg"));
    (void)sub->C();
    throw std::runtime_error("collector failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ticker_->IsSubscribed("GetLoadavg"));
  {
    Subscription moved = [this] {
      Subscription sub(ticker_->Subscribe("GetMemStatus"));
      return sub;
    }();
    EXPECT_TRUE(ticker_->IsSubscribed("GetMemStatus")) << "a moved-from holder lets go of nothing";
  }
  EXPECT_FALSE(ticker_->IsSubscribed("GetMemStatus"));
  ticker_->Stop();
  ASSERT_TRUE(WaitTickTaskEndedForTest(*ticker_));
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

}  // namespace
}  // namespace hux::polytick
