// hux-metrics-bridge: the agents' metric datagrams for Prometheus-compatible stores.
//
//   hux-metrics-bridge [--listen-udp=127.0.0.1:8034] [--listen-http=127.0.0.1:8035]
//                      [--remote-write-url=URL] [--series-ttl=5m0s] [--max-series=N] ...
//
// Runs until SIGINT, SIGTERM or SIGHUP, then sends what the remote-write queue holds for
// up to 5 s and exits with status 0. Bad options: status 1; a socket it cannot bind: 2.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "bridge.h"
#include "log/log.h"
#include "net/url.h"
#include "options.h"
#include "runtime/clock.h"
#include "text/text.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = hux::bridge::ParseOptions(
      args,
      [] {
        std::vector<std::string> env;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
          env.emplace_back(*e);
        }
        return env;
      },
      std::cout);
  if (!parsed) {
    std::cerr << "hux-metrics-bridge: " << parsed.Err().Message() << "\n";
    return 1;
  }
  if (parsed->answered) {
    return 0;
  }
  hux::log::SetLevel(parsed->logLevel);

  // The signals are taken by one thread that waits for them; every other thread has them
  // blocked, so none is interrupted in the middle of a write.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  hux::bridge::Bridge bridge(parsed->bridge, hux::runtime::SystemClock());
  if (auto st = bridge.Open(); !st) {
    std::cerr << "hux-metrics-bridge: " << st.Err().Message() << "\n";
    return 2;
  }
  hux::log::Printf("hux-metrics-bridge %s: receiving on udp %s, serving http://%s/metrics%s",
                   parsed->bridge.version, bridge.UdpAddress(), bridge.HttpAddress(),
                   parsed->bridge.remote.url.empty()
                       ? std::string()
                       : ", writing to " + hux::text::MaskUriUserinfo(parsed->bridge.remote.url));
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    hux::log::Printf("hux-metrics-bridge: signal %d, stopping", sig);
    bridge.Stop();
  });
  waiter.detach();
  bridge.Run();
  const auto* w = bridge.Writer();
  if (w != nullptr) {
    const auto& s = w->Stats();
    hux::log::Printf(
        "hux-metrics-bridge: stopped; remote write sent %d points, dropped %d (queue full), "
        "%d (refused), %d (at stop)",
        s.sent.load(), s.dropped[0].load(), s.dropped[1].load(), s.dropped[2].load());
  } else {
    hux::log::Printf("hux-metrics-bridge: stopped");
  }
  return 0;
}
