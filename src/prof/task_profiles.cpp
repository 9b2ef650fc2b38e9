#include "prof/task_profiles.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "prof/machine.h"
#include "prof/profile_builder.h"
#include "prof/symbols.h"
#include "runtime/frames.h"
#include "runtime/task.h"

namespace hux::prof {

namespace {

using namespace std::chrono_literals;

constexpr int kStackSignal = SIGURG;
constexpr runtime::Duration kAnswerTimeout = 100ms;

// One request at a time: the task asked for (`target`, written before `wanted`), the
// request's number, and the answer. `writer` keeps a late answer to a request given up
// from overwriting the next one's.
std::mutex requestMu;
std::atomic<pthread_t> target;
runtime::CodeRange programCode;
std::atomic<std::uint64_t> wanted{0};
std::atomic<std::uint64_t> answered{0};
std::atomic<std::uint64_t> writer{0};
std::uintptr_t answerPcs[runtime::kMaxFrames];
int answerDepth = 0;

void onStackSignal(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  std::uint64_t req = wanted.load(std::memory_order_acquire);
  std::uint64_t free = 0;
  if (req != 0 && pthread_equal(pthread_self(), target.load()) &&
      writer.compare_exchange_strong(free, req, std::memory_order_acq_rel)) {
    if (wanted.load(std::memory_order_acquire) == req) {
      std::uintptr_t pc = 0, fp = 0, sp = 0;
      answerDepth = SignalRegisters(context, pc, fp, sp)
                        ? runtime::SignalFrames(pc, fp, sp, programCode, answerPcs,
                                                runtime::kMaxFrames)
                        : 0;
      answered.store(req, std::memory_order_release);
    }
    writer.store(0, std::memory_order_release);
  }
  errno = savedErrno;
}

bool installHandler() {
  static bool installed = [] {
    struct sigaction sa{};
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(kStackSignal, &sa, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

runtime::Result<std::string> WriteTaskProfile(runtime::Clock& clock) {
  if (!installHandler()) {
    return runtime::Error(std::string("sigaction: ") + std::strerror(errno));
  }
  ProfileBuilder b({{"task", "count"}}, {"task", "count"}, 1);
  b.SetTime(clock.Now(), runtime::Duration(0));
  std::lock_guard<std::mutex> lock(requestMu);
  programCode = ProgramCode();
  static std::uint64_t next = 0;
  pthread_t self = pthread_self();
  runtime::ForEachLiveTask([&](const std::string& name, pthread_t thread) {
    std::vector<std::uintptr_t> stack;
    if (pthread_equal(thread, self)) {
      std::uintptr_t pcs[runtime::kMaxFrames];
      int n = runtime::CallerFrames(pcs, runtime::kMaxFrames);
      stack.assign(pcs, pcs + n);
    } else {
      std::uint64_t req = ++next;
      target.store(thread);
      wanted.store(req, std::memory_order_release);
      if (pthread_kill(thread, kStackSignal) == 0) {
        runtime::MonoTime deadline = runtime::SystemClock().Monotonic() + kAnswerTimeout;
        while (answered.load(std::memory_order_acquire) != req &&
               runtime::SystemClock().Monotonic() < deadline) {
          std::this_thread::yield();
        }
      }
      wanted.store(0, std::memory_order_release);
      while (writer.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
      }
      if (answered.load(std::memory_order_acquire) == req) {
        stack.assign(answerPcs, answerPcs + answerDepth);
      }
    }
    b.AddSample(stack, {1}, {Label::Text("task", name)});
  });
  return b.EncodeGzip();
}

runtime::Result<std::string> WriteThreadCreateProfile(runtime::Clock& clock) {
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  b.SetTime(clock.Now(), runtime::Duration(0));
  for (const auto& c : runtime::TaskCreations()) {
    b.AddSample(c.frames, {c.count}, {Label::Text("task", c.name)});
  }
  return b.EncodeGzip();
}

}  // namespace hux::prof
