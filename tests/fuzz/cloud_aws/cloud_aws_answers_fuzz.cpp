// The readers of AWS answers (Query XML, JSON 1.1, error bodies, STS keys, ISO 8601 times)
// on damaged and made-up bodies: each must answer with a value or an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/aws/cloudwatch.h"
#include "cloud/aws/ec2.h"
#include "cloud/aws/service.h"
#include "cloud/aws/ssm.h"
#include "cloud/aws/sts.h"
#include "cloud/aws/time_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::size_t seen = 0;
  if (auto r = hux::aws::ParseListMetrics(body); r && r->Metrics) {
    seen += r->Metrics->size();
  }
  if (auto r = hux::aws::ParseGetMetricStatistics(body)) {
    seen += r->size();
  }
  if (auto r = hux::aws::ParseDescribeTags(body)) {
    seen += r->Tags.size();
  }
  if (auto r = hux::aws::ParseGetParametersByPath(body)) {
    seen += r->parameters.size();
  }
  seen += hux::aws::ParseAssumeRoleWithWebIdentity(body).Ok();
  seen += hux::aws::ServiceError(400, body, "").Message().size();
  seen += hux::aws::ParseIso8601(body).has_value();
  return seen == static_cast<std::size_t>(-1);
}
