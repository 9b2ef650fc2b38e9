#include "afd/faults/fault_detector.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "afd/detectors/pile_up_detector.h"
#include "afd/detectors/stall_detector.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::afd {
namespace {

using namespace std::chrono_literals;

TEST(FaultDetectorTest, RegistryNames) {
  struct Case {
    const char* name;
    const char* kind;  // "disk", "default", "pile-up" or "" for an error
  };
  const Case cases[] = {
      {"stall:disk", "disk"},     {"stall", "default"},      {"stall:", "default"},
      {"stall:ssd", "default"},   {"pile-up", "pile-up"},    {"pile-up:disk", "pile-up"},
      {"stall:disk:extra", ""},   {"bogus", ""},             {":disk", ""},
      {"", ""},
  };
  runtime::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultDetector fd(clock);
    runtime::Status st = fd.Register({c.name});
    if (std::string(c.kind).empty()) {
      ASSERT_FALSE(st.Ok());
      EXPECT_EQ(st.Err().Message(), std::string("afd: unknown detector \"") + c.name + "\"");
      EXPECT_TRUE(fd.DetectorNames().empty());
      continue;
    }
    ASSERT_TRUE(st.Ok());
    ASSERT_EQ(fd.DetectorNames(), std::vector<std::string>{c.name});
    Detector* d = fd.DetectorFor(c.name);
    if (std::string(c.kind) == "pile-up") {
      EXPECT_NE(dynamic_cast<pileup::Detector*>(d), nullptr);
    } else {
      auto* s = dynamic_cast<stall::Detector*>(d);
      ASSERT_NE(s, nullptr);
      const auto want = std::string(c.kind) == "disk" ? stall::DiskConfig : stall::DefaultConfig;
      EXPECT_EQ(s->GetConfig().LevelFactorMin, want.LevelFactorMin);
      EXPECT_EQ(s->ConcurrencyOptimizer().Models().size(),
                std::string(c.kind) == "disk" ? 40u : 25u);
    }
  }
  EXPECT_EQ(DetectorNameWithConfig("stall", "disk"), "stall:disk");
}

TEST(FaultDetectorTest, FailedRegisterKeepsPreviousDetectors) {
  runtime::ManualClock clock;
  FaultDetector fd(clock);
  ASSERT_TRUE(fd.Register({"pile-up"}).Ok());
  runtime::Status st = fd.Register({"stall:disk", "a:b:c"});
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "afd: unknown detector \"a:b:c\"");
  EXPECT_EQ(fd.DetectorNames(), std::vector<std::string>{"pile-up"});
  ASSERT_TRUE(fd.Register({"stall", "pile-up:x"}).Ok());
  EXPECT_EQ(fd.DetectorNames(), (std::vector<std::string>{"pile-up:x", "stall"}));
}

FaultDetector::UuidSource counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "uuid-" + std::to_string(++*n); };
}

// Brings a pile-up detector to the edge of a fault: the next observation at >= 100 is one.
void primePileUp(FaultDetector& fd, std::uint32_t& t) {
  for (int i = 0; i < 59; ++i) {
    ASSERT_FALSE(fd.AddObservation(0, 100, t++));
  }
}

