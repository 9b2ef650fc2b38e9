#pragma once

// Runs a recorded throughput/concurrency series through a fault detector, as the agent does
// with one disk's samples, and reports the faults it finds.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "afd/models/interval.h"
#include "runtime/result.h"

namespace hux::afd::replay {

struct Options {
  // Registry names, fed side by side with every row (each keeps its own models).
  std::vector<std::string> detectors{"stall:disk"};
  bool json = false;
  bool intervals = false;  // needs exactly one detector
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

// One detector's view of every row, kept for the plot: the prediction intervals the row was
// judged against (NaN bounds while the detector has no verdict), and the selected models at
// the end of the series. Pile-up detectors have no models; their intervals stay empty.
struct Trace {
  std::string detector;
  bool hasModels = false;
  std::vector<models::Interval> throughput;
  std::vector<models::Interval> concurrency;
  std::string throughputModel;   // String() of the model selected after the last row
  std::string concurrencyModel;  // (empty when none qualified)
};

struct Replayed {
  std::vector<Row> rows;
  std::vector<Trace> traces;  // in the order of Options::detectors
  std::vector<FaultSpan> spans;
};

// Longest line accepted; a series file has short lines, so anything longer is not one.
inline constexpr std::size_t kMaxLineLength = 4096;

// Parses one data row ("time,throughput,concurrency"; values decimal, NaN or Inf).
runtime::Result<Row> ParseRow(std::string_view line);

// Reads the series from `in` (named `source` in messages), feeds it row by row and writes the
// report (and, with intervals, one line per row) to `out`. A bad header or row fails with
// "<source>:<line>: <what>". With `keep`, the rows, traces and faults are stored there too.
runtime::Status Run(const Options& options, std::istream& in, const std::string& source,
                    std::ostream& out, Replayed* keep = nullptr);

}  // namespace hux::afd::replay
