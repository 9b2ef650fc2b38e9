#include "runtime/task.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#include <sys/cpuset.h>
#include <sys/param.h>
#include <sys/resource.h>
#else
#include <dirent.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  // The processor this thread runs on now: the one the process has warm caches on, and not
  // the same one for every process started with the same allowed set.
  const int current = sched_getcpu();
#if defined(__FreeBSD__)
  int cpu = current;
  if (cpu < 0) {
    cpuset_t allowed;
    CPU_ZERO(&allowed);
    cpu = 0;
    if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(allowed), &allowed) == 0) {
      for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &allowed)) {
          cpu = i;
          break;
        }
      }
    }
  }
  cpuset_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // For a process id, FreeBSD applies the mask to every thread of the process.
  return cpuset_setaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(set), &set) == 0;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(current < 0 ? 0 : current, &set);
  // Linux keeps an affinity mask per thread and sched_setaffinity(0) sets the caller's only:
  // every thread of the process is set by its id, this one first. A thread started while
  // this runs takes its creator's mask, so the list is read again until a pass finds no
  // thread it has not set.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    return false;
  }
  std::vector<pid_t> done{::gettid()};
  for (int pass = 0; pass < 100; ++pass) {
    DIR* dir = ::opendir("/proc/self/task");  // seam-ok: the only list of a process's threads
    if (dir == nullptr) {
      return false;
    }
    bool pinnedNew = false;
    bool ok = true;
    while (const struct dirent* ent = ::readdir(dir)) {
      char* end = nullptr;
      const long tid = std::strtol(ent->d_name, &end, 10);
      if (end == ent->d_name || *end != '\0' || tid <= 0 ||
          std::find(done.begin(), done.end(), tid) != done.end()) {
        continue;
      }
      // A thread that ended meanwhile (ESRCH) needs nothing.
      if (sched_setaffinity(static_cast<pid_t>(tid), sizeof(set), &set) != 0 && errno != ESRCH) {
        ok = false;
      }
      done.push_back(static_cast<pid_t>(tid));
      pinnedNew = true;
    }
    ::closedir(dir);
    if (!ok) {
      return false;
    }
    if (!pinnedNew) {
      return true;
    }
  }
  return false;
#endif
}

bool SetCoreDumps(bool allowed) {
#if defined(__FreeBSD__)
  // A core limit of 0 is a core file of 0 bytes, that is none. Only the soft limit is
  // lowered, and the one found first is what allowing cores again gives back.
  static bool saved = false;
  static rlim_t before = 0;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_CORE, &rl) != 0) {
    return false;
  }
  if (!saved) {
    before = rl.rlim_cur;
    saved = true;
  }
  rl.rlim_cur = allowed ? before : 0;
  return setrlimit(RLIMIT_CORE, &rl) == 0;
#else
  // Not dumpable: no core file, and no other process of the user may attach to read it.
  return prctl(PR_SET_DUMPABLE, allowed ? 1 : 0, 0, 0, 0) == 0;
#endif
}

}  // namespace hux::runtime
