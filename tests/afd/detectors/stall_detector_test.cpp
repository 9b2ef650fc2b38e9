#include "afd/detectors/stall_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "afd/models/ewma_model.h"

namespace hux::afd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(StallGridTest, DefaultAndDiskGrids) {
  struct Case {
    const char* name;
    stall::Config config;
    std::vector<double> alphas;
    std::vector<double> mults;
    double beta;
  };
  const Case cases[] = {
      {"default",
       stall::DefaultConfig,
       {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625},
       {2.1, 2.625, 3.28125, 4.1015625, 5.126953125},
       0.0},
      {"disk", stall::DiskConfig, {}, {3.0, 3.75, 4.6875, 5.859375, 7.32421875}, 0.00089},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alphas = c.alphas;
    if (alphas.empty()) {
      double a = 0.0002;
      for (int i = 0; i < 8; ++i, a *= 1.25) {
        alphas.push_back(a);
      }
      EXPECT_EQ(alphas.back(), 0.00095367431640625);
    }
    auto grid = stall::BuildModelGrid(c.config);
    ASSERT_EQ(grid.size(), alphas.size() * c.mults.size());
    size_t i = 0;
    for (double a : alphas) {
      for (double m : c.mults) {
        auto* model = dynamic_cast<models::EwmaModel*>(grid[i++].get());
        ASSERT_NE(model, nullptr);
        EXPECT_DOUBLE_EQ(model->Alpha(), a);
        EXPECT_DOUBLE_EQ(model->Multiplier(), m);
        EXPECT_EQ(model->Beta(), c.beta);
      }
    }
  }
  // Each optimizer gets its own grid.
  stall::Detector d(stall::DiskConfig);
  EXPECT_NE(d.ThroughputOptimizer().Models()[0].get(), d.ConcurrencyOptimizer().Models()[0].get());
}

// A steady disk: throughput around 1000 and concurrency around 20, with a little jitter.
struct Steady {
  int i = 0;
  double tput() const { return 1000 + ((i * 37) % 21) - 10; }
  double conc() const { return 20 + ((i * 11) % 5) - 2; }
};

TEST(StallDetectorTest, SilentWhileWarmingUp) {
  for (double value : {0.0, 1e9, -5.0, kNaN}) {
    SCOPED_TRACE(value);
    stall::Detector d;
    for (int i = 0; i < 31; ++i) {
      // Alternate wildly so any model would see a stall if it were asked.
      EXPECT_FALSE(d.Update(i % 2 ? value : 1000, i % 2 ? 1000 : value).has_value()) << i;
    }
    EXPECT_FALSE(d.PredictionIntervals().Ok());
  }
}

stall::Detector trained(int n = 400) {
  stall::Detector d;
  Steady s;
  for (; s.i < n; ++s.i) {
    EXPECT_FALSE(d.Update(s.tput(), s.conc()).has_value()) << "at " << s.i;
  }
  return d;
}

TEST(StallDetectorTest, NeedsAllConditions) {
  struct Case {
    const char* name;
    double tput, conc;
    bool fault;
  };
  const Case cases[] = {
      {"throughput down, concurrency up", 300, 60, true},
      {"throughput normal", 1000, 60, false},
      {"concurrency normal", 300, 20, false},
      {"concurrency down", 300, 5, false},
      {"throughput up", 5000, 60, false},
      {"NaN throughput", kNaN, 60, false},
      {"NaN concurrency", 300, kNaN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stall::Detector d = trained();
    auto intervals = d.PredictionIntervals();
    ASSERT_TRUE(intervals.Ok());
    auto fault = d.Update(c.tput, c.conc);
    EXPECT_EQ(fault.has_value(), c.fault);
    if (fault) {
      EXPECT_EQ(fault->Detector, "stall");
      EXPECT_EQ(fault->Duration, 0);
      EXPECT_GE(fault->Severity, 6.0);
      const std::string prefix = "{t: 300.000000 " + intervals->throughput.String() +
                                 ", c: 60.000000 " + intervals->concurrency.String() +
                                 "} ms{t: [(a=";
      EXPECT_EQ(fault->Diagnostics.substr(0, prefix.size()), prefix);
      EXPECT_NE(fault->Diagnostics.find("], c: [(a="), std::string::npos);
      EXPECT_EQ(fault->Diagnostics.back(), ']');
    }
  }
}

TEST(StallDetectorTest, SeverityFromSelectedModels) {
  stall::Detector d = trained();
  auto t = d.ThroughputOptimizer().Select();
  auto c = d.ConcurrencyOptimizer().Select();
  ASSERT_TRUE(t.Ok());
  ASSERT_TRUE(c.Ok());
  const double want = std::abs(300 - t.model->Mean()) / std::sqrt(t.model->SquareError()) +
                      std::abs(60 - c.model->Mean()) / std::sqrt(c.model->SquareError());
  auto means = d.Means();
  ASSERT_TRUE(means.Ok());
  EXPECT_EQ(means->throughput, t.model->Mean());
  EXPECT_EQ(means->concurrency, c.model->Mean());
  auto fault = d.Update(300, 60);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->Severity, want);
}

TEST(StallDetectorTest, StallAfterAPerfectlySteadySeriesHasAFiniteSeverity) {
  // Every model has a square error of exactly 0: the raw severity is infinite.
  // The disk models learn slowly: their coverage needs about 9500 observations to qualify.
  const std::pair<stall::Config, int> cases[] = {{stall::DefaultConfig, 400},
                                                 {stall::DiskConfig, 12000}};
  for (const auto& [config, n] : cases) {
    SCOPED_TRACE(n);
    stall::Detector d(config);
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(d.Update(1000, 20).has_value()) << i;
    }
    auto fault = d.Update(300, 60);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->Severity, stall::kMaxSeverity);
  }
}

TEST(StallDetectorTest, ConcurrencyLevelBelowFourMultipliersIsNoStall) {
  // Same shape as a stall each time; only the usual number of requests in flight differs.
  // The default configuration needs a level of 4 x 2.1 = 8.4.
  struct Case {
    double level;  // the concurrency mean, with jitter of +-0.5
    bool fault;
  };
  for (const Case& c : {Case{5.5, false}, Case{7.5, false}, Case{9.5, true}}) {
    SCOPED_TRACE(c.level);
    stall::Detector d;
    for (int i = 0; i < 400; ++i) {
      ASSERT_FALSE(d.Update(1000 + (i % 3), c.level - 0.5 + (i % 2)).has_value());
    }
    EXPECT_EQ(d.Update(10, 60).has_value(), c.fault);
  }
}

TEST(StallDetectorTest, ModelsLearnFromEveryObservation) {
  stall::Detector d = trained(100);
  const auto observed = d.ThroughputOptimizer().Observed();
  d.Update(300, 60);
  d.Update(kNaN, kNaN);
  EXPECT_EQ(d.ThroughputOptimizer().Observed(), observed + 2);
  EXPECT_EQ(d.ConcurrencyOptimizer().Observed(), observed + 2);
}

}  // namespace
}  // namespace hux::afd
