#include "options.h"

#include "config/config.h"

#ifndef HUX_BRIDGE_VERSION
#define HUX_BRIDGE_VERSION "0"
#endif

namespace hux::bridge {

runtime::Result<ParsedOptions> ParseOptions(const std::vector<std::string>& args,
                                            std::function<std::vector<std::string>()> environ,
                                            std::ostream& out) {
  ParsedOptions p;
  BridgeOptions& b = p.bridge;
  b.version = HUX_BRIDGE_VERSION;
  config::Config c;
  c.Name = "hux-metrics-bridge";
  c.Version = config::Version(HUX_BRIDGE_VERSION);
  c.Synopsis =
      "Serves the metric datagrams of hux-os-metrics (and any sender of the same encodings) "
      "to Prometheus-compatible stores: /metrics over HTTP, and optionally remote write.";
  c.BuildVersion = std::string("hux-metrics-bridge ") + HUX_BRIDGE_VERSION;
  c.EnvPrefix = "HUX_BRIDGE";
  c.SetCommandLine(args);
  if (environ) {
    c.SetEnviron(std::move(environ));
  }
  c.SetOutput(out);
  c.Init();

  std::int64_t maxSeries = static_cast<std::int64_t>(kDefaultMaxSeries);
  std::int64_t queue = static_cast<std::int64_t>(b.remote.queueCapacity);
  std::int64_t batch = static_cast<std::int64_t>(b.remote.batchSize);
  std::int64_t logLevel = 4;
  c.StringVar(&b.listenUdp, "listen-udp", std::string(kDefaultListenUdp),
              "The UDP address to receive the agents' datagrams on ([v6]:port for IPv6)");
  c.StringVar(&b.listenHttp, "listen-http", std::string(kDefaultListenHttp),
              "The TCP address to serve /metrics on");
  c.DurationVar(&b.store.ttl, "series-ttl", kDefaultSeriesTtl,
                "Drop a series not seen for this long");
  c.IntVar(&maxSeries, "max-series", maxSeries,
           "Most series held at once; new ones beyond it are refused and counted");
  c.StringVar(&b.remote.url, "remote-write-url", "",
              "A Prometheus remote-write endpoint to send every update to (none by default)");
  c.StringVar(&b.remote.bearerTokenFile, "remote-write-bearer-token-file", "",
              "A file holding the bearer token for remote write");
  c.StringVar(&b.remote.username, "remote-write-username", "",
              "The user name of basic authentication for remote write");
  c.StringVar(&b.remote.passwordFile, "remote-write-password-file", "",
              "A file holding the password of basic authentication for remote write");
  c.StringVar(&b.remote.caFile, "remote-write-ca-file", "",
              "PEM certificates to verify the remote-write store with, instead of the system's");
  c.BoolVar(&b.remote.skipVerify, "remote-write-skip-verify", false,
            "Accept any certificate from the remote-write store (unsafe)");
  c.IntVar(&queue, "remote-write-queue", queue,
           "Most points waiting for remote write; more are dropped and counted");
  c.IntVar(&batch, "remote-write-batch", batch, "Most points in one remote-write request");
  c.DurationVar(&b.remote.flushInterval, "remote-write-interval", b.remote.flushInterval,
                "Longest wait before a partial batch is sent");
  c.IntVar(&logLevel, "log-level", 4, "Log level, 0 (none) to 7 (debug with source lines)");

  auto parsed = c.Parse();
  if (!parsed) {
    return parsed.Err();
  }
  if (*parsed == config::ParseEnd::kAnswered) {
    p.answered = true;
    return p;
  }
  if (!c.Args().empty()) {
    return runtime::Error("unexpected argument: " + c.Args().front());
  }
  if (maxSeries <= 0) {
    return runtime::Error("max-series must be positive");
  }
  if (queue <= 0 || batch <= 0) {
    return runtime::Error("remote-write-queue and remote-write-batch must be positive");
  }
  if (b.store.ttl <= runtime::Duration(0)) {
    return runtime::Error("series-ttl must be positive");
  }
  b.store.maxSeries = static_cast<std::size_t>(maxSeries);
  b.remote.queueCapacity = static_cast<std::size_t>(queue);
  b.remote.batchSize = static_cast<std::size_t>(batch);
  b.remote.userAgent = std::string("hux-metrics-bridge/") + HUX_BRIDGE_VERSION;
  p.logLevel = static_cast<int>(logLevel);
  return p;
}

}  // namespace hux::bridge
