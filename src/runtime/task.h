#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hux::runtime {

// Tasks are named threads (the name shows in ps/top and in failure reports). A failure
// that escapes a task's function ends the process with status 2 after writing the failure,
// its stack and the list of live tasks to standard error.

// Starts a detached task.
void Go(std::string name, std::function<void()> fn);

// A task that the starter joins (tests, and owners that must wait for their workers).
class Task {
 public:
  Task(std::string name, std::function<void()> fn);
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task();  // joins
  void Join();

 private:
  std::thread thread_;
};

// Names of the tasks now running, in start order.
std::vector<std::string> LiveTaskNames();

// Calls `fn` for each task now running, in start order, with the registry locked: no task
// can end (its thread stays valid) and none can start until it returns. `fn` must not
// start or end tasks.
void ForEachLiveTask(const std::function<void(const std::string&, pthread_t)>& fn);

// Where tasks were started: the starting stack (call sites, innermost first, see
// runtime/frames.h), the task's name and how many times that stack started it.
struct TaskCreation {
  std::string name;
  std::vector<std::uintptr_t> frames;
  std::int64_t count = 0;
};
std::vector<TaskCreation> TaskCreations();

// Confines the process to one processor (the one it is running on now). Returns false
// when the platform refuses.
bool PinToOneProcessor();

// Whether a crash of the process may leave a core file. The agent holds secrets (the API
// token, cloud keys) that a core file would carry to whoever can read it. Meant for start-up
// only (not thread-safe); false when the platform refuses.
bool SetCoreDumps(bool allowed);

}  // namespace hux::runtime
