#pragma once

#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// The two profiles of the agent's tasks, with this profiler's own type words:
// - "task": the stack and name of every running task at the moment of writing. Each task
//   is interrupted in turn by a signal (SIGURG, whose default action is to ignore it) and
//   writes its own stack from its handler; a task that does not answer within 100 ms is
//   listed with no stack.
// - "threadcreate": the stacks that started the process's threads (every task is one),
//   counted since the process started, whether or not a profile was running.
inline constexpr const char* kTaskProfile = "task";
inline constexpr const char* kThreadCreateProfile = "threadcreate";

// Sample type task/count, one sample per task with the label "task" = its name.
runtime::Result<std::string> WriteTaskProfile(runtime::Clock& clock);
// Sample type threadcreate/count, labelled with the started task's name.
runtime::Result<std::string> WriteThreadCreateProfile(runtime::Clock& clock);

}  // namespace hux::prof
