#pragma once

// Periodic runtime profiles of the agent, sent to the service. Profile types:
//   cpu           CPU samples of the whole process over each interval (prof/cpu_profile.h)
//   heap          live allocations, sampled about once per 4096 bytes while it runs
//   block         waits on the runtime's channels, selects and latches
//   mutex         contention on the runtime's mutexes, one event in ten
//   task          the stack and name of every task at the end of each interval
//   threadcreate  the stacks that started the process's threads
// Every profile is a gzip-compressed pprof protocol-buffer profile (`go tool pprof` reads it).

#include <cstdint>
#include <string>

#include "api/endpoints.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// `option` is type/interval, as "cpu/30s". Sends one profile of that type every interval
// with `SendProfile` and never returns while it can go on; returns the error when the
// option is bad or CPU profiling cannot start. The sampling it sets up for its type is
// undone on every way out. `stop` (tests) ends it without an error.
runtime::Status Profile(api::AgentsService& agents, std::uint64_t hostId,
                        const std::string& agentName, const std::string& option,
                        runtime::Clock& clock, runtime::Latch* stop = nullptr);

}  // namespace hux::prof
