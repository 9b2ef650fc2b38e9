// What the AWS services and the instance metadata service answer: the Query protocol's XML
// (DescribeTags, ListMetrics, GetMetricStatistics, AssumeRoleWithWebIdentity, error
// answers), JSON 1.1 (GetParametersByPath, error answers), the metadata's JSON documents and
// ISO 8601 times. The first byte picks the reader. Deep nesting, entities, numbers past 64
// bits or a double, missing elements: an error value or a result, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../fuzz_input.h"
#include "answer_http.h"
#include "cloud/aws/cloudwatch.h"
#include "cloud/aws/ec2.h"
#include "cloud/aws/ec2_tags.h"
#include "cloud/aws/environment.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/service.h"
#include "cloud/aws/ssm.h"
#include "cloud/aws/sts.h"
#include "cloud/aws/time_format.h"
#include "runtime/clock.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.Byte();
  const std::string body(in.Rest());
  switch (which % 10) {
    case 0:
      if (auto tags = aws::ParseDescribeTags(body)) {
        (void)aws::tags::parseTags(tags->Tags);
      }
      break;
    case 1: (void)aws::ParseAssumeRoleWithWebIdentity(body); break;
    case 2: (void)aws::ParseListMetrics(body); break;
    case 3: (void)aws::ParseGetMetricStatistics(body); break;
    case 4: (void)aws::ParseGetParametersByPath(body); break;
    case 5: (void)aws::ServiceError(400 + which / 10, body, "req-1"); break;
    case 6: (void)aws::ParseIso8601(body); break;
    default: {
      // The metadata service, through its client: pieces of the rest are its answers.
      static runtime::RealClock clock;
      fuzz::AnswerHttp http(in);
      fuzz::AnswerHttp none(in);
      aws::Environment env{[](const std::string& name) -> std::string {
                             return name == "AWS_EC2_METADATA_SERVICE_ENDPOINT"
                                        ? "http://127.0.0.1:1"
                                        : "";
                           },
                           nullptr, clock, none, http, nullptr};
      aws::ImdsClient imds(env, http);
      if (which % 10 == 7) {
        (void)imds.GetInstanceIdentityDocument();
      } else if (which % 10 == 8) {
        (void)imds.IAMInfo();
        (void)imds.Region();
      } else {
        (void)imds.RoleCredentials();
      }
      break;
    }
  }
  return 0;
}
