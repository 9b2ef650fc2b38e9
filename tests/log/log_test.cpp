#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace hux::log {
namespace {

using namespace std::chrono_literals;

// Runs every test at the default level with UTC local time and a manual clock at
// 2024-05-06 07:08:09 UTC, and puts everything back afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    oldTz_ = hadTz_ ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock(clock_);
    SetLevel(LogLevel::kInfo);
  }
  void TearDown() override {
    SetLevel(LogLevel::kInfo);
    SetClock(runtime::SystemClock());
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string pid() { return std::to_string(::getpid()); }

  runtime::ManualClock clock_{runtime::WallTime(std::chrono::seconds(1714979289))};
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LogTest, LineFormatAtDefaultLevel) {
  hux::testing::LogCapture cap(kFlagDate | kFlagTime);
  Println("OS:", "freebsd", "13.2-RELEASE");
  Printf("%s version %s", "hux-os-metrics", "1.8.447");
  Print("a", 1, 2, "b");
  EXPECT_EQ(cap.Text(), "2024/05/06 07:08:09 [INFO] pid[" + pid() +
                            "] OS: freebsd 13.2-RELEASE\n"
                            "2024/05/06 07:08:09 [INFO] pid[" +
                            pid() +
                            "] hux-os-metrics version 1.8.447\n"
                            "2024/05/06 07:08:09 [INFO] pid[" +
                            pid() + "] a1 2b\n");
}

TEST_F(LogTest, BelowInfoLinesCarryNoPid) {
  hux::testing::LogCapture cap(kFlagDate | kFlagTime);
  SetLevel(LogLevel::kWarn);
  Warnln("x");
  Println("not shown");
  EXPECT_EQ(cap.Text(), "2024/05/06 07:08:09 [WARN] x\n");
}

TEST_F(LogTest, WhichOperationsPassEachLevel) {
  struct Case {
    int level;
    std::string want;
  } cases[] = {
      {0, ""},
      {-3, ""},
      {1, ""},
      {2, ""},
      {3, "[WARN] w\n"},
      {4, "[WARN] pid[P] w\n[INFO] pid[P] p\n"},
      {5, "[WARN] pid[P] w\n[INFO] pid[P] p\n[VERBOSE] pid[P] v\n"},
      {6, "[DEBUG] pid[P] d\n[WARN] pid[P] w\n[INFO] pid[P] p\n[VERBOSE] pid[P] v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    hux::testing::LogCapture cap;
    SetLevel(c.level);
    Debugf("%s", "d");
    Warnf("%s", "w");
    Printf("%s", "p");
    Writeln(LogLevel::kVerbose, "v");
    std::string want;
    for (char ch : c.want) {
      want += ch == 'P' ? pid() : std::string(1, ch);
    }
    EXPECT_EQ(cap.Text(), want);
  }
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), LogLevel::kDisabled);
  SetLevel(5);
  EXPECT_EQ(CurrentLevel(), LogLevel::kVerbose);
}

TEST_F(LogTest, SourceLevelShowsTheCaller) {
  hux::testing::LogCapture cap;
  SetLevel(9);
  EXPECT_EQ(CurrentLevel(), LogLevel::kDebug);
  EXPECT_NE(CurrentFlags() & kFlagSource, 0);
  int line = __LINE__ + 1;
  Debugf("%d", 1);
  Debugln("two", 2);
  int line2 = __LINE__ - 1;
  Logger{}.Warnf("three");
  int line3 = __LINE__ - 1;
  SetLevel(4);
  Println("plain");
  EXPECT_EQ(cap.Text(), "log_test.cpp:" + std::to_string(line) + ": [DEBUG] pid[" + pid() +
                            "] 1\nlog_test.cpp:" + std::to_string(line2) + ": [DEBUG] pid[" +
                            pid() + "] two 2\nlog_test.cpp:" + std::to_string(line3) +
                            ": [WARN] pid[" + pid() + "] three\n[INFO] pid[" + pid() + "] plain\n");
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(LevelName(static_cast<LogLevel>(i)), names[i]);
  }
  EXPECT_EQ(text::Sprintf("%d", LogLevel::kWarn), "3");
}

TEST_F(LogTest, PanicWritesAtErrorAndAboveOnly) {
  {
    hux::testing::LogCapture cap;
    SetLevel(LogLevel::kFatal);
    EXPECT_THROW(Panicf("boom %d", 1), runtime::Panic);
    EXPECT_EQ(cap.Text(), "");
  }
  {
    hux::testing::LogCapture cap;
    SetLevel(LogLevel::kError);
    try {
      Panicln("boom", 2);
      FAIL() << "no failure raised";
    } catch (const runtime::Panic& p) {
      EXPECT_STREQ(p.what(), "boom 2\n");
    }
    EXPECT_EQ(cap.Text(), "[FATAL] boom 2\n");
  }
}

TEST_F(LogTest, FatalExitsWithStatusOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kInfo);
        Fatalf("bad option %q", "x");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] bad option \"x\"");
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kDisabled);
        Fatalln("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  hux::testing::LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        Printf("task %d line %d", t, i);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::string text = cap.Text();
  const std::string head = "[INFO] pid[" + pid() + "] task ";
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(start, nl - start);
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d line %d", &t, &i), 2) << line;
    EXPECT_EQ(line, head + std::to_string(t) + " line " + std::to_string(i));
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST_F(LogTest, UseLogfileWritesThereAndKeepsOutputOnFailure) {
  testing::TempDir dir;
  hux::testing::LogCapture cap(kFlagDate | kFlagTime);  // restores the output at the end
  runtime::Status bad = UseLogfile(dir.Str() + "/missing/x.log");
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.Err().Message().find("missing/x.log"), std::string::npos);
  Println("still captured");
  std::string path = dir.Str() + "/agent.log";
  ASSERT_TRUE(UseLogfile(path, LogfileOptions{}).Ok());
  EXPECT_EQ(CurrentFlags(), kFlagDate | kFlagTime);
  Println("in the file");
  EXPECT_EQ(testing::ReadFile(path), "2024/05/06 07:08:09 [INFO] pid[" + pid() + "] in the file\n");
  EXPECT_EQ(cap.Text(), "2024/05/06 07:08:09 [INFO] pid[" + pid() + "] still captured\n");
}

TEST_F(LogTest, SyslogLinesHaveNoDateAndCarryTag) {
  testing::TempDir dir;
  std::string path = dir.Str() + "/log.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot bind a unix datagram socket at " << path;
  }
  hux::testing::LogCapture cap(kFlagDate | kFlagTime);
  runtime::Status none = UseSyslogAt(dir.Str() + "/nobody.sock", "hux-os-metrics");
  EXPECT_FALSE(none.Ok());
  ASSERT_TRUE(UseSyslogAt(path, "hux-os-metrics").Ok());
  EXPECT_EQ(CurrentFlags(), 0);
  Warnf("disk %s full", "ada0");
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "<6>hux-os-metrics[" + pid() + "]: [WARN] pid[" + pid() + "] disk ada0 full\n");
}

}  // namespace
}  // namespace hux::log
