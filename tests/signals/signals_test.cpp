#include "signals/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "log_capture.h"
#include "runtime/channel.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::signals {
namespace {

using namespace std::chrono_literals;

// Runs one shutdown on a manual clock and returns its final log line and exit status.
struct Outcome {
  std::string finalLine;
  int status = -1;
  std::string log;
};

// `settled`, when given, returns once the helpers that are meant to hang have blocked; the
// deadline is then passed. Without it nothing hangs and the shutdown ends by itself.
Outcome shutdownWith(std::function<void(const std::string&)> send,
                     std::function<bool(Stage&)> cleanup, int sig,
                     std::function<void()> settled = nullptr) {
  runtime::ManualClock clock;
  hux::testing::LogCapture capture;
  std::atomic<int> status{-1};
  ShutdownInputs in;
  in.agentName = "hux-os-metrics";
  in.version = "1.8.447";
  in.sendShutdownEvent = std::move(send);
  in.cleanup = std::move(cleanup);
  in.clock = &clock;
  in.exit = [&](int s) { status = s; };
  runtime::Task t("shutdown", [&] { Shutdown(in, sig); });
  // The handler blocks on its deadline; hung helpers block on their own deadlines too.
  if (settled) {
    settled();
    EXPECT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(5499ms);  // a millisecond short of the budget: still waiting
    runtime::SystemClock().SleepFor(50ms);
    EXPECT_EQ(status.load(), -1) << "ended before its 5.5 s";
    clock.Advance(1ms);
  }
  t.Join();
  Outcome o;
  o.status = status;
  o.log = capture.Text();
  auto end = o.log.rfind('\n', o.log.size() - 2);
  o.finalLine = o.log.substr(end == std::string::npos ? 0 : end + 1);
  return o;
}

// Waits (real time, up to 10 s) until at most `n` tasks named `name` are running.
bool waitUntilRunning(const std::string& name, int n) {
  auto& real = runtime::SystemClock();
  const auto end = real.Monotonic() + 10s;
  for (;;) {
    auto names = runtime::LiveTaskNames();
    if (std::count(names.begin(), names.end(), name) <= n) {
      return true;
    }
    if (real.Monotonic() > end) {
      return false;
    }
    real.SleepFor(1ms);
  }
}

TEST(ShutdownTest, MarkersTellHowTheShutdownWent) {
  // A peer that never answers. The helpers blocked on it outlive the test (and its
  // repetitions), so it is never destroyed; they are counted by task name.
  static auto* never = new runtime::Latch;
  static auto* hangClock = new runtime::ManualClock;
  static std::map<std::string, int> hung;
  auto hang = [] { never->WaitUntil(*hangClock, runtime::kNoDeadline); };
  // Set by the clean-up steps that do end, and by the event sends that do return: the
  // helper has started.
  auto cleanedUp = std::make_shared<runtime::Latch>();
  auto eventSent = std::make_shared<runtime::Latch>();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> send;
    std::function<bool(Stage&)> cleanup;
    int sig;
    const char* hangs;  // the helper task that blocks for ever, if any
    const char* wantEnd;
  };
  const Case cases[] = {
      {"healthy", [](const std::string&) {}, [](Stage&) { return true; }, SIGTERM, nullptr,
       "hux-os-metrics version 1.8.447 exiting on terminated [event:sent] [extra:clean]\n"},
      {"dirty", [](const std::string&) {}, [](Stage&) { return false; }, SIGHUP, nullptr,
       "exiting on hangup [event:sent] [extra:dirty]\n"},
      {"cleanup fails", [](const std::string&) {},
       [](Stage&) -> bool { throw std::runtime_error("boom"); }, SIGINT, nullptr,
       "exiting on interrupt [event:sent] [extra:panic]\n"},
      {"service hangs", [&](const std::string&) { hang(); },
       [cleanedUp](Stage&) {
         cleanedUp->Close();
         return true;
       },
       SIGTERM, "shutdownEvent", "exiting on terminated [event:timeout] [extra:clean]\n"},
      {"sender never drains", [eventSent](const std::string&) { eventSent->Close(); },
       [&](Stage& s) {
         s.Set("sendToAggrExited");
         hang();
         return true;
       },
       SIGTERM, "cleanup", "exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> settled;
    if (c.hangs != nullptr) {
      settled = [&] {
        const bool cleanupHangs = std::string(c.hangs) == "cleanup";
        ++hung[c.hangs];
        EXPECT_TRUE(hangClock->WaitForBlocked(hung["cleanup"] + hung["shutdownEvent"]));
        // The other helper must have ended, not only reached its last line, before the
        // deadline passes: until its task returns, the shutdown cannot have seen it finish.
        const std::string ends = cleanupHangs ? "shutdownEvent" : "cleanup";
        (cleanupHangs ? eventSent : cleanedUp)->Wait();
        EXPECT_TRUE(waitUntilRunning(ends, hung[ends]));
      };
    }
    Outcome o = shutdownWith(c.send, c.cleanup, c.sig, settled);
    EXPECT_EQ(o.status, 0);
    const std::string want = c.wantEnd;
    ASSERT_GE(o.finalLine.size(), want.size()) << o.log;
    EXPECT_EQ(o.finalLine.substr(o.finalLine.size() - want.size()), want) << o.log;
  }
}

TEST(ShutdownTest, ShutdownEventNamesTheSignal) {
  std::string sent;
  shutdownWith([&](const std::string& text) { sent = text; }, nullptr, SIGTERM);
  EXPECT_EQ(sent, "hux-os-metrics 1.8.447 stopped: signal received (terminated)");
}

TEST(ShutdownTest, StageRenderingThatFailsReadsPanic) {
  Stage s;
  EXPECT_EQ(s.Get(), "");
  s.Set([]() -> std::string { throw std::runtime_error("x"); });
  EXPECT_EQ(s.Get(), "panic");
  s.Set("detectEventsExited");
  EXPECT_EQ(s.Get(), "detectEventsExited");
}

// The signal receiver is process-wide state: each case runs in a freshly started child.
class StandardSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StandardSignalsTest, BeforeTheHandlerExistsASignalEndsTheProcessAsByDefault) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          TakeStandardSignals();
          ::kill(::getpid(), sig);
          // A signal that only waits for a handler would leave the child running here.
          std::this_thread::sleep_for(5s);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

// In the child: a registered handler gets the signal; a second registration fails.
[[noreturn]] void registerAndSignal() {
  TakeStandardSignals();
  static runtime::Channel<int> got(1);
  runtime::Go("handler", [] { HandleStandardSignals([](int sig) { (void)got.TrySend(sig); }); });
  // Bounded only against a hang: a loaded machine may take its time starting the task.
  for (int i = 0; i < 60000 && !HandlerRegistered(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::string second;
  try {
    HandleStandardSignals([](int) {});
  } catch (const runtime::Panic& failure) {
    second = failure.what();
  }
  ::kill(::getpid(), SIGINT);
  auto sig = got.Recv();
  std::_Exit(second == "HandleStandardSignals called twice" && sig == SIGINT ? 0 : 1);
}

TEST_F(StandardSignalsTest, RegisteredHandlerReceivesThemAndRegistersOnce) {
  EXPECT_EXIT(registerAndSignal(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hux::signals
