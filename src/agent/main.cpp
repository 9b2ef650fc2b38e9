// The process entry: the only place that builds the real clock and the host platform.

#include <string>
#include <vector>

#include "agent/app/agent.h"
#include "common/exit.h"
#include "runtime/clock.h"
#include "signals/signals.h"
#include "sys/allocator.h"
#include "sys/platform.h"

int main(int argc, char** argv) {
  hux::sys::TuneAllocatorForFootprint();  // before the first allocation of note
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  hux::common::RunMain([&] {
    // Before any task exists, so that every task inherits the mask and only the signal task
    // takes the termination signals; until the handler is registered they end the process.
    hux::signals::TakeStandardSignals();
    auto platform = hux::sys::MakeHostPlatform();
    hux::agent::Run(*platform, hux::runtime::SystemClock(), args);
  });
  return 125;
}
