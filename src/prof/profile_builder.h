#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// A kind and unit of profile values, as ("cpu", "nanoseconds").
struct ValueType {
  std::string type;
  std::string unit;
};

// A text or a number attached to a sample (the task's name, an allocation's size).
struct Label {
  std::string key;
  std::string str;
  std::int64_t num = 0;
  std::string numUnit;  // set for a number label
  bool isNum = false;

  static Label Text(std::string key, std::string value) {
    Label l;
    l.key = std::move(key);
    l.str = std::move(value);
    return l;
  }
};

// Collects samples (stacks of code addresses with one value per sample type) and writes
// them in pprof's protocol-buffer profile format (github.com/google/pprof,
// proto/profile.proto): sample types, samples, one mapping per loaded executable segment,
// one location per address with its function, the string table, time, duration and period.
// Stacks are innermost first; the first address of each is taken as is, the callers are
// call sites (runtime/frames.h).
class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, std::int64_t period);

  void SetTime(runtime::WallTime start, runtime::Duration duration) {
    start_ = start;
    duration_ = duration;
  }
  void AddComment(std::string text) { comments_.push_back(std::move(text)); }
  // `values` holds one value per sample type.
  void AddSample(std::span<const std::uintptr_t> stack, std::vector<std::int64_t> values,
                 std::vector<Label> labels = {});
  std::size_t SampleCount() const { return samples_.size(); }

  // The encoded profile, with names looked up for every address (uncompressed).
  std::string Encode() const;
  // Encode, gzip-compressed, as profiles are stored and sent.
  runtime::Result<std::string> EncodeGzip() const;

 private:
  struct Sample {
    std::vector<std::uintptr_t> stack;
    std::vector<std::int64_t> values;
    std::vector<Label> labels;
  };
  std::vector<ValueType> sampleTypes_;
  ValueType periodType_;
  std::int64_t period_;
  runtime::WallTime start_{};
  runtime::Duration duration_{0};
  std::vector<std::string> comments_;
  std::vector<Sample> samples_;
};

}  // namespace hux::prof
