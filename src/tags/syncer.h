#pragma once

// Host tags from any number of named sources, merged and pushed to the service whenever the
// merged set changes. In mode "merge" the service keeps tags it has from elsewhere; in mode
// "mirror" the service is told to drop every tag not in the set, and the set is sent only
// once every registered source has delivered.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_response.h"
#include "api/records.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"

namespace hux::tags {

using TagsQueue = runtime::Channel<api::TagsPayload>;

// The hosts service's ModifyTags for a host.
using ModifyTagsFn = std::function<api::ApiResult(std::uint64_t hostId, const api::TagsPayload&)>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers source `name` and returns its queue (capacity 1): send the source's complete
  // tag set whenever it has one; close the queue to retire the source (its last tags stay).
  // A name registered twice ends the process (a wiring fault).
  virtual std::shared_ptr<TagsQueue> AddSource(const std::string& name) = 0;
};

// Starts the syncer's loop on `subs` (one tick a minute, the first after 60 s).
std::shared_ptr<Syncer> NewSyncer(std::uint64_t hostId, polytick::SubscriberPtr subs,
                                  ModifyTagsFn modifyTags, std::string mode);

// Keys and values with every character outside 0-9 A-Z a-z . , : _ # - replaced by "_";
// tags with an empty key dropped; one tag per key, the greatest value winning. Key order.
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags);

}  // namespace hux::tags
