#include "afd/tracker/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "afd/tracker/fault_file.h"
#include "fakes.h"
#include "log/log.h"
#include "log_capture.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"
#include "tracker_fixture.h"

namespace hux::afd::tracker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using fixture::at;
using fixture::stallRecord;
using fixture::TrackerFixture;

// A fault file is read as every JSON of outside data is: the reader's error texts, and a
// depth bound that flat event records never come near.
TEST(FaultFileTest, MalformedFilesFailWithTheReadersWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"start\":5", "unexpected end of JSON input"},
      {"{\"start\":5}}", "invalid character '}' after top-level value"},
      {"{\"start\":x}", "invalid character 'x' at offset 9 of JSON input"},
      {std::string(17, '[') + std::string(17, ']'), "JSON input nested deeper than 16 levels"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = DecodeFaultFile(in);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), want);
  }
  // Sixteen levels are still a document (then refused for not being an object).
  auto r = DecodeFaultFile(std::string(16, '[') + std::string(16, ']'));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "json: cannot unmarshal non-object into an event");
}

struct WatchFixture : TrackerFixture {
  runtime::Channel<api::Event> acks{kAckQueueCapacity};
  testing::FakeState state{"tracker.detectFaults"};
  // The modification time of a file, as the watcher's ticks see it.
  runtime::WallTime mtime(const std::string& name) {
    struct stat st {};
    ::lstat((dir.Path() / name).c_str(), &st);
    return at(st.st_mtim.tv_sec);
  }
  void scan(runtime::WallTime now) { t.scanOnce(now, acks, state); }
};

TEST(FaultWatcherTest, AcknowledgesRecentForeignFilesAndDeletesThemLater) {
  WatchFixture f;
  f.dir.WriteFile("other-agent-u1.fault", R"({"start":5,"uuid":"u1","type":"Stall"})"
                                          "\n");
  const auto now = f.mtime("other-agent-u1.fault") + 10s;
  f.scan(now);
  api::Event ack;
  ASSERT_EQ(f.acks.TryRecv(ack), runtime::RecvStatus::kReceived);
  EXPECT_EQ(ack.UUID, "u1");
  EXPECT_EQ(f.state.Get(), "Ok");
  EXPECT_EQ(f.t.FaultsSeen.at("other-agent-u1.fault"), now);

  f.scan(now + 5s);  // not more than 5 s yet
  EXPECT_EQ(f.files().size(), 1u);
  EXPECT_EQ(f.acks.Size(), 0u);  // acknowledged once per sighting
  f.scan(now + 6s);
  EXPECT_TRUE(f.files().empty());
  EXPECT_TRUE(f.t.FaultsSeen.empty());
}

TEST(FaultWatcherTest, WhatIsNeitherReadNorTouched) {
  WatchFixture f;
  f.dir.WriteFile("hux-os-metrics-mine.fault", "{}");
  f.dir.WriteFile("other-u.fault.tmp", "{}");
  f.dir.WriteFile("notes.txt", "{}");
  const auto now = f.mtime("notes.txt") + 1s;
  for (int i = 0; i < 10; ++i) {
    f.scan(now + std::chrono::seconds(i * 3));
  }
  EXPECT_EQ(f.files(), (std::vector<std::string>{"hux-os-metrics-mine.fault", "notes.txt",
                                                 "other-u.fault.tmp"}));
  EXPECT_EQ(f.acks.Size(), 0u);
}

