// The upload task: option errors, the interval loop on the manual clock, uploads to a
// local service, and the sampling set-up undone on the way out.

#include "prof/profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../api/fake_service.h"
#include "api/client.h"
#include "log/log.h"
#include "log_capture.h"
#include "pprof_reader.h"
#include "prof/heap_profile.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;

std::string unbase64(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  std::uint32_t acc = 0;
  for (char c : in) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) {
      continue;  // padding
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct Env {
  api::testing::FakeService service;
  api::testing::HttplibTransport transport;
  api::Client client{transport, "token"};
  runtime::ManualClock clock;
  Env() { client.SetBaseUri(service.BaseUri()); }
};

TEST(ProfileTaskTest, BadOptionsEndAtOnceWithTheirMessage) {
  struct Case {
    const char* option;
    const char* error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"heap/abc", "prof: bad duration in option 'heap/abc': time: invalid duration \"abc\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval must be at least 1s"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': interval must be at least 1s"},
      {"cpu/10us", "prof: bad duration in option 'cpu/10us': interval must be at least 1s"},
      {"heap/999ms", "prof: bad duration in option 'heap/999ms': interval must be at least 1s"},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto done = Profile(env.client.Agents, 7, "hux-os-metrics", c.option, env.clock);
    ASSERT_FALSE(done.Ok());
    EXPECT_EQ(done.Err().Message(), c.error);
  }
  EXPECT_TRUE(env.service.Seen().empty());
}

TEST(ProfileTaskTest, OneUploadPerIntervalEachAfterItsInterval) {
  Env env;
  hux::testing::LogCapture logs;
  int status = 200;
  env.service.OnRequest([&](const api::testing::SeenRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content("{}", "application/json");
  });
  runtime::Latch stop;
  runtime::Status done;
  runtime::Task profiler("Profile", [&] {
    done = Profile(env.client.Agents, 7, "hux-os-metrics", "task/1m", env.clock, &stop);
  });
  ASSERT_TRUE(env.clock.WaitForBlocked(1));
  EXPECT_NE(logs.Text().find("will send task profile every 1m0s"), std::string::npos)
      << logs.Text();
  env.clock.AdvanceAndSettle(59s, 1, 1s);
  EXPECT_TRUE(env.service.Seen().empty()) << "sent before its interval";
  env.clock.AdvanceAndSettle(1s, 1, 1s);
  ASSERT_EQ(env.service.Seen().size(), 1u);
  auto seen = env.service.Seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v2/hosts/7/agents/hux-os-metrics/profiles/task");
  std::string profile = unbase64(nlohmann::json::parse(seen.body).get<std::string>());
  EXPECT_NE(logs.Text().find("sent task profile"), std::string::npos) << logs.Text();
  if (auto raw = testing::Pprof("-raw", profile)) {
    EXPECT_NE(raw->find("task:[Profile]"), std::string::npos) << *raw;
  }

  status = 500;  // a failed upload is logged and the next interval sends again
  env.clock.AdvanceAndSettle(1min, 1, 1s);
  EXPECT_NE(logs.Text().find("error sending task profile:"), std::string::npos) << logs.Text();
  status = 200;
  env.clock.AdvanceAndSettle(1min, 1, 1s);
  EXPECT_EQ(env.service.Seen().size(), 3u);

  stop.Close();
  profiler.Join();
  EXPECT_TRUE(done.Ok());
}

TEST(ProfileTaskTest, HeapSamplingIsOnWhileItRunsAndRestoredAfter) {
  Env env;
  hux::testing::LogCapture logs;
  runtime::Latch stop;
  runtime::Task profiler("Profile", [&] {
    (void)Profile(env.client.Agents, 7, "hux-os-metrics", "heap/1h", env.clock, &stop);
  });
  ASSERT_TRUE(env.clock.WaitForBlocked(1));
  EXPECT_EQ(SetHeapSampleRate(4096), 4096) << "heap sampling not set up";
  stop.Close();
  profiler.Join();
  EXPECT_EQ(SetHeapSampleRate(0), 0) << "heap sampling left on";
}

}  // namespace
}  // namespace hux::prof
