#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "sys/explogger.h"

namespace hux::afd::tracker {

// Queue capacities of the two record queues (fed by disk stall detection, and the one that
// offers acknowledged foreign faults).
inline constexpr std::size_t kFaultQueueCapacity = 5;
inline constexpr std::size_t kAckQueueCapacity = 5;
// A foreign fault file is deleted the first tick more than this long after it was first seen.
inline constexpr std::chrono::seconds kDeleteAfter{5};
// Bounds against a directory filled by a misbehaving program: fault files looked at per tick,
// and names remembered as seen.
inline constexpr std::size_t kMaxFaultFilesPerTick = 1024;
inline constexpr std::size_t kMaxFaultsSeen = 4096;

// Reading the shared directory, for the watcher and for tools that show it. Both work on a
// directory opened by the caller (dirFd), naming it `dir` in messages.
//
// The names ending in ".fault" (".fault.tmp" is a file still being written), sorted; names
// containing `skip` are left out unless it is empty. At most `limit`; `complete` tells
// whether every such name fit.
runtime::Status ListFaultFiles(int dirFd, const std::string& dir, std::string_view skip,
                               std::size_t limit, std::vector<std::string>& names,
                               bool& complete);
// The text of the fault file `name` (joined path `path`), read without following a link,
// refusing what is not a regular file or is larger than kMaxFaultFileSize.
runtime::Result<std::string> ReadFaultFile(int dirFd, const std::string& path,
                                           const std::string& name);

// Shares faults with the sibling agents through fault files in a common directory: writes one
// file per new fault of this agent, and acknowledges and deletes the fault files of the others.
//
// Every file in the directory is treated as untrusted: only regular files are read, never
// through a symbolic link and never beyond kMaxFaultFileSize; this agent's own files are
// created fresh (a leftover or planted temporary name is removed first, never followed) and
// renamed into place.
class Tracker {
 public:
  // Starts a check-in state without time-out (Checkin::StartWithTimeout(name, 0) in the agent).
  using StartState = std::function<checkin::StatePtr(const std::string& name)>;
  // Runs a loop under the robust runner, restarting it when it fails. Empty (the agent's
  // choice): robustly::Run with default options on the tracker's clock.
  using RobustRunner = std::function<void(const std::function<void()>& loop)>;

  Tracker(runtime::Clock& clock, StartState startState, RobustRunner runRobustly = nullptr);

  std::string NotifyDir;  // the shared directory (option log-dir)
  std::chrono::nanoseconds Interlude = std::chrono::seconds(120);  // option fault-interlude
  std::string FaultFileName = "hux-os-metrics-%s.fault";  // one %s: the fault's UUID
  std::uint64_t Host = 0;
  std::string AgentName = "hux-os-metrics";  // names containing it are this agent's own
  // Foreign fault files seen, with the tick time of first sight. Owned by the watcher.
  std::map<std::string, runtime::WallTime> FaultsSeen;

  // Starts the recorder ("tracker.recordFaults", on `recorderSubs` ticks and `faults`) and the
  // watcher ("tracker.detectFaults", on `watcherSubs` ticks, offering on `acks`). Either loop
  // ending (its queue closed) nukes the other's subscription, so both end. The tracker and
  // both queues must outlive the tasks (see Wait).
  void Start(polytick::SubscriberPtr recorderSubs, polytick::SubscriberPtr watcherSubs,
             runtime::Channel<api::Event>& faults, runtime::Channel<api::Event>& acks);
  // Blocks until both tasks started by Start have ended.
  void Wait();

  // The two loops, each returning when one of its queues is closed.
  void recordFaults(polytick::TickChannel& ticks, runtime::Channel<api::Event>& faults,
                    checkin::State& state);
  void detectFaults(polytick::TickChannel& ticks, runtime::Channel<api::Event>& acks,
                    checkin::State& state);

  // Writes the fault file of one record, unless it is older than Interlude before `latest`
  // (the latest tick). Failures are logged; nothing is retried.
  void recordFault(const api::Event& record, runtime::WallTime latest);
  // One watcher pass at tick time `now`.
  void scanOnce(runtime::WallTime now, runtime::Channel<api::Event>& acks, checkin::State& state);

 private:
  runtime::Clock& clock_;
  StartState startState_;
  RobustRunner runRobustly_;
  polytick::SubscriberPtr subs_;
  // Deletes the entry `name` of the shared directory; false when it is a directory that
  // cannot be removed (not empty), which is logged with back-off.
  bool removeEntry(int dirFd, const std::string& name, const std::string& shownPath,
                   runtime::WallTime now);

  sys::ExpLoggerState listingLog_;  // the watcher's directory listing failures
  sys::ExpLoggerState dirRemovalLog_;  // directories named like fault files that stay
  runtime::Latch recorderDone_;
  runtime::Latch watcherDone_;
};

}  // namespace hux::afd::tracker
