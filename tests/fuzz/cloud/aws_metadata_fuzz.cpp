// What the EC2 instance metadata service answers, read through its client: the instance
// identity document, iam/info, the role list and the role's keys (JSON that may be deep,
// hold numbers past 64 bits or a double, wrong kinds, or no JSON at all), and the tags
// DescribeTags gives, as the tag source filters them. The first byte picks the request;
// the answers are the rest, one per request, each ended by a zero byte.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../fuzz_input.h"
#include "answer_http.h"
#include "cloud/aws/ec2.h"
#include "agent/aws/ec2_tags.h"
#include "cloud/aws/environment.h"
#include "cloud/aws/imds.h"
#include "runtime/clock.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.Byte();
  static runtime::RealClock clock;
  fuzz::AnswerHttp http(in);
  aws::Environment env{[](const std::string& name) -> std::string {
                         return name == "AWS_EC2_METADATA_SERVICE_ENDPOINT" ? "http://127.0.0.1:1"
                                                                            : "";
                       },
                       nullptr, clock, http, http, nullptr};
  aws::ImdsClient imds(env, http);
  switch (which % 4) {
    case 0: (void)imds.GetInstanceIdentityDocument(); break;
    case 1:
      (void)imds.IAMInfo();
      (void)imds.Region();
      break;
    case 2: (void)imds.RoleCredentials(); break;
    case 3:
      if (auto tags = aws::ParseDescribeTags(std::string(in.Rest()))) {
        (void)aws::tags::parseTags(tags->Tags);
      }
      break;
  }
  return 0;
}
