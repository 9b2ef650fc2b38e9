#include "tags/syncer.h"

#include <map>
#include <mutex>

#include "log/log.h"
#include "runtime/task.h"

namespace hux::tags {

namespace {

bool allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

std::string clean(std::string s) {
  for (char& c : s) {
    if (!allowed(c)) {
      c = '_';
    }
  }
  return s;
}

std::string render(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    out += (i ? " {" : "{") + tags[i].Key + " " + tags[i].Value + "}";
  }
  return out + "]";
}

class TagSyncer final : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  TagSyncer(std::uint64_t hostId, polytick::SubscriberPtr subs, ModifyTagsFn modify,
            std::string mode)
      : hostID_(hostId), subs_(std::move(subs)), modify_(std::move(modify)),
        mode_(std::move(mode)) {}

  std::shared_ptr<TagsQueue> AddSource(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = sources_.find(name); it != sources_.end()) {
      log::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    auto queue = std::make_shared<TagsQueue>(1);
    auto self = shared_from_this();
    runtime::Go("tagSource." + name, [self, name, queue] { self->source(name, *queue); });
    return queue;
  }

  void loop() {
    struct Unsubscribe {
      polytick::Subscriber& s;
      ~Unsubscribe() { s.Unsubscribe(); }
    } unsubscribe{*subs_};
    auto& ticks = subs_->C();
    while (ticks.Recv()) {
      tick();
    }
  }

 private:
  void source(const std::string& name, TagsQueue& queue) {
    while (auto payload = queue.Recv()) {
      api::TagsPayload stored;
      stored.Additions = CleanupTagNameValue(payload->Additions.value_or(std::vector<api::Tag>{}));
      std::lock_guard<std::mutex> lock(mu_);
      tags_[name] = std::move(stored);
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tags_.find(name);
    if (it != tags_.end() && it->second.Additions && !it->second.Additions->empty()) {
      sources_[name] = false;
    } else {
      sources_.erase(name);
      tags_.erase(name);
    }
  }

  void tick() {
    std::vector<api::Tag> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tags_.empty()) {
        return;
      }
      if (mode_ == "mirror" && tags_.size() != sources_.size()) {
        return;  // a source has not delivered yet: mirroring now would drop its tags
      }
      for (const auto& [name, payload] : tags_) {
        const auto& adds = payload.Additions.value_or(std::vector<api::Tag>{});
        all.insert(all.end(), adds.begin(), adds.end());
      }
    }
    std::vector<api::Tag> merged = CleanupTagNameValue(all);
    if (same(merged)) {
      return;
    }
    api::TagsPayload payload;
    payload.Additions = merged;
    if (mode_ == "mirror") {
      payload.Removals = std::vector<std::string>{"*"};
    }
    api::ApiResult r = modify_(hostID_, payload);
    if (!r.Response) {
      log::Warnln("can't update tags:", r.Err ? r.Err->Message() : std::string("<nil>"));
    } else if (r.StatusCode() != 200) {
      log::Warnln("can't update tags: HTTP", r.StatusCode());
    } else {
      log::Println("updated tags to", render(merged));
    }
    // Remembered whatever the outcome: a failed update is retried only when the set changes.
    last_ = std::move(merged);
  }

  bool same(const std::vector<api::Tag>& now) const {
    if (now.size() != last_.size()) {
      return false;
    }
    for (const auto& old : last_) {
      bool found = false;
      for (const auto& t : now) {
        found = found || (t.Key == old.Key && t.Value == old.Value);
      }
      if (!found) {
        return false;
      }
    }
    return true;
  }

  std::mutex mu_;
  std::map<std::string, bool> sources_;
  std::map<std::string, api::TagsPayload> tags_;
  std::uint64_t hostID_;
  polytick::SubscriberPtr subs_;
  ModifyTagsFn modify_;
  std::string mode_;
  std::vector<api::Tag> last_;  // the loop's own
};

}  // namespace

std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> kept;
  for (const auto& t : tags) {
    std::string key = clean(t.Key);
    if (key.empty()) {
      continue;
    }
    std::string value = clean(t.Value);
    auto [it, fresh] = kept.try_emplace(key, value);
    if (!fresh && value >= it->second) {
      it->second = std::move(value);
    }
  }
  std::vector<api::Tag> out;
  for (auto& [k, v] : kept) {
    out.push_back({k, v});
  }
  return out;
}

std::shared_ptr<Syncer> NewSyncer(std::uint64_t hostId, polytick::SubscriberPtr subs,
                                  ModifyTagsFn modifyTags, std::string mode) {
  subs->SetPeriod(60, 0);
  auto s = std::make_shared<TagSyncer>(hostId, std::move(subs), std::move(modifyTags),
                                       std::move(mode));
  runtime::Go("TagSyncer", [s] { s->loop(); });
  return s;
}

}  // namespace hux::tags
