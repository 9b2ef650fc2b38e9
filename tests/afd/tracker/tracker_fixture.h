#pragma once

// The fault tracker's tests' fixture: a tracker on a manual clock writing into a temporary
// folder, and a stall record to write.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "afd/tracker/tracker.h"
#include "api/records.h"
#include "fakes.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace hux::afd::tracker::fixture {

inline api::Event stallRecord(std::uint32_t start, const std::string& uuid = "0123abcd") {
  api::Event e;
  e.Start = start;
  e.UUID = uuid;
  e.Host = 7;
  e.Type = "Disk Device Stall";
  e.Category = "stall:disk";
  e.Metric = "os.disk.ada0.tput";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 7.5;
  e.Message = "Disk Stall - Device ada0, Duration 1.000000, Severity 7.500000";
  return e;
}

inline runtime::WallTime at(std::int64_t s) { return runtime::WallTime(std::chrono::seconds(s)); }

struct TrackerFixture {
  hux::testing::TempDir dir;
  runtime::ManualClock clock;
  Tracker t{clock,
            [](const std::string& n) { return std::make_shared<afd::testing::FakeState>(n); }};
  TrackerFixture() { t.NotifyDir = dir.Str(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace hux::afd::tracker::fixture
