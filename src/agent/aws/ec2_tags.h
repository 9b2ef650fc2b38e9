#pragma once

// The EC2 tag source of the tag syncer: the instance's tags from DescribeTags at a fixed
// interval.

#include <chrono>
#include <vector>

#include "api/records.h"
#include "cloud/aws/ec2.h"
#include "cloud/aws/environment.h"
#include "polytick/ticker.h"
#include "tags/syncer.h"

namespace hux::aws::tags {

// Fetches this instance's tags every `interval` (the first at the next base tick) and sends
// each result on `out`. Ends when the ticks end, or after three fetch failures in a row, or
// at once when the instance identity cannot be had (not on EC2).
void MonitorEC2Tags(hux::tags::TagsQueue& out, polytick::Subscriber& subs,
                    std::chrono::seconds interval, Environment& env);

// The tags whose key and value are both non-empty and use only 0-9 A-Z a-z . , : _ # -;
// each other one is logged as skipped.
api::TagsPayload parseTags(const std::vector<TagDescription>& tags);

}  // namespace hux::aws::tags
