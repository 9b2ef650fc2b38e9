#include "tags/syncer.h"

#include <gtest/gtest.h>

#include "hand_subscriber.h"
#include "log/log.h"
#include "log_capture.h"

namespace hux::tags {
namespace {

using hux::testing::HandSubscriber;

struct Fixture {
  std::shared_ptr<HandSubscriber> sub = std::make_shared<HandSubscriber>("TagSyncer", 1);
  std::mutex mu;
  std::vector<api::TagsPayload> calls;
  int status = 200;  // 0: no answer at all
  std::shared_ptr<Syncer> syncer;

  explicit Fixture(const std::string& mode) {
    syncer = NewSyncer(
        42, sub,
        [this](std::uint64_t host, const api::TagsPayload& p) {
          EXPECT_EQ(host, 42u);
          std::lock_guard<std::mutex> lock(mu);
          calls.push_back(p);
          api::ApiResult r;
          if (status != 0) {
            r.Response = api::ApiResponse{};
            r.Response->StatusCode = status;
          }
          if (status != 200) {
            r.Err = runtime::Error(status == 0 ? "dial tcp 127.0.0.1:1: connection refused"
                                               : "500 Internal Server Error");
          }
          return r;
        },
        mode);
  }
  // The syncer's tasks outlive the test: its loop must be done with this fixture, and the
  // source tasks must end, before the fixture goes.
  ~Fixture() {
    for (auto& q : sources) {
      q->Close();
    }
    sub->ch.Close();
    sub->unsubscribed.Wait();
  }
  std::shared_ptr<TagsQueue> add(const std::string& name) {
    sources.push_back(syncer->AddSource(name));
    return sources.back();
  }
  std::vector<std::shared_ptr<TagsQueue>> sources;
  // The syncer's source tasks and loop run on their own: a test ticks until the call it
  // waits for has come, or a good many times to show that none comes.
  void tickUntil(std::size_t want) {
    for (int i = 0; i < 100000 && callCount() < want; ++i) {
      sub->ch.Send(runtime::WallTime{});
    }
  }
  void ticks(int n = 300) {
    for (int i = 0; i < n; ++i) {
      sub->ch.Send(runtime::WallTime{});
    }
  }
  void setStatus(int s) {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
  }
  std::size_t callCount() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  api::TagsPayload lastCall() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.back();
  }
};

void deliver(TagsQueue& q, std::vector<api::Tag> tags) {
  q.Send(api::TagsPayload{std::move(tags), std::vector<std::string>{"ignored"}});
}

std::string str(const api::TagsPayload& p) {
  std::string out;
  for (const auto& t : p.Additions.value_or(std::vector<api::Tag>{})) {
    out += t.Key + "=" + t.Value + " ";
  }
  if (p.Removals) {
    out += "removals:";
    for (const auto& r : *p.Removals) {
      out += r;
    }
  }
  return out;
}

TEST(SyncerTest, MergeSendsOnlyChangesWithTheGreatestValuePerKey) {
  Fixture f("merge");
  EXPECT_EQ(f.sub->period, 60);
  EXPECT_EQ(f.sub->offset, 0);
  auto a = f.add("a");
  auto b = f.add("b");
  f.ticks();
  EXPECT_EQ(f.callCount(), 0u) << "no tags yet";
  deliver(*b, {{"role", "app"}});
  deliver(*a, {{"role", "db"}, {"Name", "web 01"}});
  f.tickUntil(1);
  for (int i = 0; i < 100000 && str(f.lastCall()) != "Name=web_01 role=db "; ++i) {
    f.tickUntil(f.callCount() + 1);
  }
  EXPECT_EQ(str(f.lastCall()), "Name=web_01 role=db ") << "role=db beats role=app";
  const std::size_t sent = f.callCount();
  f.ticks();
  EXPECT_EQ(f.callCount(), sent) << "unchanged";
  deliver(*b, {{"role", "zz"}});
  f.tickUntil(sent + 1);
  EXPECT_EQ(str(f.lastCall()), "Name=web_01 role=zz ");
  // A retired source keeps its tags.
  b->Close();
  deliver(*a, {{"role", "db"}, {"Name", "web 01"}, {"env", "prod"}});
  f.tickUntil(sent + 2);
  EXPECT_EQ(str(f.lastCall()), "Name=web_01 env=prod role=zz ");
}

TEST(SyncerTest, MirrorWaitsForEverySourceAndAsksToDropTheRest) {
  Fixture f("mirror");
  auto a = f.add("a");
  auto b = f.add("b");
  auto quiet = f.add("quiet");
  deliver(*a, {{"env", "prod"}});
  f.ticks();
  deliver(*b, {{"team", "ops"}});
  f.ticks();
  EXPECT_EQ(f.callCount(), 0u) << "quiet has not delivered";
  // Retired without tags, it is forgotten and no longer holds the others back.
  quiet->Close();
  f.tickUntil(1);
  ASSERT_EQ(f.callCount(), 1u);
  EXPECT_EQ(str(f.lastCall()), "env=prod team=ops removals:*");
}

TEST(SyncerTest, FailedUpdatesAreLoggedAndNotRepeated) {
  Fixture f("merge");
  hux::testing::LogCapture capture;
  auto a = f.add("a");
  f.setStatus(500);
  deliver(*a, {{"env", "prod"}});
  f.tickUntil(1);
  f.ticks();
  EXPECT_EQ(f.callCount(), 1u);
  f.setStatus(0);
  deliver(*a, {{"env", "dev"}});
  f.tickUntil(2);
  f.setStatus(200);
  deliver(*a, {{"env", "qa"}});
  f.tickUntil(3);
  EXPECT_EQ(f.callCount(), 3u);
  f.ticks(3);  // the loop has taken a later tick: the third update is logged
  const std::string logs = capture.Text();
  EXPECT_NE(logs.find("can't update tags: HTTP 500"), std::string::npos) << logs;
  EXPECT_NE(logs.find("can't update tags: dial tcp 127.0.0.1:1: connection refused"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("updated tags to [{env qa}]"), std::string::npos) << logs;
}

TEST(SyncerTest, Cleanup) {
  const std::vector<api::Tag> in{{"a b", "x/y"}, {"", "dropped"}, {"k", "b"}, {"k", "a"},
                                 {"k", "c"}, {"ok.,:_#-", "v"}, {"é", "1"}};
  std::vector<std::string> got;
  for (const auto& t : CleanupTagNameValue(in)) {
    got.push_back(t.Key + "=" + t.Value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"__=1", "a_b=x_y", "k=c", "ok.,:_#-=v"}));
}

}  // namespace
}  // namespace hux::tags
