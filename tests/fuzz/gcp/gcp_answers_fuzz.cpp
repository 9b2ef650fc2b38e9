// The readers of Google's answers (Cloud Monitoring pages, error bodies, token answers,
// time stamps) and the metric name and unit conversion, on damaged and made-up input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/gcp/metric_client.h"
#include "agent/gcp/metric_unit.h"
#include "cloud/gcp/rpc_status.h"
#include "cloud/gcp/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace hux::gcp;
  std::size_t n = 0;
  if (auto p = ParseTimeSeriesPage(in); p.Ok()) {
    for (const auto& ts : p->timeSeries) {
      n += ts.points.size();
    }
  }
  if (auto d = ParseDescriptorPage(in); d.Ok()) {
    for (const auto& md : d->metricDescriptors) {
      n += ConvertGCMetricNameToTAMBER(md.type, md.unit).has_value();
    }
  }
  n += RpcErrorFromResponse(400, in).message.size();
  n += ParseTokenResponse(in, {}).Ok();
  n += ParseRfc3339(in).Ok();
  auto slash = in.find('\n');
  n += ConvertGCMetricNameToTAMBER(in.substr(0, slash),
                                   slash == in.npos ? "" : in.substr(slash + 1))
           .has_value();
  return n == static_cast<std::size_t>(-1);
}
