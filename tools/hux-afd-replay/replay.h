#pragma once

// Runs a recorded throughput/concurrency series through a fault detector, as the agent does
// with one disk's samples, and reports the faults it finds.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace hux::afd::replay {

struct Options {
  std::string detector = "stall:disk";
  bool json = false;
  bool intervals = false;
};

struct Row {
  std::uint32_t time = 0;
  double throughput = 0;
  double concurrency = 0;
};

struct FaultSpan {
  std::string detector;
  std::uint32_t start = 0;
  std::optional<std::uint32_t> end;  // absent: still ongoing at the end of the series
  double duration = 0;               // observations in the fault
  double peakSeverity = 0;
};

// Longest line accepted; a series file has short lines, so anything longer is not one.
inline constexpr std::size_t kMaxLineLength = 4096;

// Parses one data row ("time,throughput,concurrency"; values decimal, NaN or Inf).
runtime::Result<Row> ParseRow(std::string_view line);

// Reads the series from `in` (named `source` in messages), feeds it row by row and writes the
// report (and, with intervals, one line per row) to `out`. A bad header or row fails with
// "<source>:<line>: <what>".
runtime::Status Run(const Options& options, std::istream& in, const std::string& source,
                    std::ostream& out);

}  // namespace hux::afd::replay
