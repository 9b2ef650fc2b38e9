#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "../api/fake_service.h"
#include "log/log.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "telemetry/ident.h"
#include "telemetry/ts.h"
#include "log_capture.h"

namespace hux::checkin {
namespace {

using namespace std::chrono_literals;
using api::testing::FakeService;
using api::testing::HttplibTransport;

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

class CheckinTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock_{runtime::WallTime(std::chrono::seconds(1'699'999'990))};
  Checkin checkins_{clock_};
};

TEST_F(CheckinTest, ExitWordDependsOnLastReport) {
  struct Case {
    const char* name;
    std::function<void(State&)> report;
    const char* want;
  } cases[] = {
      {"started only", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"cond ok", [](State& s) { s.CondOk(true); }, "ExitedOK"},
      {"warn", [](State& s) { s.Warn("w"); }, "ExitedWarn"},
      {"error", [](State& s) { s.Error("e"); }, "Exited"},
      {"cond not ok", [](State& s) { s.CondOk(false); }, "Exited"},
      {"unfinished", [](State& s) { s.Unfinished("u"); }, "Exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = checkins_.StartWithTimeout(c.name, 0s);
    EXPECT_EQ(s->Get(), "Started");
    EXPECT_EQ(s->Name(), c.name);
    c.report(*s);
    s->Exit();
    EXPECT_EQ(s->Get(), c.want);
  }
  // Update on its own: an exited name that exits again keeps its kind.
  EXPECT_EQ(checkins_.Update("ok", "Exited", ""), "ExitedOK");
  EXPECT_EQ(checkins_.Update("warn", "Exited", ""), "ExitedWarn");
  EXPECT_EQ(checkins_.Update("never-seen", "Exited", ""), "ExitedOK");
  EXPECT_EQ(checkins_.GetState("nobody"), "");
}

TEST_F(CheckinTest, DetailTextAndTimeAreStored) {
  auto s = checkins_.StartWithTimeout("t", 0s);
  clock_.Advance(5s);
  s->Warn("disk slow");
  auto tasks = checkins_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Name, "t");
  EXPECT_EQ(tasks[0].Status, "Warn");
  EXPECT_EQ(tasks[0].Event, "disk slow");
  EXPECT_EQ(tasks[0].Ts, 1'699'999'995u);
  s->Exit();
}

TEST_F(CheckinTest, ExitDuringFailureRecordsErrorThenExitedAndLetsItUnwind) {
  auto s = checkins_.StartWithTimeout("failing", 0s);
  std::vector<std::string> words;
  s->Subscribe([&](const std::string& w) { words.push_back(w); });
  s->Ok();
  EXPECT_THROW(
      {
        ExitGuard guard(*s);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_EQ(words, (std::vector<std::string>{"OK", "Error", "Exited"}));
}

TEST_F(CheckinTest, ReportAfterExitFailsTheTask) {
  auto s = checkins_.StartWithTimeout("done", 0s);
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no failure";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited done");
  }
  EXPECT_EQ(s->Get(), "ExitedOK");
}

TEST_F(CheckinTest, SilentTaskTimesOutOnceAndIsWarnedAboutRepeatedly) {
  hux::testing::LogCapture capture;
  auto s = checkins_.StartWithTimeout("slow", 360s);
  std::vector<std::string> words;
  s->Subscribe([&](const std::string& w) { words.push_back(w); });
  ASSERT_TRUE(clock_.WaitForBlocked(1));

  clock_.AdvanceAndSettle(350s, 1, 350s);
  EXPECT_EQ(s->Get(), "Started");
  clock_.AdvanceAndSettle(50s, 1, 50s);  // 400 s of silence
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(countOf(capture.Text(), "checkin timeout for slow"), 1) << capture.Text();
  std::uint32_t timeoutTs = checkins_.Tasks()[0].Ts;

  clock_.AdvanceAndSettle(360s, 1, 360s);  // still silent: warned again, not updated again
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(checkins_.Tasks()[0].Ts, timeoutTs);
  EXPECT_EQ(countOf(capture.Text(), "checkin timeout for slow"), 2);
  EXPECT_EQ(words, (std::vector<std::string>{"Timeout"}));

  s->Ok();  // back to its own word; a later silence times out again
  EXPECT_EQ(s->Get(), "OK");
  clock_.AdvanceAndSettle(300s, 1, 300s);
  EXPECT_EQ(s->Get(), "OK");
  clock_.AdvanceAndSettle(100s, 1, 100s);
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(words, (std::vector<std::string>{"Timeout", "OK", "Timeout"}));
  s->Exit();
  EXPECT_EQ(s->Get(), "Exited");
}

TEST_F(CheckinTest, TaskWithoutLimitNeverTimesOut) {
  auto s = checkins_.StartWithTimeout("free", 0s);
  clock_.Advance(100000s);
  EXPECT_EQ(s->Get(), "Started");
  EXPECT_EQ(clock_.BlockedCount(), 0);
  s->Exit();
}

TEST(CheckinBuild, ShaIsTheLastWord) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"hux-os-metrics 1.8.447 built 2024 abc123", "abc123"},
               {"nospace", ""},
               {" leading", ""},
               {"a b", "b"},
               {"trailing ", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShaFromBuild(c.in), c.want);
  }
}

class CheckinSendTest : public CheckinTest {
 protected:
  void SetUp() override {
    if (!service_.Ok()) {
      GTEST_SKIP() << "cannot bind a loopback HTTP server";
    }
    client_.SetBaseUri(service_.BaseUri());
    checkins_.Setup("hux-os-metrics", "1.8.447", "hux-os-metrics 1.8.447 abc123", client_);
  }
  int checkinCount() {
    int n = 0;
    for (const auto& r : service_.Seen()) {
      n += r.path.ends_with("/checkin") ? 1 : 0;
    }
    return n;
  }
  FakeService service_;
  HttplibTransport http_;
  api::Client client_{http_, "tok"};
};

TEST_F(CheckinSendTest, CheckInCarriesEveryTaskIncludingExitedOnes) {
  std::vector<StatePtr> states;
  for (int i = 0; i < 10; ++i) {
    states.push_back(checkins_.StartWithTimeout("task" + std::to_string(i), 0s));
  }
  states[3]->Exit();
  states[4]->Warn("meh");
  clock_.Advance(30s);
  hux::testing::LogCapture capture;
  checkins_.Send(77);
  auto seen = service_.Last();
  EXPECT_EQ(seen.path, "/api/v2/hosts/77/agents/hux-os-metrics/checkin");
  auto body = nlohmann::json::parse(seen.body);
  EXPECT_EQ(body["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(body["version"], "1.8.447");
  EXPECT_EQ(body["started"], 1'699'999'990u);
  EXPECT_EQ(body["sha"], "abc123");
  EXPECT_EQ(body["ts"], 1'700'000'020u);
  ASSERT_EQ(body["tasks"].size(), 10u);
  std::map<std::string, std::string> words;
  for (const auto& t : body["tasks"]) {
    words[t["name"]] = t["status"];
  }
  EXPECT_EQ(words["task3"], "ExitedOK");
  EXPECT_EQ(words["task4"], "Warn");
  EXPECT_EQ(words["task0"], "Started");
  EXPECT_NE(capture.Text().find("checkin OK"), std::string::npos) << capture.Text();
  for (auto& s : states) {
    if (s->Name() != "task3") {
      s->Exit();
    }
  }
}

TEST_F(CheckinSendTest, OutcomesAreLogged) {
  struct Case {
    const char* name;
    int status;
    bool dryRun;
    std::string want;
  } cases[] = {
      {"ok", 200, false, "checkin OK"},
      {"no content", 204, false, "checkin failed with http status 204 204 No Content"},
      {"server error", 500, false,
       "checkin failed: HTTP Status Code: 500 Internal Server Error [sending "},
      {"dry run", 500, true, "checkin OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.OnRequest([&](const api::testing::SeenRequest&, httplib::Response& res) {
      res.status = c.status;
    });
    client_.SetReadOnly(c.dryRun);
    hux::testing::LogCapture capture;
    checkins_.Send(1);
    EXPECT_NE(capture.Text().find(c.want), std::string::npos) << capture.Text();
  }
}

TEST_F(CheckinSendTest, LoopChecksInOnFirstTickThenOncePerMinute) {
  // Start at second 10 of a minute.
  clock_.SetWall(runtime::WallTime(std::chrono::seconds(1'699'999'980 + 10)));
  Checkin::LoopState loop = Checkin::NewLoopState("tok", 77);
  std::vector<std::uint32_t> at;
  for (int i = 0; i < 600; ++i) {
    auto now = clock_.Now();
    if (checkins_.OnLoopTick(loop, 77, now)) {
      at.push_back(ts::FromTime(now));
    }
    clock_.Advance(1s);
  }
  ASSERT_GE(at.size(), 9u);
  ASSERT_LE(at.size(), 11u);
  EXPECT_EQ(at[0], 1'699'999'990u);
  EXPECT_GE(at[1] - at[0], 50u);
  EXPECT_LE(at[1] - at[0], 109u);
  // Each one at the second of the following minute that this agent's seed picks from the
  // whole minute.
  const auto seed = static_cast<std::uint32_t>(ident::IDFromString("tok:77"));
  for (std::size_t i = 1; i < at.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at[i] / 60, at[i - 1] / 60 + 1);  // exactly one per minute
    EXPECT_EQ(at[i], ts::RandomlyWithinNext(ts::Ceil(at[i - 1], 60), 60, seed));
  }
  EXPECT_EQ(checkinCount(), static_cast<int>(at.size()));

  // Another agent's token picks other seconds of the minute.
  Checkin::LoopState other = Checkin::NewLoopState("other-token", 77);
  EXPECT_NE(other.seed, loop.seed);
}

// A wall clock stepped back must not silence the check-ins until it has caught up with the
// time planned before the step; one stepped forward gives one check-in at once, not a burst.
TEST_F(CheckinSendTest, LoopKeepsItsPaceWhenTheWallClockSteps) {
  struct Case {
    const char* name;
    std::chrono::seconds step;
  };
  const Case cases[] = {{"back an hour", -1h}, {"back 3 minutes", -3min}, {"forward an hour", 1h}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetWall(runtime::WallTime(std::chrono::seconds(1'699'999'980 + 10)));
    Checkin::LoopState loop = Checkin::NewLoopState("tok", 77);
    auto run = [&](int seconds) {
      std::vector<std::uint32_t> at;
      for (int i = 0; i < seconds; ++i) {
        auto now = clock_.Now();
        if (checkins_.OnLoopTick(loop, 77, now)) {
          at.push_back(ts::FromTime(now));
        }
        clock_.Advance(1s);
      }
      return at;
    };
    ASSERT_EQ(run(150).size(), 3u);
    clock_.SetWall(clock_.Now() + c.step);
    const ts::Ts stepped = ts::FromTime(clock_.Now());
    const auto after = run(300);
    ASSERT_GE(after.size(), 4u) << "check-ins stopped after the step";
    EXPECT_LE(after[0] - stepped, 119u);
    for (std::size_t i = 1; i < after.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(after[i] - after[i - 1], 1u);
      EXPECT_EQ(after[i] / 60, after[i - 1] / 60 + 1);  // one per minute again
    }
  }
}

TEST_F(CheckinSendTest, LoopEndsWhenTicksClose) {
  polytick::TickChannel ticks(1);
  runtime::Task loop("SendLoop", [&] { checkins_.SendLoop("tok", 5, ticks); });
  ASSERT_TRUE(ticks.Send(clock_.Now()));
  ticks.Close();
  loop.Join();
  EXPECT_EQ(checkinCount(), 1);
}

class RecordingEvents final : public api::EventSender {
 public:
  api::ApiResult Create(api::Event& e) override {
    events.push_back(e);
    api::ApiResult r;
    if (fail) {
      r.Err = runtime::Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
    }
    return r;
  }
  std::vector<api::Event> events;
  bool fail = false;
};

TEST(LifecycleEvents, StartupAndShutdown) {
  runtime::ManualClock clock(runtime::WallTime(std::chrono::seconds(1'700'000'000)));
  RecordingEvents events;
  {
    hux::testing::LogCapture capture;
    SendStartupEvent(events, clock, 42, "hux-os-metrics", "1.8.447");
    EXPECT_NE(capture.Text().find("sent agent startup event to API"), std::string::npos);
  }
  ASSERT_EQ(events.events.size(), 1u);
  const api::Event e = events.events[0];  // a copy: the list grows below
  EXPECT_EQ(e.Type, "Agent Startup");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Message, "hux-os-metrics starting version 1.8.447");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.Start, 1'700'000'000u);
  EXPECT_EQ(e.UUID.size(), 32u) << e.UUID;
  EXPECT_EQ(e.UUID.find_first_not_of("0123456789abcdef"), std::string::npos) << e.UUID;
  EXPECT_EQ(e.Group, "") << "left to the events endpoint, which sends \"system\"";

  events.fail = true;
  {
    hux::testing::LogCapture capture;
    SendStartupEvent(events, clock, 42, "hux-os-metrics", "1.8.447");
    EXPECT_NE(capture.Text().find("could not send agent startup event to API"), std::string::npos);
    EXPECT_EQ(capture.Text().find("503"), std::string::npos);  // the error itself is not logged
  }
  {
    hux::testing::LogCapture capture;
    SendShutdownEvent(events, clock, 42, "hux-os-metrics 1.8.447 got signal terminated");
    EXPECT_NE(capture.Text().find("sending shutdown event"), std::string::npos);
    EXPECT_NE(capture.Text().find("could not send shutdown event: HTTP Status Code: 503"),
              std::string::npos)
        << capture.Text();
  }
  ASSERT_EQ(events.events.size(), 3u);
  EXPECT_EQ(events.events[2].Type, "Agent Shutdown");
  EXPECT_EQ(events.events[2].Message, "hux-os-metrics 1.8.447 got signal terminated");
  EXPECT_NE(events.events[2].UUID, e.UUID);
}

}  // namespace
}  // namespace hux::checkin
