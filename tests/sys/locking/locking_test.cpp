#include "sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "log/log.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace hux::locking {
namespace {

namespace fs = std::filesystem;

// Tries the lock in a fresh process (locks are per open file, and the lock of this process
// must not be the one tested); returns 0 when it got the lock, 5 when another process holds
// it, 1 for any other failure.
int lockInChild(const std::string& dir, const std::string& name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool held = false;
    bool ok = LockProcess(dir, name, &held).Ok();
    ::_exit(ok ? 0 : (held ? 5 : 1));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockProcessTest, SecondInstanceOfTheSameHostIsRefused) {
  testing::TempDir dir;
  std::string lockDir = dir.Str() + "/lock/pellmoss";
  ASSERT_TRUE(LockProcess(lockDir, "hux-os-metrics_42").Ok());
  std::string path = lockDir + "/hux-os-metrics_42";
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(fs::status(lockDir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(lockInChild(lockDir, "hux-os-metrics_42"), 5);
  EXPECT_EQ(lockInChild(lockDir, "hux-os-metrics_43"), 0);
  EXPECT_EQ(lockInChild(lockDir + "/", "./hux-os-metrics_43"), 0);
}

TEST(LockProcessTest, LeftoverLockFileDoesNotBlock) {
  testing::TempDir dir;
  dir.WriteFile("hux-os-metrics_7", "");
  EXPECT_EQ(lockInChild(dir.Str(), "hux-os-metrics_7"), 0);
  // The first child's lock died with it.
  EXPECT_EQ(lockInChild(dir.Str(), "hux-os-metrics_7"), 0);
}

// What the lock step makes keeps its promised mode whatever the umask: the directories
// 0755, the lock file 0400. A lock file that was there keeps its own.
TEST(LockProcessTest, CreatedPathsKeepTheirModesUnderAnyUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    const std::string locks = dir.Str() + "/run/locks";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(mask);
      ::_exit(LockProcess(locks, "hux-os-metrics_3").Ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing::ModeOf(dir.Path() / "run"), 0755);
    EXPECT_EQ(testing::ModeOf(locks), 0755);
    EXPECT_EQ(testing::ModeOf(locks + "/hux-os-metrics_3"), 0400);
  }
  testing::TempDir dir;
  const std::string old = dir.WriteFile("hux-os-metrics_4", "");
  fs::permissions(old, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(lockInChild(dir.Str(), "hux-os-metrics_4"), 0);
  EXPECT_EQ(testing::ModeOf(old), 0440);
}

TEST(LockProcessTest, UnopenableLockFileIsAnError) {
  testing::TempDir dir;
  fs::create_directory(dir.Path() / "hux-os-metrics_9");  // cannot be opened as a file
  runtime::Status st = LockProcess(dir.Str(), "hux-os-metrics_9");
  ASSERT_FALSE(st.Ok());
  EXPECT_NE(st.Err().Message().find("open " + dir.Str() + "/hux-os-metrics_9: "),
            std::string::npos);
}

// Whatever is at the lock path, the error names the file and the real reason, never counts
// as another instance, opens nothing through a link and never waits (a FIFO there).
TEST(LockProcessTest, WhatIsAtTheLockPathIsNamedNotTakenForAnotherInstance) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> plant;
    const char* reason;  // in the message; empty: the system's own wording
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0600); },
       "not a regular file"},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
       "Is a directory"},
      {"dangling link",
       [](const fs::path& lock, const fs::path& outside) {
         fs::create_symlink(outside / "created-through-link", lock);
       },
       ""},
      {"link to a file",
       [](const fs::path& lock, const fs::path& outside) {
         std::ofstream(outside / "victim") << "x";
         fs::create_symlink(outside / "victim", lock);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TempDir outside;
    fs::path lock = dir.Path() / "hux-os-metrics_42";
    c.plant(lock, outside.Path());
    bool held = true;
    ::alarm(10);  // a blocking open ends the test binary instead of hanging it
    runtime::Status st = LockProcess(dir.Str(), "hux-os-metrics_42", &held);
    ::alarm(0);
    ASSERT_FALSE(st.Ok());
    EXPECT_FALSE(held);
    EXPECT_EQ(st.Err().Message().rfind("open " + lock.string() + ": ", 0), 0u)
        << st.Err().Message();
    EXPECT_NE(st.Err().Message().find(c.reason), std::string::npos) << st.Err().Message();
    EXPECT_FALSE(fs::exists(outside.Path() / "created-through-link"));
    if (fs::exists(outside.Path() / "victim")) {  // not locked through the link
      int fd = ::open((outside.Path() / "victim").c_str(), O_RDONLY);
      EXPECT_TRUE(LockFile_NoBlock(fd).Ok());
      ::close(fd);
    }
  }
}

TEST(LockProcessTest, UnwritableDirectoryIsItsOwnErrorNotAnotherInstance) {
  testing::TempDir dir;
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::path lockDir = dir.Path() / "lock";
  fs::create_directory(lockDir);
  fs::permissions(lockDir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  pid_t pid = ::fork();
  if (pid == 0) {
    // As root the permissions would not apply.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    bool held = true;
    runtime::Status st = LockProcess(lockDir.string(), "hux-os-metrics_42", &held);
    bool named = !st.Ok() && st.Err().Message() == "open " +
                                                       (lockDir / "hux-os-metrics_42").string() +
                                                       ": " + std::strerror(EACCES);
    ::_exit(named && !held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "cannot drop root privileges to test an unwritable directory";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LockProcessTest, UncreatableDirectoryIsFatalNamingTheDefault) {
  testing::TempDir dir;
  std::string file = dir.WriteFile("plain", "x");
  EXPECT_EXIT((void)LockProcess(file + "/sub", "x"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory "
              "\\(/var/lock/pellmoss\\): mkdir .*plain: Not a directory");
}

TEST(LockFileNoBlockTest, ClearsNonBlockingModeAndLocks) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("f", "");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(LockFile_NoBlock(fd).Ok());
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int other = ::open(path.c_str(), O_RDONLY);
  runtime::Status st = LockFile_NoBlock(other);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), std::strerror(EWOULDBLOCK));
  ::close(other);
  ::close(fd);
}

TEST(IsSupervisorChildTest, NonEmptyMarkerOnlyAndLogsOnce) {
  // In a child, so the once-per-process line is this test's own.
  EXPECT_EXIT(
      {
        hux::testing::LogCapture cap;
        log::SetLevel(log::LogLevel::kDebug);
        setenv("__HUX_SUPERVISOR", "", 1);
        bool empty = IsSupervisorChild();
        setenv("__HUX_SUPERVISOR", "1", 1);
        bool set = IsSupervisorChild();
        unsetenv("__HUX_SUPERVISOR");
        bool unset = IsSupervisorChild();
        std::string want =
            "[DEBUG] pid[" + std::to_string(::getpid()) + "] IsSupervisorChild false\n";
        ::_exit(!empty && set && !unset && cap.Text() == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hux::locking
