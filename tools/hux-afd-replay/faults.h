#pragma once

// Lists the fault files in the agents' shared directory (the log directory): whose each is,
// which device it names, when the fault began, how long and how severe it was, and where it
// stands in the exchange between the agents.

#include <chrono>
#include <ostream>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::afd::replay {

struct FaultListOptions {
  std::string dir;
  std::string agentName = "hux-os-metrics";  // whose files count as this agent's own
  std::chrono::seconds interlude{120};       // the agent's fault-interlude
  // The agent's log, searched for its "acknowledged fault <name>" lines; empty: the
  // agent's log file in `dir`.
  std::string logFile;
  bool json = false;
};

// The state column, by what the directory and the agent's log tell:
//   own           this agent's file; a sibling that sees it acknowledges and removes it
//                 about 5 s later, so one that stays means no sibling is watching
//   acknowledged  another agent's file that this agent's log says it acknowledged
//   recent        another agent's file young enough to be acknowledged at the next look
//   stale         another agent's file older than the interlude: never acknowledged, removed
//                 about 5 s after an agent first sees it
//   unreadable    not a fault file the agents can read (the reason follows)
runtime::Status ListFaults(const FaultListOptions& options, runtime::WallTime now,
                           std::ostream& out);

}  // namespace hux::afd::replay
