#include "afd/models/optimizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "afd/models/ewma_model.h"
#include "afd/models/interval.h"

namespace hux::afd::models {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDecay = 0.03686635944700463;

std::vector<std::unique_ptr<Model>> grid(std::initializer_list<double> alphas) {
  std::vector<std::unique_ptr<Model>> out;
  for (double a : alphas) {
    out.push_back(std::make_unique<EwmaModel>(a, 0, kDecay, 3));
  }
  return out;
}

TEST(OptimizerTest, WarmsUpForThirtyUpdates) {
  Optimizer o(0.1, grid({0.5}));
  for (int i = 0; i < 30; ++i) {
    o.Update(3);
    Selection s = o.Select();
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.err, &ErrWarmingUp());
  }
  EXPECT_EQ(ErrWarmingUp().Message(), "optimizer: warming up");
  o.Update(3);
  Selection s = o.Select();
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s.model, o.Models()[0].get());
  EXPECT_EQ(o.Observed(), 31);
}

TEST(OptimizerTest, NoModelQualifies) {
  Optimizer o(0.999, grid({0.01, 0.02}));
  for (int i = 0; i < 31; ++i) {
    o.Update(3);
  }
  Selection s = o.Select();
  EXPECT_EQ(s.err, &ErrAllUnsuitable());
  EXPECT_EQ(s.model, nullptr);
  EXPECT_EQ(ErrAllUnsuitable().Message(), "optimizer: all models unsuitable");
}

// A model whose interval never holds anything (its NaN bands) and a fixed square error.
class FakeModel final : public Model {
 public:
  FakeModel(double coverage, double squareError) : coverage_(coverage), error_(squareError) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return error_; }
  void Update(double) override { ++updates; }
  std::string String() const override { return "fake"; }
  int updates = 0;

 private:
  double coverage_, error_;
};

TEST(OptimizerTest, SelectsSmallestErrorEarliestOnTies) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> models;  // coverage, square error
    int want;                                       // index, or -1 for "all unsuitable"
  };
  const Case cases[] = {
      {"smallest error wins", {{0.9, 5}, {0.9, 3}, {0.9, 4}}, 1},
      {"tie keeps the earlier", {{0.9, 3}, {0.9, 3}}, 0},
      {"coverage must be strictly above", {{0.5, 1}, {0.51, 9}}, 1},
      {"NaN error never replaces", {{0.9, 7}, {0.9, kNaN}}, 0},
      {"NaN first stays", {{0.9, kNaN}, {0.9, 1}}, 0},
      {"NaN coverage never qualifies", {{kNaN, 1}, {0.6, 2}}, 1},
      {"none above", {{0.5, 1}, {0.2, 1}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Model>> models;
    std::vector<FakeModel*> raw;
    for (auto [cov, err] : c.models) {
      auto m = std::make_unique<FakeModel>(cov, err);
      raw.push_back(m.get());
      models.push_back(std::move(m));
    }
    Optimizer o(0.5, std::move(models));
    for (int i = 0; i < 31; ++i) {
      o.Update(1);
    }
    for (auto* m : raw) {
      EXPECT_EQ(m->updates, 31);
    }
    Selection s = o.Select();
    if (c.want < 0) {
      EXPECT_EQ(s.err, &ErrAllUnsuitable());
    } else {
      ASSERT_TRUE(s.Ok());
      EXPECT_EQ(s.model, raw[static_cast<size_t>(c.want)]);
    }
  }
}

}  // namespace
}  // namespace hux::afd::models
