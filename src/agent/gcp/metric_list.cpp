#include "agent/gcp/metric_list.h"

#include "agent/gcp/metric_unit.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

constexpr runtime::Duration kListTimeout = std::chrono::seconds(10);

std::string prefix(const char* service) {
  return std::string(service) + "." + std::string(kGoogleApiDomain) + "/";
}

}  // namespace

std::vector<std::string> DescriptorPrefixes(MonitoredResourceType type) {
  switch (type) {
    case MonitoredResourceType::kComputeInstance:
      return {prefix("monitoring"), prefix("compute")};
    case MonitoredResourceType::kCloudSqlDatabase:
      return {prefix("cloudsql")};
  }
  return {};
}

std::string TimeSeriesFilter(const std::string& metricType, const ResourceDescriptor& rd) {
  std::string f = text::Sprintf("metric.type=%q", metricType);
  switch (rd.ResourceType) {
    case MonitoredResourceType::kComputeInstance:
      if (!rd.ResourceID.empty()) {
        f += text::Sprintf(" AND metric.labels.instance_name=%q", rd.ResourceID);
      }
      break;
    case MonitoredResourceType::kCloudSqlDatabase:
      f += " AND resource.type=\"cloudsql_database\"";
      if (!rd.ResourceID.empty()) {
        f += text::Sprintf(" AND resource.labels.database_id=%q",
                           rd.ProjectID + ":" + rd.ResourceID);
      }
      break;
  }
  return f;
}

runtime::Result<std::vector<PlainMetricDescriptor>> GetMetricList(MetricClient& client,
                                                                  runtime::Clock& clock,
                                                                  const ResourceDescriptor& rd,
                                                                  runtime::Latch* cancel) {
  auto prefixes = DescriptorPrefixes(rd.ResourceType);
  if (prefixes.empty()) {
    return runtime::Error(
        text::Sprintf("unsupported resourceType %v", static_cast<int>(rd.ResourceType)));
  }
  const runtime::MonoTime deadline = clock.Monotonic() + kListTimeout;
  std::vector<PlainMetricDescriptor> out;
  for (const auto& p : prefixes) {
    ListMetricDescriptorsRequest req{"projects/" + rd.ProjectID,
                                     text::Sprintf("metric.type=starts_with(%q)", p), ""};
    for (;;) {
      auto page = client.ListMetricDescriptors(req, deadline, cancel);
      if (!page.Ok()) {
        return runtime::Error(
            text::Sprintf("ListMetricDescriptors Next() err=%q for %q", page.error->Text(),
                          "name:" + text::Quote(req.name) + " filter:" + text::Quote(req.filter)));
      }
      for (const auto& d : page.value.metricDescriptors) {
        out.push_back({d.type, d.unit, d.valueType, d.metricKind});
      }
      if (page.value.nextPageToken.empty()) {
        break;
      }
      req.pageToken = page.value.nextPageToken;
    }
  }
  return out;
}

}  // namespace hux::gcp
