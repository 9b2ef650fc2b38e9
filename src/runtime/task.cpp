#include "runtime/task.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#include <sys/cpuset.h>
#include <sys/param.h>
#endif

#include <cstdio>
#include <list>
#include <map>
#include <mutex>

#include "runtime/exit_watchdog.h"
#include "runtime/failure.h"
#include "runtime/frames.h"

namespace hux::runtime {

namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
struct LiveTask {
  std::string name;
  pthread_t thread;
};
// Never destroyed: detached tasks may still be leaving it while the process exits.
std::list<LiveTask>& registry() {
  static auto* tasks = new std::list<LiveTask>;
  return *tasks;
}

// Where tasks were started from: one entry per (creating stack, task name).
std::mutex& creationsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::pair<std::vector<std::uintptr_t>, std::string>, std::int64_t>& creations() {
  static auto* m = new std::map<std::pair<std::vector<std::uintptr_t>, std::string>, std::int64_t>;
  return *m;
}

// Called on the creating thread; its stack starts at Go or the Task constructor.
__attribute__((noinline)) void noteCreation(const std::string& name) {
  std::uintptr_t frames[kMaxFrames];
  int n = CallerFrames(frames, kMaxFrames, 1);
  std::lock_guard<std::mutex> lock(creationsMu());
  ++creations()[{std::vector<std::uintptr_t>(frames, frames + n), name}];
}

[[noreturn]] void dieFromEscapedFailure(const std::string& task, std::exception_ptr e) {
  // Standard error may be a pipe nobody reads: the report must not keep the process alive.
  StartExitWatchdog(2);
  std::string report = "fatal: failure escaped task " + task + ": " + FailureText(e) + "\n" +
                       FailureStack(e) + "\ntasks:\n";
  for (const auto& name : LiveTaskNames()) {
    report += "\t" + name + "\n";
  }
  // One write so concurrent output cannot interleave with the report.
  ssize_t ignored = ::write(2, report.data(), report.size());
  (void)ignored;
  _exit(2);
}

std::function<void()> wrap(std::string name, std::function<void()> fn) {
  return [name = std::move(name), fn = std::move(fn)] {
    // Kernel thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    NoteThreadStack();
    std::list<LiveTask>::iterator me;
    {
      std::lock_guard<std::mutex> lock(registryMu());
      me = registry().insert(registry().end(), LiveTask{name, pthread_self()});
    }
    try {
      fn();
    } catch (...) {
      dieFromEscapedFailure(name, std::current_exception());
    }
    std::lock_guard<std::mutex> lock(registryMu());
    registry().erase(me);
  };
}

}  // namespace

__attribute__((noinline)) void Go(std::string name, std::function<void()> fn) {
  noteCreation(name);
  std::thread(wrap(std::move(name), std::move(fn))).detach();
}

__attribute__((noinline)) Task::Task(std::string name, std::function<void()> fn) {
  noteCreation(name);
  thread_ = std::thread(wrap(std::move(name), std::move(fn)));
}

Task::~Task() { Join(); }

void Task::Join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<std::string> LiveTaskNames() {
  std::lock_guard<std::mutex> lock(registryMu());
  std::vector<std::string> names;
  for (const auto& t : registry()) {
    names.push_back(t.name);
  }
  return names;
}

void ForEachLiveTask(const std::function<void(const std::string&, pthread_t)>& fn) {
  std::lock_guard<std::mutex> lock(registryMu());
  for (const auto& t : registry()) {
    fn(t.name, t.thread);
  }
}

std::vector<TaskCreation> TaskCreations() {
  std::lock_guard<std::mutex> lock(creationsMu());
  std::vector<TaskCreation> out;
  for (const auto& [key, count] : creations()) {
    out.push_back(TaskCreation{key.second, key.first, count});
  }
  return out;
}

bool ThreadStackBounds(std::uintptr_t& lo, std::uintptr_t& hi) {
  pthread_attr_t attr;
#if defined(__FreeBSD__)
  if (pthread_attr_init(&attr) != 0) {
    return false;
  }
  if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
#else
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return false;
  }
#endif
  void* addr = nullptr;
  std::size_t size = 0;
  bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0;
  pthread_attr_destroy(&attr);
  if (ok) {
    lo = reinterpret_cast<std::uintptr_t>(addr);
    hi = lo + size;
  }
  return ok;
}

bool PinToOneProcessor() {
#if defined(__FreeBSD__)
  cpuset_t set;
  CPU_ZERO(&set);
  int cpu = 0;
  cpuset_t current;
  if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(current), &current) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &current)) {
        cpu = i;
        break;
      }
    }
  }
  CPU_SET(cpu, &set);
  return cpuset_setaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(set), &set) == 0;
#else
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
#endif
}

}  // namespace hux::runtime
