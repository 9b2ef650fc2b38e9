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
#include <mutex>

#include "runtime/failure.h"

namespace hux::runtime {

namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::list<std::string>& registry() {
  static std::list<std::string> names;
  return names;
}

[[noreturn]] void dieFromEscapedFailure(const std::string& task, std::exception_ptr e) {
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
    std::list<std::string>::iterator me;
    {
      std::lock_guard<std::mutex> lock(registryMu());
      me = registry().insert(registry().end(), name);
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

void Go(std::string name, std::function<void()> fn) {
  std::thread(wrap(std::move(name), std::move(fn))).detach();
}

Task::Task(std::string name, std::function<void()> fn)
    : thread_(wrap(std::move(name), std::move(fn))) {}

Task::~Task() { Join(); }

void Task::Join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<std::string> LiveTaskNames() {
  std::lock_guard<std::mutex> lock(registryMu());
  return {registry().begin(), registry().end()};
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
