#include "log/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace hux::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
const runtime::WallTime kStart{std::chrono::seconds(1'700'000'000)};
const std::string kStamp = "20231114.2213";

std::set<std::string> names(const testing::TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::unique_ptr<Logfile> open(const std::string& path, LogfileOptions opts, runtime::Clock& clock) {
  auto f = Logfile::New(path, opts, clock);
  EXPECT_TRUE(f.Ok()) << (f.Ok() ? "" : f.Err().Message());
  return f.Ok() ? std::move(f).Value() : nullptr;
}

TEST(LogfileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 100}, clock);
  ASSERT_TRUE(f);
  std::string line(59, 'x');
  line += "\n";
  ASSERT_TRUE(f->Write(line).Ok());
  ASSERT_TRUE(f->Write(line).Ok());
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log." + kStamp}));
  EXPECT_EQ(testing::ReadFile(path), line);
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), line);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(LogfileTest, OversizedWriteRotatesEvenAnEmptyFileAndGoesWhole) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 10}, clock);
  std::string big(25, 'y');
  auto n = f->Write(big);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 25u);
  EXPECT_EQ(testing::ReadFile(path), big);
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "");
}

TEST(LogfileTest, RotationsInOneMinuteCountUp) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 6}, clock);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f->Write("12345" + std::to_string(i)).Ok());
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log." + kStamp, "a.log." + kStamp + ".1",
                                               "a.log." + kStamp + ".2"}));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp + ".2"), "123452");
  clock.Advance(60s);
  ASSERT_TRUE(f->Write("later!").Ok());
  EXPECT_TRUE(fs::exists(path + ".20231114.2214"));
}

TEST(LogfileTest, KeepsMaxBackupsAndLeavesLookalikes) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  for (const char* n : {"a.log.20231114.0701", "a.log.20231114.0702", "a.log.20231114.0703",
                        "a.log.2024x506.0708", "a.log.20231114.0700.x", "b.log.20231114.0600"}) {
    dir.WriteFile(n, "old");
  }
  dir.WriteFile("a.log", "0123456789");
  auto f = open(path, {.MaxSize = 10, .MaxBackups = 2}, clock);
  EXPECT_EQ(f->ListBackups().size(), 3u);
  ASSERT_TRUE(f->Write("more").Ok());
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log.20231114.0703", "a.log." + kStamp,
                                               "a.log.2024x506.0708", "a.log.20231114.0700.x",
                                               "b.log.20231114.0600"}));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "0123456789");
}

TEST(LogfileTest, ZeroLimitsNeverRotateOrDelete) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  dir.WriteFile("a.log.20231114.0701", "old");
  {
    auto f = open(path, {.MaxSize = 0, .MaxBackups = 0}, clock);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(f->Write(std::string(100, 'z')).Ok());
    }
  }
  EXPECT_EQ(names(dir).size(), 2u);
  {
    auto f = open(path, {.MaxSize = 10, .MaxBackups = 0}, clock);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f->Write(std::string(11, 'z')).Ok());
    }
  }
  EXPECT_EQ(names(dir).size(), 5u);  // live, the old one and three new backups
}

TEST(LogfileTest, LearnsTheNewestBackupFromTheDirectory) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  dir.WriteFile("a.log." + kStamp, "earlier run");
  dir.WriteFile("a.log." + kStamp + ".3", "earlier run");
  auto f = open(path, {.MaxSize = 3}, clock);
  ASSERT_TRUE(f->Write("abcd").Ok());
  EXPECT_TRUE(fs::exists(path + "." + kStamp + ".4"));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "earlier run");
}

TEST(LogfileTest, RotationNeverOverwritesABackup) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  dir.WriteFile("a.log." + kStamp + ".1", "from an earlier run");
  auto f = open(path, {.MaxSize = 5}, clock);
  ASSERT_TRUE(f->Write("1st->").Ok());
  ASSERT_TRUE(f->Write("2nd->").Ok());  // 1st into <2213>.2: .1 is learned as the newest
  clock.Advance(60s);
  ASSERT_TRUE(f->Write("3rd->").Ok());  // 2nd into <2214>
  clock.SetWall(kStart);                // the clock steps back a minute
  ASSERT_TRUE(f->Write("4th->").Ok());  // 3rd into <2213>, still free
  ASSERT_TRUE(f->Write("5th->").Ok());  // 4th: not onto .1 or .2, into .3
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log." + kStamp, "a.log." + kStamp + ".1",
                                               "a.log." + kStamp + ".2", "a.log." + kStamp + ".3",
                                               "a.log.20231114.2214"}));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp + ".1"), "from an earlier run");
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp + ".2"), "1st->");
  EXPECT_EQ(testing::ReadFile(path + ".20231114.2214"), "2nd->");
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "3rd->");
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp + ".3"), "4th->");
}

