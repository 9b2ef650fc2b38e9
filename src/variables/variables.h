#pragma once

// The host's sysctl tree and host properties, reported to the service once after start-up
// as flat host variables, retried until sent.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "sys/sysctl_source.h"

namespace hux::variables {

// Name -> value. Ordered, so logs and bodies list variables the same way every time.
using VariableSet = std::map<std::string, std::string>;

// Walk limits: OIDs visited, components of an OID (the query buffer holds two meta
// components and the OID), name and value sizes kept.
inline constexpr int kMaxOids = 10000;
inline constexpr std::size_t kMaxOidDepth = 20;
inline constexpr std::size_t kMaxNameLen = 64;
inline constexpr std::size_t kMaxValueLen = 200;

// The name and rendered value of one OID; both empty when it is not reported (unreadable,
// skip-flagged, a node or opaque record, an unsupported integer width, a string with
// characters other than printable ASCII and newline).
std::pair<std::string, std::string> MibToNameAndValue(sys::SysctlSource& src,
                                                      const std::vector<int>& oid);

// Every reportable scalar variable of the tree, names scrubbed. An endless tree (more than
// kMaxOids) gives an empty set and a warning.
VariableSet GetVariables(sys::SysctlSource& src);

// What the sender needs of the API: ReportVariables, giving the HTTP status and text of
// the answer, or an error when none came.
struct ReportOutcome {
  int status = 0;
  std::string statusText;
};
using ReportFn = std::function<runtime::Result<ReportOutcome>(std::uint64_t host,
                                                               const VariableSet& vars)>;
using StateFactory = std::function<checkin::StatePtr(const std::string& name)>;

// Sends the variable sets arriving on `in` through `report`, batching them, with the first
// attempt 5 ticks after a set arrives and retries every 300-899 ticks. Ends when the input
// is closed and nothing is pending, or when the ticker stops.
void SendVarsToAPI(runtime::Channel<VariableSet>& in, const ReportFn& report, std::uint64_t host,
                   polytick::Ticker& ticker, bool onlyChanged, const StateFactory& newState,
                   std::minstd_rand& rng);

// The report task: GetVariables, the host properties merged in (a property replaces a
// variable of the same name), then one SendVarsToAPI run.
void SendVarsTask(sys::SysctlSource& src, const ReportFn& report,
                  const std::map<std::string, std::string>& hostProperties, std::uint64_t host,
                  polytick::Ticker& ticker, const StateFactory& newState);

// Forgets the last values sent (tests).
void ResetLastSentForTest();

}  // namespace hux::variables
