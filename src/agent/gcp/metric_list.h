#pragma once

// Which metrics of Cloud Monitoring describe the monitored object, and how its time series
// are selected.

#include <string>
#include <vector>

#include "cloud/gcp/metric_client.h"
#include "runtime/channel.h"
#include "runtime/result.h"

namespace hux::gcp {

enum class MonitoredResourceType : int {
  kComputeInstance = 1,  // what the agent monitors: its own Compute Engine instance
  kCloudSqlDatabase = 2,
};

struct ResourceDescriptor {
  std::string ProjectID;
  MonitoredResourceType ResourceType = MonitoredResourceType::kComputeInstance;
  std::string ResourceID;
};

struct PlainMetricDescriptor {
  std::string Type;
  std::string Unit;
  std::string ValueType;
  std::string MetricKind;
};

// The metric type prefixes listed for a resource type ("compute.googleapis.com/", ...);
// empty for an unknown type.
std::vector<std::string> DescriptorPrefixes(MonitoredResourceType type);

// The time-series filter of metric type `metricType` for resource `rd`: the type and the
// resource's own terms, joined with " AND ".
std::string TimeSeriesFilter(const std::string& metricType, const ResourceDescriptor& rd);

// Every descriptor under the resource type's prefixes, in listing order, all pages, within
// 10 s. Errors: "unsupported resourceType <n>", or
// ListMetricDescriptors Next() err="<error>" for "<request>".
runtime::Result<std::vector<PlainMetricDescriptor>> GetMetricList(MetricClient& client,
                                                                  runtime::Clock& clock,
                                                                  const ResourceDescriptor& rd,
                                                                  runtime::Latch* cancel);

}  // namespace hux::gcp