TEST(FaultDetectorTest, OngoingFaultExtendsTheSameRecord) {
  runtime::ManualClock clock;
  FaultDetector fd(clock, counter());
  ASSERT_TRUE(fd.Register({"pile-up:disk"}).Ok());
  std::uint32_t t = 1000;
  primePileUp(fd, t);

  const std::uint32_t start = t;
  EXPECT_TRUE(fd.AddObservation(0, 120, t++));
  auto unrecorded = fd.UnrecordedFaults();
  ASSERT_EQ(unrecorded.size(), 1u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  const EventPtr record = unrecorded[0];
  EXPECT_EQ(record->Start, start);
  EXPECT_EQ(record->UUID, "uuid-1");
  EXPECT_EQ(record->Category, "pile-up:disk");
  EXPECT_EQ(record->Duration, 1.0);
  EXPECT_EQ(record->Score, 12.0);
  EXPECT_TRUE(record->Type.empty());
  EXPECT_TRUE(record->Message.empty());

  EXPECT_TRUE(fd.AddObservation(0, 150, t++));
  EXPECT_TRUE(fd.AddObservation(0, 130, t++));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_TRUE(fd.InFault("pile-up:disk"));

  EXPECT_FALSE(fd.AddObservation(0, 10, t++));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].get(), record.get());  // the very record announced at the start
  EXPECT_EQ(record->Duration, 3.0);
  EXPECT_EQ(record->Score, 15.0);
  EXPECT_FALSE(fd.InFault("pile-up:disk"));
  EXPECT_FALSE(fd.AddObservation(0, 10, t++));
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, UncollectedListsKeepTheNewestFifteen) {
  runtime::ManualClock clock;
  FaultDetector fd(clock, counter());
  ASSERT_TRUE(fd.Register({"pile-up"}).Ok());
  std::uint32_t t = 1;
  for (int round = 0; round < 16; ++round) {
    primePileUp(fd, t);
    ASSERT_TRUE(fd.AddObservation(0, 100, t++));
    ASSERT_FALSE(fd.AddObservation(0, 0, t++));
  }
  for (auto list : {fd.UnrecordedFaults(), fd.EndedFaults()}) {
    ASSERT_EQ(list.size(), kMaxPendingFaults);
    EXPECT_EQ(list.front()->UUID, "uuid-2");
    EXPECT_EQ(list.back()->UUID, "uuid-16");
  }
}

TEST(FaultDetectorTest, ForwardDeliversFilledCopies) {
  runtime::ManualClock clock;
  FaultDetector fd(clock, counter());
  runtime::Channel<api::Event> dest(5);
  auto a = std::make_shared<api::Event>();
  a->UUID = "a";
  auto b = std::make_shared<api::Event>();
  b->UUID = "b";
  EXPECT_TRUE(fd.ForwardFaults({}, dest, "tracker", nullptr));
  EXPECT_TRUE(fd.ForwardFaults({a, b}, dest, "tracker", [](api::Event& e) { e.Type = "T"; }));
  EXPECT_EQ(a->Type, "T");  // the fill works on the record itself
  api::Event got;
  ASSERT_EQ(dest.TryRecv(got), runtime::RecvStatus::kReceived);
  EXPECT_EQ(got.UUID, "a");
  EXPECT_EQ(got.Type, "T");
  a->Score = 99;  // the queued copy does not change afterwards
  ASSERT_EQ(dest.TryRecv(got), runtime::RecvStatus::kReceived);
  EXPECT_EQ(got.UUID, "b");
  EXPECT_EQ(got.Score, 0);
}

TEST(FaultDetectorTest, ForwardGivesUpWithinTheBudget) {
  runtime::ManualClock clock;
  FaultDetector fd(clock, counter());
  runtime::Channel<api::Event> dest(1);
  ASSERT_EQ(dest.TrySend(api::Event{}), runtime::SendStatus::kSent);  // full
  std::vector<EventPtr> records;
  for (int i = 0; i < 4; ++i) {
    records.push_back(std::make_shared<api::Event>());
  }
  std::atomic<bool> done{false};
  bool result = true;
  const auto began = clock.Monotonic();
  runtime::Task task("forward", [&] {
    result = fd.ForwardFaults(records, dest, "API", nullptr);
    done = true;
  });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    EXPECT_FALSE(done);
    clock.Advance(125ms);
  }
  task.Join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.Monotonic() - began, 500ms);
  EXPECT_EQ(dest.Size(), 1u);

  // A closed queue refuses at once.
  runtime::Channel<api::Event> closed(5);
  closed.Close();
  EXPECT_FALSE(fd.ForwardFaults(records, closed, "API", nullptr));
}

}  // namespace
}  // namespace hux::afd
