#pragma once

// The two Cloud Monitoring v3 calls the metrics import needs, as JSON over HTTPS:
// projects.metricDescriptors.list and projects.timeSeries.list, one page per call.
//
// The endpoint is https://monitoring.googleapis.com, unless MONITORING_EMULATOR_HOST
// ("host:port") names another: then plain HTTP to that address without credentials, as
// Google's libraries treat their emulator variables (PUBSUB_EMULATOR_HOST, ...). No
// token is ever sent over plain HTTP.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/gcp/metadata.h"
#include "cloud/gcp/rpc_status.h"
#include "cloud/gcp/token.h"
#include "net/http_client.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::gcp {

inline constexpr const char* kMonitoringEmulatorEnv = "MONITORING_EMULATOR_HOST";
inline constexpr const char* kMonitoringEndpoint = "https://monitoring.googleapis.com";

struct MetricDescriptor {
  std::string name;
  std::string type;
  std::string unit;
  std::string valueType;   // "DOUBLE", "INT64", "BOOL", "STRING", "DISTRIBUTION", ...
  std::string metricKind;  // "GAUGE", "DELTA", "CUMULATIVE"
};

struct TimeInterval {
  std::optional<runtime::WallTime> startTime;
  std::optional<runtime::WallTime> endTime;
};

struct TypedValue {
  enum class Kind { kBool, kInt64, kDouble, kString, kDistribution };
  Kind kind = Kind::kDouble;
  bool boolValue = false;
  std::int64_t int64Value = 0;
  double doubleValue = 0;
  std::string stringValue;
};

struct Point {
  std::optional<TimeInterval> interval;
  std::optional<TypedValue> value;
};

struct TimeSeries {
  std::string metricType;
  std::map<std::string, std::string> metricLabels;
  std::string resourceType;
  std::map<std::string, std::string> resourceLabels;
  std::string metricKind;
  std::string valueType;
  std::vector<Point> points;  // newest first, as the service sends them
};

struct DescriptorPage {
  std::vector<MetricDescriptor> metricDescriptors;
  std::string nextPageToken;  // "" on the last page
};

struct TimeSeriesPage {
  std::vector<TimeSeries> timeSeries;
  std::string nextPageToken;
};

// Readers of the service's JSON answers (exposed for tests).
runtime::Result<DescriptorPage> ParseDescriptorPage(std::string_view body);
runtime::Result<TimeSeriesPage> ParseTimeSeriesPage(std::string_view body);
// RFC 3339 as Google writes it: 2014-10-02T15:01:23Z, 2014-10-02T15:01:23.045123456Z,
// 2014-10-02T15:01:23+05:30.
runtime::Result<runtime::WallTime> ParseRfc3339(std::string_view s);
// Whole seconds, UTC: 2014-10-02T15:01:23Z.
std::string FormatRfc3339(runtime::WallTime t);

// A call's value or its error.
template <class T>
struct CallResult {
  T value{};
  std::optional<RpcError> error;
  bool Ok() const { return !error.has_value(); }
};

struct ListMetricDescriptorsRequest {
  std::string name;  // projects/<id>
  std::string filter;
  std::string pageToken;
};

struct ListTimeSeriesRequest {
  std::string name;  // projects/<id>
  std::string filter;
  runtime::WallTime startTime;
  runtime::WallTime endTime;
  std::string pageToken;
};

class MetricClient {
 public:
  // `tokens` null: requests carry no Authorization header.
  MetricClient(net::HttpClient& http, runtime::Clock& clock, std::string endpoint,
               TokenSourcePtr tokens);
  // The endpoint and credentials the environment asks for (see the top of this file).
  static std::unique_ptr<MetricClient> FromEnvironment(net::HttpClient& http,
                                                       runtime::Clock& clock,
                                                       const Getenv& getenv,
                                                       TokenSourcePtr tokens);

  const std::string& Endpoint() const { return endpoint_; }
  bool SendsCredentials() const { return tokens_ != nullptr; }

  // One page each. The call gives up at `deadline` (DeadlineExceeded) or when `cancel`
  // closes (Canceled); a failed request is Unavailable, an error answer carries its code.
  CallResult<DescriptorPage> ListMetricDescriptors(const ListMetricDescriptorsRequest& req,
                                                   runtime::MonoTime deadline,
                                                   runtime::Latch* cancel);
  CallResult<TimeSeriesPage> ListTimeSeries(const ListTimeSeriesRequest& req,
                                            runtime::MonoTime deadline, runtime::Latch* cancel);

 private:
  CallResult<std::string> get(const std::string& pathAndQuery, runtime::MonoTime deadline,
                              runtime::Latch* cancel);

  net::HttpClient& http_;
  runtime::Clock& clock_;
  std::string endpoint_;
  TokenSourcePtr tokens_;
};

}  // namespace hux::gcp
