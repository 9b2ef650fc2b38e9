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

#include "log/log.h"
#include "temp_dir.h"

namespace hux::locking {
namespace {

namespace fs = std::filesystem;

// Tries the lock in a fresh process (locks are per open file, and the lock of this process
// must not be the one tested); returns 0 when it got the lock, 5 when not.
int lockInChild(const std::string& dir, const std::string& name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(LockProcess(dir, name).Ok() ? 0 : 5);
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

TEST(LockProcessTest, UnopenableLockFileIsAnError) {
  testing::TempDir dir;
  fs::create_directory(dir.Path() / "hux-os-metrics_9");  // cannot be opened as a file
  runtime::Status st = LockProcess(dir.Str(), "hux-os-metrics_9");
  ASSERT_FALSE(st.Ok());
  EXPECT_NE(st.Err().Message().find("open " + dir.Str() + "/hux-os-metrics_9: "),
            std::string::npos);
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
        log::CaptureForTest cap;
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