TEST(FaultWatcherTest, StaleMalformedHugeAndOddEntriesAreDeletedUnread) {
  WatchFixture f;
  hux::testing::TempDir outside;
  const std::string target = outside.WriteFile("victim.fault", R"({"uuid":"secret"})");
  f.dir.WriteFile("a-stale.fault", R"({"uuid":"stale"})");
  f.dir.WriteFile("b-garbage.fault", "not json at all");
  f.dir.WriteFile("c-huge.fault", std::string(kMaxFaultFileSize + 10, ' ') + "{}");
  f.dir.WriteFile("g-half.fault", R"({"start":1000,"uuid":"ha)");  // its writer died
  fs::create_symlink(target, f.dir.Path() / "d-link.fault");
  fs::create_directory(f.dir.Path() / "e-dir.fault");  // empty: removed like a file
  ASSERT_EQ(::mkfifo((f.dir.Path() / "f-fifo.fault").c_str(), 0600), 0);
  const auto written = f.mtime("b-garbage.fault");
  // Make a-stale ten minutes old relative to the tick.
  fs::last_write_time(f.dir.Path() / "a-stale.fault",
                      fs::last_write_time(f.dir.Path() / "b-garbage.fault") - 10min);

  f.scan(written + 1s);
  EXPECT_EQ(f.acks.Size(), 0u);
  EXPECT_EQ(f.t.FaultsSeen.size(), 7u);
  f.scan(written + 7s);
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(hux::testing::ReadFile(target), R"({"uuid":"secret"})");
}

TEST(FaultWatcherTest, FullQueueRetriesAtTheNextTick) {
  WatchFixture f;
  for (int i = 0; i < 7; ++i) {
    f.dir.WriteFile("x-" + std::to_string(i) + ".fault", R"({"uuid":"q"})");
  }
  const auto now = f.mtime("x-0.fault") + 1s;
  f.scan(now);
  EXPECT_EQ(f.acks.Size(), kAckQueueCapacity);
  EXPECT_EQ(f.t.FaultsSeen.size(), kAckQueueCapacity);  // the two that did not fit are forgotten
  api::Event e;
  ASSERT_EQ(f.acks.TryRecv(e), runtime::RecvStatus::kReceived);
  f.scan(now + 1s);
  EXPECT_EQ(f.acks.Size(), kAckQueueCapacity);
  EXPECT_EQ(f.t.FaultsSeen.size(), kAckQueueCapacity + 1);
}

