#pragma once

// The aggregator sender: takes every sample off the aggregator queue, adds the count metric
// "agents.<agent>.metrics_sent.count" and sends the sample's observations to the local
// aggregator agent, in the plain encoding (SendToAggregator) or the binary one, paced
// across each second (SendGobsToAggregator). Write errors are counted, never fatal; the
// counters are logged every 600 s and when the queue is closed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "aggregator/client.h"
#include "checkin/state.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::aggregator {

using SampleQueue = runtime::Channel<telemetry::Sample>;
// Receives the integer 1 when a sender ends. Give it room for one value.
using DoneQueue = runtime::Channel<int>;

// Where the senders write their lines: `info` is the agent's INFO-level line logger
// (Printf), `fatal` its fatal line (Fatalln), which ends the process. Either may be empty
// (nothing is logged). The texts come without a trailing newline.
struct Logger {
  std::function<void(const std::string& line)> info;
  std::function<void(const std::string& line)> fatal;
};

// Obtains a check-in state by name with no time limit (checkin::StartWithTimeout).
using StateFactory = std::function<checkin::StatePtr(const std::string& name)>;

// The name of the sender's check-in state.
inline constexpr const char* kSenderStateName = "aggregator.SendToAggregator";

// "agents.%s.metrics_sent.count" with the agent name scrubbed as a name component.
std::string CountMetricName(const std::string& agentName);

// Chooses the first working address of `uris` and runs the binary or plain sender on it
// until `queue` is closed and drained. An address works when a client can be created for
// it and a zero-byte probe written and the client closed. A failing address is retried
// every 300 ms until 4 s have passed since the start (shared by all addresses; after that
// each gets one attempt), except that the "socket type not supported by OS" error gives an
// address up at once. Logs "Using aggregator URI %s" / "Ignoring aggregator URI %s: %v".
// With no working address, logs the fatal line "No valid aggregator URIs" (and raises
// runtime::Panic with that text should the fatal logger return). The check-in state
// kSenderStateName from `startState` (if given) gets Exit on every way out.
// `newClient` replaces NewClient (tests); empty means NewClient.
void SendToAggregator(runtime::Clock& clock, const std::vector<std::string>& uris, bool binary,
                      const std::string& agentName, SampleQueue& queue, DoneQueue* done,
                      const Logger& logger, const StateFactory& startState,
                      const ClientFactory& newClient = {});

// The plain sender: one datagram per 508 bytes or more of lines, never mixing samples.
// Creates its client with NewClient("auto", address); if that fails, logs the fatal line
// "unable to create client for <address> : <error>" and raises
// runtime::Panic("unable to create client"). `done` and `logger` may be null.
void SendToAggregator(runtime::Clock& clock, SampleQueue& queue, DoneQueue* done,
                      const std::string& address, const std::string& agentName,
                      const Logger* logger, const ClientFactory& newClient = {});

// The binary sender: datagrams of at most 508 bytes, the samples of the current second
// spread over 29..725 ms into the second on a 29 ms pacing timer. Same creation failure,
// `done` and `logger` rules as the plain sender.
void SendGobsToAggregator(runtime::Clock& clock, SampleQueue& queue, DoneQueue* done,
                          const std::string& address, const std::string& agentName,
                          const Logger* logger, const ClientFactory& newClient = {});

}  // namespace hux::aggregator
