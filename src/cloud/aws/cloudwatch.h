#pragma once

// CloudWatch ListMetrics and GetMetricStatistics (Query protocol, XML answers).

#include <optional>
#include <string>
#include <vector>

#include "cloud/aws/service.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::aws {

struct Dimension {
  std::string Name;
  std::string Value;
};

struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
};

struct ListMetricsOutput {
  // Absent when the answer has no metric list at all.
  std::optional<std::vector<Metric>> Metrics;
  std::string NextToken;
};

struct Datapoint {
  std::optional<runtime::WallTime> Timestamp;
  std::optional<double> SampleCount;
  std::optional<double> Sum;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> Average;
  std::string Unit;
};

struct MetricStatisticsInput {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  runtime::WallTime StartTime;
  runtime::WallTime EndTime;
  int PeriodSeconds = 60;
  std::vector<std::string> Statistics;
};

runtime::Result<ListMetricsOutput> ListMetrics(Session& s, const std::string& ns,
                                               const std::vector<Dimension>& filter);
runtime::Result<std::vector<Datapoint>> GetMetricStatistics(Session& s,
                                                            const MetricStatisticsInput& in);

// The answers' XML.
runtime::Result<ListMetricsOutput> ParseListMetrics(const std::string& xml);
runtime::Result<std::vector<Datapoint>> ParseGetMetricStatistics(const std::string& xml);

}  // namespace hux::aws
