#include "sys/explogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hux::sys {
namespace {

using std::chrono::seconds;

struct Capture {
  std::vector<std::string> lines;
  ExpLoggerState::LogFn Fn() {
    return [this](const std::string& prefix, const runtime::Error& e) {
      lines.push_back(prefix + " " + e.Message());
    };
  }
};

const runtime::WallTime kStart{seconds(1'700'000'000)};

TEST(ExpLoggerTest, BacksOffExponentiallyAndResetsOnSuccess) {
  Capture cap;
  ExpLoggerState l("kern.cp_times/sysctl:", cap.Fn());
  std::vector<int> loggedAt;
  const runtime::Error err("no such file or directory");
  for (int s = 0; s < 40; ++s) {
    const std::size_t before = cap.lines.size();
    EXPECT_FALSE(l.VerifyNoError(kStart + seconds(s), runtime::Status(err)));
    if (cap.lines.size() != before) {
      loggedAt.push_back(s);
    }
  }
  EXPECT_EQ(loggedAt, (std::vector<int>{0, 3, 8, 17, 34}));
  EXPECT_EQ(cap.lines.front(), "kern.cp_times/sysctl: no such file or directory");
  EXPECT_EQ(l.ErrorCount(), 40);
  EXPECT_EQ(l.Exponent(), 5);

  EXPECT_TRUE(l.VerifyNoError(kStart + seconds(40), runtime::Status()));
  EXPECT_EQ(l.Exponent(), 0);
  EXPECT_EQ(l.NextLogTime(), runtime::WallTime{});
  cap.lines.clear();
  l.Error(kStart + seconds(41), err);
  EXPECT_EQ(cap.lines.size(), 1u);  // at once after a success
  EXPECT_EQ(l.ErrorCount(), 41);    // never reset
}

TEST(ExpLoggerTest, ExponentStopsAtTheMaximum) {
  Capture cap;
  ExpLoggerState l("p:", cap.Fn());
  runtime::WallTime t = kStart;
  for (int i = 0; i < 14; ++i) {
    l.Error(t, runtime::Error("e"));
    t = l.NextLogTime() + seconds(1);
  }
  EXPECT_EQ(cap.lines.size(), 14u);
  EXPECT_EQ(l.Exponent(), 10);
  const runtime::WallTime last = t - seconds(1);
  l.Error(last + seconds(1), runtime::Error("e"));
  EXPECT_EQ(l.NextLogTime(), last + seconds(1) + seconds(1024));
}

TEST(ExpLoggerTest, ResultOverloadAndNoLogOnSuccess) {
  Capture cap;
  ExpLoggerState l("p:", cap.Fn());
  EXPECT_TRUE(l.VerifyNoError(kStart, runtime::Result<int>(3)));
  EXPECT_FALSE(l.VerifyNoError(kStart, runtime::Result<int>(runtime::Error("bad"))));
  EXPECT_EQ(cap.lines, (std::vector<std::string>{"p: bad"}));
}

}  // namespace
}  // namespace hux::sys
