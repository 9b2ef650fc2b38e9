#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>
#include <map>
#include <thread>

#include "runtime/channel.h"
#include "runtime/latch.h"
#include "runtime/manual_clock.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace hux::runtime {
namespace {

using namespace std::chrono_literals;

// Handlers of every size and selects of more cases than fit inline run the right case
// and destroy what their handlers captured.
TEST(SelectTest, ManyCasesAndBigHandlers) {
  std::vector<std::unique_ptr<Channel<int>>> chans;
  for (int i = 0; i < 9; ++i) {
    chans.push_back(std::make_unique<Channel<int>>(1));
  }
  auto token = std::make_shared<int>(0);
  for (int ready = 0; ready < 9; ++ready) {
    ASSERT_EQ(chans[static_cast<size_t>(ready)]->TrySend(ready * 10), SendStatus::kSent);
    int got = -1, which = -1;
    std::array<char, 200> big{};  // makes some handlers too big for the inline room
    big[0] = static_cast<char>(ready);
    Select sel;
    for (int i = 0; i < 9; ++i) {
      if (i % 2 == 0) {
        sel.Recv(*chans[static_cast<size_t>(i)], [&, i, token, big](std::optional<int> v) {
          got = *v + big[0] - ready;
          which = i;
        });
      } else {
        sel.Recv(*chans[static_cast<size_t>(i)], [&, i, token](std::optional<int> v) {
          got = *v;
          which = i;
        });
      }
    }
    EXPECT_EQ(sel.Wait(), ready);
    EXPECT_EQ(which, ready);
    EXPECT_EQ(got, ready * 10);
  }
  EXPECT_EQ(token.use_count(), 1);  // every case's captures were destroyed
  bool defaulted = false;
  std::array<char, 400> huge{};
  huge[1] = 1;
  Select().Recv(*chans[0], [](std::optional<int>) {}).Default([&, huge] {
    defaulted = huge[1] == 1;
  }).Wait();
  EXPECT_TRUE(defaulted);
}

TEST(SelectTest, FairAmongReadyCases) {
  Channel<int> a(1000), b(1000), c(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(a.TrySend(i), SendStatus::kSent);
    ASSERT_EQ(b.TrySend(i), SendStatus::kSent);
    ASSERT_EQ(c.TrySend(i), SendStatus::kSent);
  }
  std::map<int, int> wins;
  for (int i = 0; i < 900; ++i) {
    int idx = Select()
                  .Recv(a, [](std::optional<int>) {})
                  .Recv(b, [](std::optional<int>) {})
                  .Recv(c, [](std::optional<int>) {})
                  .Wait();
    wins[idx]++;
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(wins[i], 200);  // expected 300 each; far from any starvation
  }
}

TEST(SelectTest, DefaultWhenNothingReady) {
  Channel<int> a(1);
  bool ranDefault = false;
  int idx = Select().Recv(a, [](std::optional<int>) {}).Default([&] { ranDefault = true; }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(ranDefault);
}

TEST(SelectTest, CloseWakesWaitingReceiver) {
  Channel<int> a(1);
  Latch stop;
  std::atomic<int> which{-1};
  bool closedSeen = false;
  Task t("waiter", [&] {
    which = Select()
                .Recv(a, [&](std::optional<int> v) { closedSeen = !v.has_value(); })
                .Closed(stop, [] {})
                .Wait();
  });
  std::this_thread::sleep_for(10ms);  // seam-ok: lets the waiter block
  a.Close();
  t.Join();
  EXPECT_EQ(which, 0);
  EXPECT_TRUE(closedSeen);
}

TEST(SelectTest, LatchWakesWaiters) {
  Latch stop;
  std::atomic<int> woke{0};
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_unique<Task>("w", [&] {
      stop.Wait();
      woke++;
    }));
  }
  stop.Close();
  stop.Close();  // idempotent
  tasks.clear();
  EXPECT_EQ(woke, 8);
}

TEST(SelectTest, DeadlineOnManualClock) {
  ManualClock clock;
  Channel<int> a(1);
  std::atomic<int> which{-1};
  Task t("waiter", [&] {
    which = Select()
                .Recv(a, [](std::optional<int>) {})
                .Deadline(clock, clock.Monotonic() + 5s, [] {})
                .Wait();
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(4s);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(which, -1);
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(which, 1);
}

TEST(SelectTest, ValueBeatsPastDeadline) {
  ManualClock clock;
  Channel<int> a(1);
  ASSERT_EQ(a.TrySend(1), SendStatus::kSent);
  int idx = Select()
                .Recv(a, [](std::optional<int>) {})
                .Deadline(clock, clock.Monotonic() - 1s, [] {})
                .Wait();
  EXPECT_EQ(idx, 0);
}

TEST(SelectTest, SendCaseAndClosedSend) {
  Channel<int> a(1);
  bool sent = false, closed = false;
  Select().Send(a, 1, [&] { sent = true; }, [&] { closed = true; }).Wait();
  EXPECT_TRUE(sent);
  a.Close();
  sent = false;
  Select().Send(a, 2, [&] { sent = true; }, [&] { closed = true; }).Wait();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(closed);
}

TEST(SelectTest, ManyProducersOneConsumerLosesNothing) {
  constexpr int kProducers = 8, kEach = 2000;
  Channel<int> a(4), b(0);
  std::vector<std::unique_ptr<Task>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(std::make_unique<Task>("p", [&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE((p % 2 ? a : b).Send(p * kEach + i));
      }
    }));
  }
  std::vector<int> seen(kProducers * kEach, 0);
  ManualClock clock;
  for (int n = 0; n < kProducers * kEach; ++n) {
    Select()
        .Recv(a, [&](std::optional<int> v) { seen[static_cast<size_t>(*v)]++; })
        .Recv(b, [&](std::optional<int> v) { seen[static_cast<size_t>(*v)]++; })
        .Deadline(clock, kNoDeadline, [] { FAIL(); })
        .Wait();
  }
  producers.clear();
  for (int c : seen) {
    ASSERT_EQ(c, 1);
  }
}

}  // namespace
}  // namespace hux::runtime
