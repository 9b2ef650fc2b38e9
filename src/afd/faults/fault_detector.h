#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "afd/detectors/detector.h"
#include "api/records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::afd {

// An event record of a fault. The fault detector hands out the very records it keeps, so a
// record announced at a fault's start shows the duration and score it reached by its end.
using EventPtr = std::shared_ptr<api::Event>;

// Most records kept on each of the unrecorded and ended lists; older ones are dropped.
inline constexpr std::size_t kMaxPendingFaults = 15;
// Time a ForwardFaults call may spend, shared evenly among its records.
inline constexpr std::chrono::nanoseconds kForwardBudget = std::chrono::milliseconds(500);

// kind + ":" + configuration name, as in "stall:disk".
std::string DetectorNameWithConfig(std::string_view kind, std::string_view config);

// Makes a detector from a registry name: "stall:disk" (the disk configuration), "stall" or
// "stall:<other>" (the default configuration), "pile-up[:<any>]". Anything else fails with
// afd: unknown detector "<name>".
runtime::Result<std::unique_ptr<Detector>> createDetector(const std::string& name);

// The named detectors of one monitored object (one disk), and the faults they found turned
// into event records. Owned by one task; takes no locks.
class FaultDetector {
 public:
  // Fresh random identifiers for new records.
  using UuidSource = std::function<std::string()>;
  // Fills the fields of a record that its forwarder owns (host, type, metric, ...).
  using FillFunc = std::function<void(api::Event&)>;

  // `clock` times ForwardFaults; `uuid` defaults to 16 random bytes in hex.
  explicit FaultDetector(runtime::Clock& clock, UuidSource uuid = nullptr);

  // Replaces the registered detectors by those of `names`, or changes nothing and returns the
  // first resolution error.
  runtime::Status Register(const std::vector<std::string>& names);

  // Feeds one observation (throughput x, concurrency y, starting at Unix second `start`) to
  // every detector; true when any of them is in a fault at this observation. Allocates only
  // when a fault begins.
  bool AddObservation(double x, double y, std::uint32_t start);

  // The faults that began (ended) since the last call, oldest first; the list is left empty.
  std::vector<EventPtr> UnrecordedFaults();
  std::vector<EventPtr> EndedFaults();

  // Fills each record and offers a copy to `dest`, waiting at most kForwardBudget / n per
  // record. A record not taken in time (or refused by a closed queue) is logged as
  // "unable to send fault event <uuid> to <destName>" and dropped. True when all were taken.
  bool ForwardFaults(const std::vector<EventPtr>& records, runtime::Channel<api::Event>& dest,
                     std::string_view destName, const FillFunc& fill);

  // Inspection, for tools and tests.
  Detector* DetectorFor(const std::string& name) const;
  std::vector<std::string> DetectorNames() const;
  bool InFault(const std::string& name) const { return ongoingFaults_.count(name) != 0; }
  std::size_t PendingUnrecorded() const { return unrecordedFaults_.size(); }
  std::size_t PendingEnded() const { return endedFaults_.size(); }

 private:
  runtime::Clock& clock_;
  UuidSource uuid_;
  // Keyed by the full registry name; ordered so the detectors run in a repeatable order.
  std::map<std::string, std::unique_ptr<Detector>> detectors_;
  std::map<std::string, EventPtr> ongoingFaults_;
  std::vector<EventPtr> unrecordedFaults_;
  std::vector<EventPtr> endedFaults_;
};

}  // namespace hux::afd
