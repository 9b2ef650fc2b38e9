#pragma once

// Per-task health words, the periodic check-in that reports them to the service, and the
// agent's startup and shutdown events.
//
//   checkin::Checkin checkins(clock);
//   checkins.Setup("hux-os-metrics", version, buildDescription, client);
//   checkins.Send(hostId);                       // once at start-up
//   auto state = checkins.StartWithTimeout("stats.GetCpusStatus", std::chrono::seconds(360));
//   state->Ok();  ...  state->Exit();            // or checkin::ExitGuard guard(*state);
//   checkins.SendLoop(token, hostId, subscriber->C());  // as its own task

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/clock.h"
#include "telemetry/ts.h"

namespace hux::checkin {

// State words.
inline constexpr const char* kStarted = "Started";
inline constexpr const char* kOK = "OK";
inline constexpr const char* kWarn = "Warn";
inline constexpr const char* kError = "Error";
inline constexpr const char* kUnfinished = "Unfinished";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kExited = "Exited";
inline constexpr const char* kExitedOK = "ExitedOK";
inline constexpr const char* kExitedWarn = "ExitedWarn";

// How often a task that stays silent is warned about, at most.
inline constexpr runtime::Duration kTimeoutWarnEvery = std::chrono::seconds(60);

class checkinState;

// The check-in package state: the status template, the task table and the client. One per
// process in the agent; tests make their own. Thread-safe. Lock order: a task state's own
// lock, then this object's lock, never the reverse.
class Checkin {
 public:
  explicit Checkin(runtime::Clock& clock);
  // Wakes and waits for the watchdogs of states that never exited.
  ~Checkin();
  Checkin(const Checkin&) = delete;
  Checkin& operator=(const Checkin&) = delete;

  // Fills the template (pid, version, start time, the last space-separated word of the
  // build description as "sha") and remembers the client and the agent name.
  void Setup(const std::string& agentName, const std::string& version,
             const std::string& buildDescription, api::Client& client);

  // A task's check-in handle, stored as "Started". With a limit above 0 a watchdog marks
  // the task "Timeout" when it stays silent longer than the limit.
  StatePtr StartWithTimeout(const std::string& name, runtime::Duration limit);

  // Stores a task's word and detail text and returns the word actually stored ("Exited"
  // becomes "ExitedOK", "ExitedWarn" or "Exited" by the task's current word).
  std::string Update(const std::string& name, const std::string& word, const std::string& text);
  // The stored word of a task, "" when unknown.
  std::string GetState(const std::string& name);
  // A copy of the task table, for tests and diagnostics.
  std::vector<api::AgentTaskStatus> Tasks();
  // The check-in body as it would be sent now.
  api::AgentStatus Status();

  // One check-in with every task's entry; the outcome is logged, nothing is retried.
  void Send(std::uint64_t hostId);
  // One check-in on the first tick, then one per minute at a second that is fixed per
  // minute and agent (spreading many agents' check-ins over the minute). Returns when the
  // tick queue is closed.
  void SendLoop(const std::string& token, std::uint64_t hostId, polytick::TickChannel& ticks);

  // One step of SendLoop, for callers that drive it tick by tick: the per-agent seed and
  // the second of the next check-in (0: none yet).
  struct LoopState {
    std::uint32_t seed = 0;
    ts::Ts next = 0;
  };
  static LoopState NewLoopState(const std::string& token, std::uint64_t hostId);
  // Checks in when the tick has reached the next check-in second; returns whether it did.
  bool OnLoopTick(LoopState& loop, std::uint64_t hostId, polytick::Tick tick);

  runtime::Clock& Clock() { return clock_; }

 private:
  friend class checkinState;
  void watchdogStarted();
  void watchdogEnded();

  runtime::Clock& clock_;
  std::mutex mu_;
  api::AgentStatus template_;
  std::map<std::string, api::AgentTaskStatus> tasks_;
  api::Client* client_ = nullptr;
  std::string agentName_;

  // Watchdogs still running, and the states they watch (woken on destruction).
  std::mutex dogMu_;
  std::condition_variable dogCv_;
  int dogs_ = 0;
  bool closing_ = false;
  std::vector<std::weak_ptr<checkinState>> watched_;
};

// Calls Exit on the state when the scope ends, also when it ends by a failure (the table
// then shows "Error" followed by "Exited" and the failure goes on unwinding).
class ExitGuard {
 public:
  explicit ExitGuard(State& s) : s_(s) {}
  ~ExitGuard() { s_.Exit(); }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  State& s_;
};

// The "Agent Startup" event: "%s starting version %s". Logs the outcome.
void SendStartupEvent(api::EventSender& events, runtime::Clock& clock, std::uint64_t hostId,
                      const std::string& agentName, const std::string& version);
// The "Agent Shutdown" event with the given message. Logs the outcome.
void SendShutdownEvent(api::EventSender& events, runtime::Clock& clock, std::uint64_t hostId,
                       const std::string& message);
// The lifecycle event record (level "info", a new random uuid, start = now).
api::Event LifecycleEvent(runtime::Clock& clock, std::uint64_t hostId, const std::string& type,
                          const std::string& message);

// The last space-separated word of a build description ("" without a space after the
// first character).
std::string ShaFromBuild(const std::string& description);

}  // namespace hux::checkin
