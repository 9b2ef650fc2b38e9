// The agent's side of the sender: choose a working aggregator address, then hand over to
// the plain or binary sender.

#include <algorithm>
#include <chrono>
#include <optional>

#include "aggregator/sender.h"
#include "runtime/failure.h"

namespace hux::aggregator {

namespace {

using namespace std::chrono_literals;

// Once kAddressBudget is spent, every further address gets a single attempt.
constexpr runtime::Duration kRetryEvery = 300ms;

// Calls Exit on the state however the sender ends (return, fatal line, failure).
class ExitOnLeave {
 public:
  explicit ExitOnLeave(checkin::StatePtr s) : state_(std::move(s)) {}
  ~ExitOnLeave() {
    if (state_) {
      state_->Exit();
    }
  }
  ExitOnLeave(const ExitOnLeave&) = delete;
  ExitOnLeave& operator=(const ExitOnLeave&) = delete;

 private:
  checkin::StatePtr state_;
};

// A probe: create a client, write zero bytes through it, close it. Its name lookup ends with
// the budget, or for a single attempt after the budget, within one retry period.
std::optional<runtime::Error> probe(const ClientFactory& newClient, const std::string& address,
                                    runtime::Clock& clock, runtime::MonoTime budgetEnd) {
  const runtime::MonoTime lookupDeadline = std::max(budgetEnd, clock.Monotonic() + kRetryEvery);
  auto c = newClient ? newClient("auto", address)
                     : NewClient("auto", address, clock, lookupDeadline);
  if (!c) {
    return c.Err();
  }
  auto w = (*c)->Write({});
  auto closed = (*c)->Close();
  if (!w) {
    return w.Err();
  }
  if (!closed) {
    return closed.Err();
  }
  return std::nullopt;
}

}  // namespace

void SendToAggregator(runtime::Clock& clock, const std::vector<std::string>& uris, bool binary,
                      const std::string& agentName, SampleQueue& queue, DoneQueue* done,
                      const Logger& logger, const StateFactory& startState,
                      const ClientFactory& newClient) {
  ExitOnLeave exit(startState ? startState(kSenderStateName) : nullptr);
  auto info = [&](const std::string& line) {
    if (logger.info) {
      logger.info(line);
    }
  };
  const runtime::MonoTime start = clock.Monotonic();
  for (const auto& address : uris) {
    for (;;) {
      std::optional<runtime::Error> err = probe(newClient, address, clock, start + kAddressBudget);
      if (!err) {
        info("Using aggregator URI " + address);
        if (binary) {
          SendGobsToAggregator(clock, queue, done, address, agentName, &logger, newClient);
        } else {
          SendToAggregator(clock, queue, done, address, agentName, &logger, newClient);
        }
        return;
      }
      if (IsSocketTypeNotSupported(*err) || clock.Monotonic() - start > kAddressBudget) {
        info("Ignoring aggregator URI " + address + ": " + err->Message());
        break;
      }
      clock.SleepFor(kRetryEvery);
    }
  }
  if (logger.fatal) {
    logger.fatal("No valid aggregator URIs");
  }
  throw runtime::Panic("No valid aggregator URIs");
}

}  // namespace hux::aggregator
