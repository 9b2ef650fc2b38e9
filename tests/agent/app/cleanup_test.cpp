#include "agent/app/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "polytick/ticker.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::agent {
namespace {

using namespace std::chrono_literals;
using SampleQueue = runtime::Channel<telemetry::Sample>;

// The agent's pipeline in miniature: a ticker, the two queues, an event detection stand-in
// that forwards every sample, and a sender stand-in that counts what reaches it.
struct Rig {
  runtime::ManualClock clock;
  polytick::TickerPtr ticker = polytick::New(clock, 1s, 1s);
  SampleQueue detection{400};
  SampleQueue aggregatorQueue{400};
  DoneSignals done;
  std::atomic<int> delivered{0};
  runtime::Latch senderMayFinish;
  std::vector<std::unique_ptr<runtime::Task>> tasks;

  // With holdSender the sender drains its queue but does not signal until told.
  explicit Rig(bool holdSender = false) {
    if (!holdSender) {
      senderMayFinish.Close();
    }
  }
  // The tick task may still be leaving its last wait on the clock after clean-up has seen
  // the ticker finish: the clock goes only once the task has ended.
  ~Rig() {
    ticker->Stop();
    EXPECT_TRUE(polytick::WaitTickTaskEndedForTest(*ticker));
  }

  // As start-up does: each owner started, then its token taken back.
  void startDetection() {
    (void)done.detection.Recv();
    tasks.push_back(std::make_unique<runtime::Task>("detect", [this] {
      while (auto s = detection.Recv()) {
        aggregatorQueue.Send(std::move(*s));
      }
      done.detection.Close();
    }));
  }
  void startSender() {
    (void)done.sender.Recv();
    tasks.push_back(std::make_unique<runtime::Task>("sender", [this] {
      while (auto s = aggregatorQueue.Recv()) {
        delivered++;
      }
      senderMayFinish.Wait();
      done.sender.Send(1);
    }));
  }
  // A collector that ends its loop when its queue closes; `unsubscribe` false models one that
  // never lets go of the ticker.
  polytick::SubscriberPtr startCollector(const std::string& name, bool unsubscribe) {
    auto sub = ticker->Subscribe(name);
    tasks.push_back(std::make_unique<runtime::Task>(name, [sub, unsubscribe] {
      auto& ticks = sub->C();
      while (ticks.Recv()) {
      }
      if (unsubscribe) {
        sub->Unsubscribe();
      }
    }));
    return sub;
  }
  Pipeline pipeline() {
    return Pipeline{*ticker, detection, done.detection, aggregatorQueue, done.sender};
  }
};

// Waits (real time, bounded) until the stage reads `want`.
bool stageBecomes(signals::Stage& stage, const std::string& want) {
  for (int i = 0; i < 500; ++i) {
    if (stage.Get() == want) {
      return true;
    }
    std::this_thread::sleep_for(10ms);  // seam-ok: polling another task's progress
  }
  return false;
}

TEST(CleanUpTest, DrainsBothQueuesInOrderAndLosesNothing) {
  Rig rig;
  rig.startCollector("GetCpusStatus", true);
  rig.startCollector("GetMemStatus", true);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(rig.detection.Send(telemetry::NewSample(1, 100)));
    ASSERT_TRUE(rig.aggregatorQueue.Send(telemetry::NewSample(1, 100)));
  }
  rig.startDetection();
  rig.startSender();
  signals::Stage stage;
  EXPECT_TRUE(CleanUp(stage, rig.pipeline()));
  EXPECT_EQ(rig.delivered, 100);
  EXPECT_EQ(stage.Get(), "sendToAggrExited");
}

TEST(CleanUpTest, StageNamesTheCollectorThatNeverUnsubscribes) {
  Rig rig;
  rig.startCollector("GetCpusStatus", true);
  auto stuck = rig.startCollector("GetDisksStatus", false);
  rig.startDetection();
  rig.startSender();
  signals::Stage stage;
  std::atomic<bool> done{false};
  runtime::Task cleanup("cleanup", [&] { done = CleanUp(stage, rig.pipeline()); });
  EXPECT_TRUE(stageBecomes(stage, "polytick.Ticker{subscribers: [GetDisksStatus]}")) << stage.Get();
  EXPECT_FALSE(done);
  stuck->Unsubscribe();  // let it finish
  cleanup.Join();
  EXPECT_TRUE(done);
}

TEST(CleanUpTest, StageNamesAStuckSender) {
  Rig rig(/*holdSender=*/true);
  rig.startDetection();
  rig.startSender();
  signals::Stage stage;
  std::atomic<bool> done{false};
  runtime::Task cleanup("cleanup", [&] { done = CleanUp(stage, rig.pipeline()); });
  EXPECT_TRUE(stageBecomes(stage, "sendToAggrExited")) << stage.Get();
  std::this_thread::sleep_for(20ms);  // seam-ok: it must still be waiting
  EXPECT_FALSE(done);
  rig.senderMayFinish.Close();
  cleanup.Join();
  EXPECT_TRUE(done);
}

TEST(CleanUpTest, ShutdownBeforeTheOwnersStartWaitsForNeitherAndHaltsStartUp) {
  Rig rig;  // start-up has not reached the tasks yet
  signals::Stage stage;
  std::atomic<bool> clean{false};
  runtime::Latch finished;
  runtime::Task cleanup("cleanup", [&] {
    clean = CleanUp(stage, rig.pipeline());
    finished.Close();
  });
  runtime::Clock& real = runtime::SystemClock();
  bool ended = finished.WaitUntil(real, real.Monotonic() + 5s);
  if (!ended) {  // let the stuck step go so the test can end
    rig.done.detection.Close();
    (void)rig.done.sender.TrySend(1);
  }
  cleanup.Join();
  EXPECT_TRUE(ended) << stage.Get();
  EXPECT_TRUE(clean);
  // Start-up, coming to take a token back now, would wait there: nothing more starts.
  int token = 0;
  EXPECT_EQ(rig.done.sender.TryRecv(token), runtime::RecvStatus::kEmpty);
  EXPECT_EQ(rig.done.detection.TryRecv(token), runtime::RecvStatus::kEmpty);
}

}  // namespace
}  // namespace hux::agent
