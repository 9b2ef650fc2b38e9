#pragma once

// Termination signals: SIGHUP, SIGINT and SIGTERM end the agent in order, and nothing else
// does. Signals are taken synchronously (sigwait) by one task, so handlers run as ordinary
// code, not in signal context.

#include <csignal>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/clock.h"

namespace hux::signals {

// Blocks the standard signals in the calling thread and starts the one task that receives
// them. Call first thing in main, before any task exists, so every task inherits the mask.
// Until HandleStandardSignals has registered its handler, a signal ends the process at once
// as its default action would: start-up has nothing to shut down in order yet, and a
// blocked signal would otherwise wait behind whatever start-up is stuck in. Idempotent.
void TakeStandardSignals();

// Hands every standard signal to `handler`, one after the other, in the calling task; never
// returns. A second call in the process raises runtime::Panic("HandleStandardSignals called
// twice"). A signal arriving while the handler runs waits in a one-slot queue; further ones
// are dropped.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);
// Whether HandleStandardSignals has registered its handler.
bool HandlerRegistered();

// Sets the action of `sig` to `action` (SIG_DFL, or a handler that is safe in signal
// context) and unblocks `sig` in the calling thread, so it is delivered there at the latest.
void ActOnSignal(int sig, void (*action)(int));

// "hangup", "interrupt", "terminated".
std::string SignalName(int sig);

// The clean-up step's progress, named so a shutdown that times out can say where it hung.
// Thread-safe.
// A stage is a text, or something rendered only when needed (the ticker names the
// subscribers it still waits for).
class Stage {
 public:
  void Set(std::string s) {
    Set([s = std::move(s)] { return s; });
  }
  void Set(std::function<std::string()> render) {
    std::lock_guard<std::mutex> lock(mu_);
    render_ = std::move(render);
  }
  // The current stage as text; "panic" when rendering it fails.
  std::string Get() {
    std::function<std::string()> render;
    {
      std::lock_guard<std::mutex> lock(mu_);
      render = render_;
    }
    if (!render) {
      return "";
    }
    try {
      return render();
    } catch (...) {
      return "panic";
    }
  }

 private:
  std::mutex mu_;
  std::function<std::string()> render_;
};

struct ShutdownInputs {
  std::string agentName;
  std::string version;
  // Sends the shutdown event with the given text; may block (it is not waited for beyond
  // the deadline).
  std::function<void(const std::string& text)> sendShutdownEvent;
  // The clean-up step; may be empty. Returns whether everything drained.
  std::function<bool(Stage&)> cleanup;
  runtime::Clock* clock = nullptr;
  // How long the whole shutdown may take.
  runtime::Duration deadline = std::chrono::milliseconds(5500);
  // Ends the process; replaced in tests.
  std::function<void(int status)> exit;
};

// Runs one shutdown for `sig`: starts the event and clean-up tasks, waits for both up to
// the deadline, logs the final line with its markers, and calls inputs.exit(0).
void Shutdown(const ShutdownInputs& inputs, int sig);

// The agent's handler: HandleStandardSignals with Shutdown. Never returns.
[[noreturn]] void HandleAgentSignals(const ShutdownInputs& inputs);

}  // namespace hux::signals