TEST(FaultWatcherTest, ListingFailureAndVanishedFiles) {
  WatchFixture f;
  f.dir.WriteFile("gone-u.fault", "{}");
  const auto now = f.mtime("gone-u.fault") + 1s;
  f.scan(now);
  ASSERT_EQ(f.t.FaultsSeen.size(), 1u);
  fs::remove(f.dir.Path() / "gone-u.fault");  // another agent deleted it
  f.scan(now + 1s);
  EXPECT_TRUE(f.t.FaultsSeen.empty());

  f.t.NotifyDir = f.dir.Str() + "/missing";
  f.scan(now + 2s);
  EXPECT_EQ(f.state.Get(), "Error()");
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(FaultWatcherTest, MissingDirectoryIsLoggedWithBackOff) {
  WatchFixture f;
  f.t.NotifyDir = f.dir.Str() + "/missing/";
  const std::string line = "open " + f.t.NotifyDir + ": no such file or directory";
  hux::testing::LogCapture capture;
  const auto start = at(1'000'000);
  for (int i = 0; i < 3600; ++i) {
    f.scan(start + std::chrono::seconds(i));
  }
  // Lines at 0, 3, 8, 17, ... s, the gap doubling up to 1024 s: 12 in an hour, not 3600.
  EXPECT_EQ(countOf(capture.Text(), line), 12) << capture.Text();
  EXPECT_EQ(f.state.Count("Error()"), 3600);  // the check-in state still shows every tick

  // Back, then missing again: the first failure after a success is logged at once.
  fs::create_directories(f.t.NotifyDir);
  f.scan(start + 3600s);
  EXPECT_EQ(f.state.Get(), "Ok");
  fs::remove(f.t.NotifyDir);
  f.scan(start + 3601s);
  EXPECT_EQ(countOf(capture.Text(), line), 13);
}

TEST(FaultWatcherTest, DirectoryWithContentIsKeptAndLoggedWithBackOff) {
  WatchFixture f;
  fs::create_directories(f.dir.Path() / "full-u.fault" / "inside");
  const std::string line = "remove \"" + f.dir.Str() + "/full-u.fault\": directory not empty";
  hux::testing::LogCapture capture;
  const auto start = f.mtime("full-u.fault") + 1s;
  for (int i = 0; i < 3600; ++i) {
    f.scan(start + std::chrono::seconds(i));
  }
  EXPECT_TRUE(fs::is_directory(f.dir.Path() / "full-u.fault" / "inside"));
  // Never read, so never reported as unreadable; its removal failing is logged with the
  // gap doubling: a dozen lines in an hour, not one every few seconds.
  EXPECT_EQ(countOf(capture.Text(), "not a regular file"), 0) << capture.Text();
  const int lines = countOf(capture.Text(), line);
  EXPECT_GE(lines, 1) << capture.Text();
  EXPECT_LE(lines, 12) << capture.Text();

  // Emptied, it goes at the next try.
  fs::remove(f.dir.Path() / "full-u.fault" / "inside");
  f.scan(start + 3600s);
  EXPECT_TRUE(f.files().empty());
  EXPECT_TRUE(f.t.FaultsSeen.empty());
}

TEST(FaultWatcherTest, NamesInLogLinesAreQuoted) {
  WatchFixture f;
  const std::string forged = "evil\n[FATAL] forged line\x1b[2J.fault";
  f.dir.WriteFile(forged, R"({"uuid":"u1"})");
  f.dir.WriteFile("bad\nname.fault", "not json");
  hux::testing::LogCapture capture;
  f.scan(f.mtime(forged) + 1s);
  const std::string text = capture.Text();
  EXPECT_EQ(("\n" + text).find("\n[FATAL] forged"), std::string::npos)
      << text;  // no line of its own
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find(R"(acknowledged fault "evil\n[FATAL] forged line\x1b[2J.fault")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(Couldn't unmarshall JSON for fault file "bad\nname.fault": )"),
            std::string::npos)
      << text;
}

// A subscription whose ticks the test sends itself.
class FakeSubscriber final : public polytick::Subscriber {
 public:
  explicit FakeSubscriber(std::string name) : name_(std::move(name)) {}
  polytick::TickChannel& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch_.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(std::int64_t, std::int64_t) override {}
  void Unsubscribe() override { unsubscribed = true; }
  std::atomic<bool> unsubscribed{false};

 private:
  std::string name_;
  polytick::TickChannel ch_{1};
};

TEST(TrackerTest, ClosingTheFaultQueueEndsBothTasks) {
  hux::testing::TempDir dir;
  runtime::ManualClock clock;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<testing::FakeState>> states;
  int robustRuns = 0;
  Tracker t(
      clock,
      [&](const std::string& name) {
        std::lock_guard<std::mutex> lock(mu);
        return states[name] = std::make_shared<testing::FakeState>(name);
      },
      [&](const std::function<void()>& loop) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++robustRuns;
        }
        loop();
      });
  t.NotifyDir = dir.Str();
  auto rec = std::make_shared<FakeSubscriber>("faultTracker1");
  auto wat = std::make_shared<FakeSubscriber>("faultTracker2");
  runtime::Channel<api::Event> faults(kFaultQueueCapacity);
  runtime::Channel<api::Event> acks(kAckQueueCapacity);
  t.Start(rec, wat, faults, acks);

  ASSERT_TRUE(rec->C().Send(at(1'000'000)));
  ASSERT_TRUE(faults.Send(stallRecord(1'000'000, "feed")));
  faults.Close();
  t.Wait();
  EXPECT_TRUE(fs::exists(dir.Path() / "hux-os-metrics-feed.fault"));
  EXPECT_TRUE(rec->unsubscribed);
  EXPECT_TRUE(wat->unsubscribed);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(robustRuns, 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["tracker.recordFaults"]->Calls().back(), "Exit");
  EXPECT_EQ(states["tracker.detectFaults"]->Calls().back(), "Exit");
}

}  // namespace
}  // namespace hux::afd::tracker
