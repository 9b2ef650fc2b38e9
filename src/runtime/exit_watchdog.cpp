#include "runtime/exit_watchdog.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace hux::runtime {

namespace {

std::atomic<std::chrono::milliseconds::rep> delayMs{kExitWatchdogDelay.count()};
volatile std::sig_atomic_t armedStatus = 125;

void onAlarm(int) { ::_exit(armedStatus); }

}  // namespace

void SetExitWatchdogDelayForTest(std::chrono::milliseconds delay) { delayMs.store(delay.count()); }

void StartExitWatchdog(int status) {
  StartExitWatchdog(status, std::chrono::milliseconds(delayMs.load()));
}

void StartExitWatchdog(int status, std::chrono::milliseconds delay) {
  armedStatus = status;
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  // Whichever thread takes the alarm runs the handler; unblocked here, this one surely can.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // A zero timer would disarm it: the shortest delay is one microsecond.
  const auto ms = delay.count() > 0 ? delay.count() : 0;
  struct itimerval timer {};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms > 0 ? (ms % 1000) * 1000 : 1);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace hux::runtime
