#pragma once

#include <atomic>

#include "runtime/clock.h"

namespace hux::runtime {

// Where the profiler listens to the runtime's waits. A hook is a plain function that lives
// as long as the program, so a wait that read it may call it after it was replaced. A
// hook is called on the waiting task right after the wait, with the time waited; it takes
// the task's stack itself.
using WaitHook = void (*)(Duration waited);

// Called after a select (and so a channel send or receive, or a latch wait) had to block.
extern std::atomic<WaitHook> BlockHook;
// Called after a runtime Mutex was found held and then taken.
extern std::atomic<WaitHook> MutexHook;

}  // namespace hux::runtime
