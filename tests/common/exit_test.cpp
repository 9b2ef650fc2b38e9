#include "common/exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "runtime/failure.h"
#include "runtime/task.h"

namespace hux::common {
namespace {

using namespace std::chrono_literals;

// A log output that never returns, like a write to a stuck file system.
class StuckSink final : public log::Sink {
 public:
  void Write(std::string_view) override {
    for (;;) {
      std::this_thread::sleep_for(1h);  // seam-ok: a test double that blocks for ever
    }
  }
};

// In the forked child: the fatal line never finishes, and the watchdog is cut short (its
// delay is a kernel timer, not a task on a clock).
void stuckLogWithShortWatchdog() {
  SetWatchdogDelayForTest(50ms);
  log::UseSink(std::make_shared<StuckSink>(), 0);
}

// In the forked child: standard error becomes a pipe that is full and never read, as with
// a supervisor that stopped reading the agent's output, and the watchdog is cut short.
void fullStderrPipeWithShortWatchdog() {
  SetWatchdogDelayForTest(50ms);
  int p[2];
  if (::pipe(p) != 0) {
    ::_exit(98);
  }
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  while (::write(p[1], block, sizeof block) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  ::dup2(p[1], 2);
}

// Makes every later thread creation of this process fail with EAGAIN, as when the process
// has run out of threads or memory for their stacks. False where that cannot be arranged.
bool forbidThreads() {
#if defined(__linux__) && defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    return false;
  }
  try {
    std::thread([] {}).join();
    return false;  // the filter did not take
  } catch (const std::system_error&) {
    return true;
  }
#else
  return false;
#endif
}

bool threadsCanBeForbidden() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(forbidThreads() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FatallnTest, LogsWithPidEvenBelowInfoAndExitsWithItsStatus) {
  for (int status : {3, 4, 7}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(
        {
          log::SetLevel(log::LogLevel::kWarn);
          Fatalln(status, "api-token", "is required", 42);
        },
        ::testing::ExitedWithCode(status),
        "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] api-token is required 42\n$");
  }
}

TEST(FatallnTest, DisabledLogWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::kDisabled);
        Fatalln(7, "configuration download failed");
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(FatallnTest, WatchdogEndsTheProcessWhenTheLineBlocks) {
  EXPECT_EXIT(
      {
        stuckLogWithShortWatchdog();
        Fatalln(4, "network set-up failed");
      },
      ::testing::ExitedWithCode(4), "");
}

// Every way the process ends on a failure keeps its status when the report cannot be
// written: the fatal log line (status 1), the fatal exits with a status of their own, a
// failure escaping a task (2) and one escaping the main routine (125).
TEST(FatalExitTest, EveryFatalExitEndsWithItsStatusWhenStderrIsAFullPipe) {
  EXPECT_EXIT(
      {
        fullStderrPipeWithShortWatchdog();
        log::Fatalf("host-id flag required.");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        fullStderrPipeWithShortWatchdog();
        log::Fatalln("tag source", "x", "already registered:", "y");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        fullStderrPipeWithShortWatchdog();
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        fullStderrPipeWithShortWatchdog();
        runtime::Go("failing", [] { throw runtime::Panic("giving up after 11 errors"); });
        for (;;) {
          ::pause();
        }
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        fullStderrPipeWithShortWatchdog();
        RunMain([] { throw runtime::Panic("start-up broke"); });
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "");
}

TEST(CatchPanicTest, MainRoutineFailureExitsWith125AfterThePanicLine) {
  EXPECT_EXIT(RunMain([] { throw runtime::Panic("start-up broke"); }),
              ::testing::ExitedWithCode(kPanicExitStatus),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: start-up broke \t");
  EXPECT_EXIT(RunMain([] { throw std::runtime_error("plain exception"); }),
              ::testing::ExitedWithCode(kPanicExitStatus), "PANIC: plain exception ");
  EXPECT_EXIT(
      {
        stuckLogWithShortWatchdog();
        RunMain([] { throw runtime::Panic("x"); });
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "");
}

// A main routine fails because the process ran out of threads: reporting that failure must
// not need one.
TEST(FatalExitTest, ReportAndStatusNeedNoNewThread) {
  if (!threadsCanBeForbidden()) {
    GTEST_SKIP() << "cannot make thread creation fail here (no seccomp)";
  }
  EXPECT_EXIT(
      {
        if (!forbidThreads()) {
          ::_exit(99);
        }
        RunMain([] { throw runtime::Panic("no more threads"); });
      },
      ::testing::ExitedWithCode(kPanicExitStatus),
      "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: no more threads ");
  EXPECT_EXIT(
      {
        if (!forbidThreads()) {
          ::_exit(99);
        }
        Fatalln(7, "failed to get config from the API:", "no more threads");
      },
      ::testing::ExitedWithCode(7),
      "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: no more threads\n");
  // The watchdog still ends a stuck fatal line.
  EXPECT_EXIT(
      {
        if (!forbidThreads()) {
          ::_exit(99);
        }
        stuckLogWithShortWatchdog();
        Fatalln(4, "network set-up failed");
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(CatchPanicTest, NothingHappensWithoutAFailure) {
  bool ran = false;
  RunMain([&] { ran = true; });
  EXPECT_TRUE(ran);
  CatchPanic(nullptr);
}

}  // namespace
}  // namespace hux::common
