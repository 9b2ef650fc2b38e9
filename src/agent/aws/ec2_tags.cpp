#include "agent/aws/ec2_tags.h"

#include <algorithm>

#include "agent/aws/amazon.h"
#include "cloud/aws/service.h"
#include "log/log.h"

namespace hux::aws::tags {

namespace {

constexpr int kMaxFailures = 3;

bool tagText(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
  });
}

}  // namespace

api::TagsPayload parseTags(const std::vector<TagDescription>& tags) {
  api::TagsPayload out;
  out.Additions = std::vector<api::Tag>{};
  out.Removals = std::vector<std::string>{};
  int skipped = 0;
  for (const auto& t : tags) {
    if (tagText(t.Key) && tagText(t.Value)) {
      out.Additions->push_back({t.Key, t.Value});
    } else {
      log::Warnf("tag %s skipped", t.Key + "=" + t.Value);
      ++skipped;
    }
  }
  if (skipped > 0) {
    log::Printf("total tag(s) skipped: %d", skipped);
  }
  return out;
}

void MonitorEC2Tags(hux::tags::TagsQueue& out, polytick::Subscriber& subs,
                    std::chrono::seconds interval, Environment& env) {
  auto identity = GetInstanceIdentity(env);
  if (!identity) {
    log::Printf("EC2 GetInstanceIdentity failed: %s", identity.Err().Message());
    return;
  }
  auto session = Session::New(env, identity->Region);
  if (!session) {
    log::Printf("EC2 tags: %s", session.Err().Message());
    return;
  }
  const std::vector<std::string> instance{identity->InstanceID};
  subs.SetPeriod(static_cast<std::int64_t>(interval.count()), -1);
  int failures = 0;
  auto& ticks = subs.C();
  while (ticks.Recv()) {
    auto got = DescribeTags(**session, "resource-id", instance);
    if (!got) {
      log::Println("fetching EC2/RDS tags failed:", got.Err().Message());
      if (++failures >= kMaxFailures) {
        log::Warnf("EC2/RDS tags monitor: maximum error reattempts reached[%v]. Exiting.",
                   kMaxFailures);
        return;
      }
      continue;
    }
    failures = 0;
    if (!out.Send(parseTags(*got))) {
      return;
    }
  }
}

}  // namespace hux::aws::tags
