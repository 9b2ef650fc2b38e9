#include "runtime/task.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#include <sys/resource.h>
#else
#include <sys/prctl.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hux::runtime {
namespace {

// The CPUs a thread may run on, in the order of their numbers.
std::vector<int> allowedCpus(pthread_t t) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (pthread_getaffinity_np(t, sizeof(set), &set) != 0) {
    return out;
  }
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      out.push_back(i);
    }
  }
  return out;
}

// Runs in a child process of its own (the pinning is for good): a thread started before the
// call, one started after it, and the caller all end up on the one CPU the caller ran on.
// Exit status 0 when they do; any other tells what was wrong.
int pinAndCheck() {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread earlier([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  const int before = sched_getcpu();
  if (!PinToOneProcessor()) {
    std::fprintf(stderr, "PinToOneProcessor failed\n");
    return 1;
  }
  const std::vector<int> mine = allowedCpus(pthread_self());
  std::vector<int> later;
  std::thread([&] { later = allowedCpus(pthread_self()); }).join();
  const std::vector<int> theirs = allowedCpus(earlier.native_handle());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  earlier.join();
  if (mine.size() != 1 || theirs != mine || later != mine) {
    std::fprintf(stderr, "caller %zu CPUs, earlier thread %zu, later thread %zu\n", mine.size(),
                 theirs.size(), later.size());
    return 2;
  }
  // The CPU it ran on, unless the scheduler moved it between the two calls; it then stays
  // on the one it was moved to.
  if (mine[0] != before && mine[0] != sched_getcpu()) {
    std::fprintf(stderr, "pinned to CPU %d, ran on %d\n", mine[0], before);
    return 3;
  }
  return 0;
}

TEST(PinToOneProcessorDeathTest, EveryThreadOfTheProcessOnTheCallersCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(pinAndCheck()), ::testing::ExitedWithCode(0), "");
}

// Whether the kernel would write a core file for this process: on FreeBSD a core limit above
// 0, on Linux the dumpable flag.
bool dumpable() {
#if defined(__FreeBSD__)
  struct rlimit rl {};
  return getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur > 0;
#else
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
#endif
}

// In a child process too: 0 when the process is not dumpable after SetCoreDumps(false) and
// dumpable again after SetCoreDumps(true) (FreeBSD: from a core limit above 0 to begin with).
int coreDumpsOffAndOn() {
#if defined(__FreeBSD__)
  struct rlimit rl {};
  if (getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_max == 0) {
    return 0;  // no core files allowed here at all: nothing to turn off and on
  }
  if (rl.rlim_cur == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_CORE, &rl);
  }
#endif
  if (!SetCoreDumps(false) || dumpable()) {
    return 1;
  }
  if (!SetCoreDumps(true) || !dumpable()) {
    return 2;
  }
  return 0;
}

TEST(SetCoreDumpsDeathTest, TurnsDumpingOffAndBackOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(coreDumpsOffAndOn()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hux::runtime