// Others can write the log directory: nothing planted at the path is followed or waited on.
TEST(LogfileTest, OpensOnlyARegularFileNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& live, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& live, const fs::path& outside) {
         std::ofstream(outside / "victim") << "untouched";
         fs::create_symlink(outside / "victim", live);
       }},
      {"dangling link",
       [](const fs::path& live, const fs::path& outside) {
         fs::create_symlink(outside / "created", live);
       }},
      {"fifo with a reader",
       [](const fs::path& live, const fs::path&) {
         ::mkfifo(live.c_str(), 0600);
         (void)::open(live.c_str(), O_RDONLY | O_NONBLOCK);  // left open: the open can succeed
       }},
      {"directory", [](const fs::path& live, const fs::path&) { fs::create_directory(live); }},
      {"hard link to a file",
       [](const fs::path& live, const fs::path& outside) {
         std::ofstream(outside / "victim") << "untouched";
         fs::create_hard_link(outside / "victim", live);
       }},
      {"file of another user",
       [](const fs::path& live, const fs::path&) {
         std::ofstream(live) << "";
         ASSERT_EQ(::chown(live.c_str(), 65534, 65534), 0);  // nobody's
       }},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "file of another user" && ::geteuid() != 0) {
      continue;  // only the superuser can give a file away
    }
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TempDir outside;
    runtime::ManualClock clock(kStart);
    fs::path live = dir.Path() / "a.log";
    c.plant(live, outside.Path());
    auto f = Logfile::New(live.string(), {}, clock);
    ASSERT_FALSE(f.Ok());
    EXPECT_EQ(f.Err().Message().rfind("open " + live.string() + ": ", 0), 0u) << f.Err().Message();
    EXPECT_FALSE(fs::exists(outside.Path() / "created"));
    if (fs::exists(outside.Path() / "victim")) {
      EXPECT_EQ(testing::ReadFile(outside.Path() / "victim"), "untouched");
    }
  }
}

TEST(LogfileTest, ReopensAfterAnOutsideMoveAndStderrFollows) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  {
    auto f = open(path, {.CaptureStderr = true}, clock);
    ASSERT_TRUE(f->Write("one\n").Ok());
    ASSERT_EQ(::write(2, "err1\n", 5), 5);
    fs::rename(path, path + ".moved");
    ASSERT_TRUE(f->Write("two\n").Ok());
    ASSERT_EQ(::write(2, "err2\n", 5), 5);
    fs::remove(path);
    ASSERT_TRUE(f->Write("three\n").Ok());
    EXPECT_TRUE(f->Close().Ok());
    EXPECT_FALSE(f->Close().Ok());
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  EXPECT_EQ(testing::ReadFile(path + ".moved"), "one\nerr1\n");
  EXPECT_EQ(testing::ReadFile(path), "three\n");
}

// The file is 0640 whatever the umask when the agent creates it (at start, after a rotation,
// after an outside removal); a file that was there keeps its mode.
TEST(LogfileTest, CreatedFilesAre0640UnderAnyUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    runtime::ManualClock clock(kStart);
    const std::string path = dir.Str() + "/a.log";
    testing::ScopedUmask umask(mask);
    auto f = open(path, {.MaxSize = 10}, clock);
    ASSERT_TRUE(f);
    EXPECT_EQ(testing::ModeOf(path), 0640);
    ASSERT_TRUE(f->Write("more than ten bytes\n").Ok());  // rotated: a new file
    EXPECT_EQ(testing::ModeOf(path), 0640);
    EXPECT_EQ(testing::ModeOf(path + "." + kStamp), 0640);
    fs::remove(path);
    ASSERT_TRUE(f->Write("x\n").Ok());
    EXPECT_EQ(testing::ModeOf(path), 0640);
  }
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  const std::string path = dir.WriteFile("b.log", "");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(open(path, {}, clock));
  EXPECT_EQ(testing::ModeOf(path), 0600);
}

TEST(LogfileTest, OpenFailureIsReturned) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  auto f = Logfile::New(dir.Str() + "/no/such/dir/a.log", {}, clock);
  ASSERT_FALSE(f.Ok());
  EXPECT_NE(f.Err().Message().find("open "), std::string::npos);
}

}  // namespace
}  // namespace hux::log
