#pragma once

#include <string>

namespace hux::afd::models {

// A closed prediction interval [lower, upper]. Every test is false when a bound or the value
// is NaN, so an undefined interval neither contains nor excludes anything.
class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }
  // "(lower, upper)" with six decimals each.
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

// Fixed-point text of v with `precision` decimals, the way the detectors' diagnostics print
// numbers: NaN, +Inf and -Inf by name.
std::string FormatFixed(double v, int precision);

}  // namespace hux::afd::models
