#include "signals/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "log/log.h"
#include "runtime/channel.h"
#include "runtime/exit_watchdog.h"
#include "runtime/failure.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace hux::signals {

namespace {

// How long after the shutdown deadline the final line may take before the process ends
// without it: writing a line takes microseconds when its output takes it at all.
constexpr std::chrono::milliseconds kFinalLineGrace{50};

sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Guards the one-time start of the receiver and the registration of the handler's queue.
std::mutex registrationMu;
bool receiving = false;
std::shared_ptr<runtime::Channel<int>> handlerQueue;  // absent until a handler is registered

// No handler yet: end the process the way the signal's default action does, so the parent
// sees the signal as the cause.
[[noreturn]] void dieAsDefault(int sig) {
  ActOnSignal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal did not end the process
}

void receive() {
  sigset_t set = standardSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
      continue;
    }
    std::shared_ptr<runtime::Channel<int>> queue;
    {
      std::lock_guard<std::mutex> lock(registrationMu);
      queue = handlerQueue;
    }
    if (!queue) {
      dieAsDefault(sig);
    }
    (void)queue->TrySend(sig);  // a full queue drops the repeat
  }
}

}  // namespace

void ActOnSignal(int sig, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void TakeStandardSignals() {
  std::lock_guard<std::mutex> lock(registrationMu);
  if (receiving) {
    return;
  }
  sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  runtime::Go("sigwait", receive);
  receiving = true;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  TakeStandardSignals();
  auto queue = std::make_shared<runtime::Channel<int>>(1);
  {
    std::lock_guard<std::mutex> lock(registrationMu);
    if (handlerQueue) {
      throw runtime::Panic("HandleStandardSignals called twice");
    }
    handlerQueue = queue;
  }
  for (;;) {
    auto sig = queue->Recv();
    if (sig) {
      handler(*sig);
    }
  }
}

bool HandlerRegistered() {
  std::lock_guard<std::mutex> lock(registrationMu);
  return handlerQueue != nullptr;
}

void Shutdown(const ShutdownInputs& in, int sig) {
  runtime::Clock& clock = in.clock ? *in.clock : runtime::SystemClock();
  const runtime::MonoTime deadline = clock.Monotonic() + in.deadline;
  if (!in.exit) {
    // Everything on the way out may block in a log line (a full pipe, a stuck file system)
    // and the final line itself comes after the deadline: the kernel timer ends the process
    // when none of it returns, a moment after the deadline so a final line that can be
    // written is.
    runtime::StartExitWatchdog(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(in.deadline) + kFinalLineGrace);
  }

  // Shared with the two tasks, which may outlive this call when they hang.
  struct Shared {
    runtime::Latch eventSent;
    runtime::Latch cleanupDone;
    Stage stage;
    bool failed = false;
    bool clean = false;
  };
  auto shared = std::make_shared<Shared>();

  std::string text = in.agentName + " " + in.version +
                     " stopped: signal received (" + SignalName(sig) + ")";
  auto send = in.sendShutdownEvent;
  runtime::Go("shutdownEvent", [shared, send, text] {
    try {
      if (send) {
        send(text);
      }
    } catch (...) {
      // Its own errors are its business; only its return matters here.
    }
    shared->eventSent.Close();
  });

  bool awaitCleanup = static_cast<bool>(in.cleanup);
  if (awaitCleanup) {
    auto cleanup = in.cleanup;
    runtime::Go("cleanup", [shared, cleanup] {
      try {
        shared->clean = cleanup(shared->stage);
      } catch (...) {
        auto e = std::current_exception();
        shared->failed = true;
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", runtime::FailureText(e),
                    runtime::FailureStack(e));
      }
      shared->cleanupDone.Close();
    });
  }

  std::string eventMarker = "[event:timeout]";
  std::string extraMarker;
  bool awaitEvent = true;
  while (awaitEvent || awaitCleanup) {
    runtime::Select sel;
    bool timedOut = false;
    if (awaitEvent) {
      sel.Closed(shared->eventSent, [&] {
        awaitEvent = false;
        eventMarker = "[event:sent]";
      });
    }
    if (awaitCleanup) {
      sel.Closed(shared->cleanupDone, [&] {
        awaitCleanup = false;
        extraMarker = shared->failed ? "[extra:panic]"
                      : shared->clean ? "[extra:clean]"
                                      : "[extra:dirty]";
      });
    }
    sel.Deadline(clock, deadline, [&] { timedOut = true; });
    sel.Wait();
    if (timedOut) {
      if (awaitCleanup) {
        extraMarker = "[extra:timeout:" + shared->stage.Get() + "]";
      }
      break;
    }
  }

  log::Println(in.agentName, "version", in.version, "exiting on", SignalName(sig), eventMarker,
               extraMarker);
  if (in.exit) {
    in.exit(0);
  } else {
    std::fflush(nullptr);
    _exit(0);
  }
}

void HandleAgentSignals(const ShutdownInputs& inputs) {
  HandleStandardSignals([&inputs](int sig) { Shutdown(inputs, sig); });
}

}  // namespace hux::signals
