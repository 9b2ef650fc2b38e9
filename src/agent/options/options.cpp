#include "agent/options/options.h"

#include <climits>
#include <iostream>
#include <memory>
#include <optional>

#include "agent/options/identity.h"
#include "runtime/task.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::agent::options {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

AgentOptions& values() {
  static AgentOptions v;
  return v;
}

std::unique_ptr<config::Config>& registry() {
  static std::unique_ptr<config::Config> r = std::make_unique<config::Config>();
  return r;
}

// Options left out of --help (shown by --help-secret), after the registry's own "h" and
// "build-version".
const char* const kHiddenOptions[] = {
    "robust-rate",
    "robust-timeout",
    "license",
    "help-secret",
    "fetch-config",
    "profiling",
    "duplicate-event-delay",
    "pid-dir",
    "count-file-descriptors",
    "override-os-certs",
    "skip-certs",
    "disable-disk-fault-detection",
    "sample-batch-size",
    "enable-ctxt-ranking",
    "dry-run",
    "enable-core-dumps",
};

// The option table, in registration order. Defaults are the ones of AgentOptions.
void registerOptions(config::Config& c, AgentOptions& o) {
  c.Float64Var(&o.robustRate, "robust-rate", 1, "Maximum permitted panics per second");
  c.DurationVar(&o.robustTimeout, "robust-timeout", seconds(5),
                "Maximum permitted time for exceeding --robust-rate");
  c.DurationVar(&o.faultDuration, "fault-duration", seconds(15),
                "How long to gather extra data when there is a fault");
  c.DurationVar(&o.faultInterlude, "fault-interlude", minutes(2),
                "How long after a fault before triggering another");
  c.Uint64Var(&o.hostId, "host-id", 0, "Perform work related to this host ID");
  c.Var(o.aggrUri, "aggr-uri", "The URI of the Pellmoss hux-aggregator agent");
  c.BoolVar(&o.aggrBinProto, "aggr-bin-proto", true,
            "Use the binary protocol when sending to hux-aggregator");
  c.StringVar(&o.proxyUri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  c.StringVar(&o.apiUri, "api-uri", std::string(kDefaultApiUri), "The URI of the Pellmoss API");
  c.BoolVar(&o.overrideOsCerts, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  c.BoolVar(&o.skipCerts, "skip-certs", false,
            "Make TLS accept any certificate presented by the server and any host name in that "
            "certificate");
  c.StringVar(&o.apiToken, "api-token", "", "The token to use for API communications");
  c.BoolVar(&o.license, "license", false, "Print the usage terms of this program");
  c.StringVar(&o.logDir, "log-dir", "/var/log/pellmoss/",
              "Directory where this program will write its log (for --log-type=file)");
  c.StringVar(&o.logType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  c.IntVar(
      &o.logLevel, "log-level", 4,
      text::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::LogLevel::kDisabled),
                    log::LevelName(log::LogLevel::kFatal), log::LevelName(log::LogLevel::kDebug)));
  c.Int64Var(&o.logMaxSize, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  c.IntVar(&o.logMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  c.StringVar(&o.profiling, "profiling", "", "pprof profiling: <type>/<interval>, e.g. cpu/30s");
  c.BoolVar(&o.fetchConfig, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  c.StringVar(&o.lockDir, "lock-dir", "/var/lock/pellmoss",
              "Directory where this program will write its lock file");
  c.StringVar(&o.pidDir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  c.StringVar(&o.runDir, "run-dir", "/var/run/pellmoss",
              "Base run directory for Pellmoss's agents");
  c.DurationVar(&o.duplicateEventDelay, "duplicate-event-delay", hours(1),
                "Time delay between reports of duplicate events");
  c.Float64Var(&o.diskFullThresholdWarn, "disk-full-threshold-warn", 10,
               "Percent-space-remaining threshold for reporting disk-full warning events");
  c.Float64Var(&o.diskFullThresholdCrit, "disk-full-threshold-crit", 5,
               "Percent-space-remaining threshold for reporting disk-full critical events");
  c.IntVar(&o.sampleBatchSize, "sample-batch-size", 0, "DEPRECATED");
  c.IntVar(&o.maxProcesses, "max-processes", 100,
           "The maximum allowed number of processes that the agent should track at any one time.");
  c.Var(o.countFileDescriptors, "count-file-descriptors",
        "Count the number of file descriptors each program is using");
  c.BoolVar(&o.disableDiskFaultDetection, "disable-disk-fault-detection", false,
            "Disable disk fault detection");
  c.BoolVar(&o.enableCloudwatch, "enable-cloudwatch", true,
            "Enable AWS CloudWatch metrics for EC2 hosts");
  c.BoolVar(&o.enableCtxtRanking, "enable-ctxt-ranking", false,
            "Enable sending metrics about top-N processes by context switches. Slow.");
  c.BoolVar(&o.enableOomEvents, "enable-oom-events", true, "Enable OOM Killer detector and events");
  c.BoolVar(&o.disableSystemMetrics, "disable-system-metrics", false,
            "Only report Pellmoss agents metrics, used mainly for off-host installations");
  c.BoolVar(&o.enableCloudTags, "enable-cloud-tags", false,
            "Enable fetching tags from AWS automatically");
  c.DurationVar(&o.cloudTagsInterval, "cloud-tags-interval", minutes(30),
                "Synchronization time interval before triggering another tag fetching");
  c.StringVar(&o.tagsSyncMode, "tags-sync-mode", "merge",
              "Tags synchronization mode: 'merge' to apply tags additively or 'mirror' to force "
              "the exact provided set.");
  c.BoolVar(&o.dryRun, "dry-run", false, "If enabled, writes to the API are muted");
  c.BoolVar(&o.helpSecret, "help-secret", false, "Print all configuration options");
  c.BoolVar(&o.enableCoreDumps, "enable-core-dumps", false,
            "Allow core dumps, which hold the API token and other secrets");

  // The token is a secret: never shown by --help or in the configuration report. A proxy
  // URI may carry a password: shown with the password replaced.
  c.MarkSensitive("api-token");
  c.SetDisplayFilter("proxy-uri", text::MaskUriUserinfo);
}

InitOutcome exitWith(int status, std::string message = {}) {
  return InitOutcome{true, status, std::move(message)};
}

// Saturates instead of overflowing: a size in MB too large for bytes means "no limit" in
// practice, and the log file treats any huge size the same way.
std::int64_t megabytesToBytes(std::int64_t mb) {
  constexpr std::int64_t kMb = 1000000;
  if (mb > INT64_MAX / kMb) {
    return INT64_MAX;
  }
  if (mb < INT64_MIN / kMb) {
    return INT64_MIN;
  }
  return mb * kMb;
}

// A URI parser's error usually quotes the URI; the fatal line must not carry its password.
std::string redactProxy(std::string message, const std::string& proxyUri) {
  const std::string shown = text::MaskUriUserinfo(proxyUri);
  if (proxyUri.empty() || shown == proxyUri) {
    return message;
  }
  return text::ReplaceAll(message, proxyUri, shown);
}

bool validTagsSyncMode(const AgentOptions& o) {
  return o.tagsSyncMode == "merge" || o.tagsSyncMode == "mirror";
}

// Checked once the log output is set up, so that its fatal line lands where the operator
// reads the agent's log, and before anything is sent to the service: found later, it would
// end the agent after its startup event, a start followed by silence.
std::optional<InitOutcome> checkTagsSyncMode(const AgentOptions& o) {
  if (validTagsSyncMode(o)) {
    return std::nullopt;
  }
  return exitWith(1, text::Sprintf("Illegal value for --tags-sync-mode: %q", o.tagsSyncMode));
}

int clampToInt(std::int64_t v) {
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

}  // namespace

const AgentOptions& Values() { return values(); }
AgentOptions& MutableValues() { return values(); }
config::Config& Registry() { return *registry(); }

std::string LogFilePath(const AgentOptions& o) {
  const std::string file = std::string(kAgentName) + ".log";
  return text::JoinPath({o.logDir, file});
}

InitOutcome configInit(const std::vector<std::string>& args, const InitHooks& hooks,
                       const InitIo& io) {
  registry() = std::make_unique<config::Config>();
  values() = AgentOptions{};
  config::Config& c = *registry();
  AgentOptions& o = values();
  std::ostream& out = io.out != nullptr ? *io.out : std::cout;
  auto setCoreDumps = [&hooks](bool allowed) {
    return hooks.setCoreDumps ? hooks.setCoreDumps(allowed) : runtime::SetCoreDumps(allowed);
  };

  // 0. No core files before any source is read: from then on the process holds the token.
  (void)setCoreDumps(false);

  // 1. The suite's agents, for the process tracker.
  o.siblingAgentNames = SiblingAgentNames();

  // 2. The count-file-descriptors choice.
  auto choice = config::StringChoose::New({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto");
  if (!choice) {
    return exitWith(1, choice.Err().Message());
  }
  o.countFileDescriptors = std::move(*choice);

  // 3. The registry, with the agent's identity.
  c.Name = std::string(kAgentName);
  c.Version = config::Version(std::string(kVersion));
  c.Synopsis = std::string(kSynopsis);
  c.BuildVersion = std::string(BuildDescription());
  c.EnvPrefix = std::string(kEnvPrefix);
  c.ConfigFile = io.configFiles ? *io.configFiles : std::string(kDefaultConfigFiles);
  c.SetCommandLine(args);
  if (io.environ) {
    c.SetEnviron(io.environ);
  }
  c.SetOutput(out);
  if (hooks.parameterStore) {
    c.SetParameterStoreFactory(hooks.parameterStore);
  }
  c.Init();

  // 4. The hidden options.
  for (const char* name : kHiddenOptions) {
    c.Hidden().emplace_back(name);
  }

  // 5. The options.
  registerOptions(c, o);

  // 6. Every source; version, build-version, help, h and help-json answer inside.
  auto parsed = c.Parse();
  if (!parsed) {
    return exitWith(1, parsed.Err().Message());
  }
  if (*parsed == config::ParseEnd::kAnswered) {
    return exitWith(0);
  }
  if (o.enableCoreDumps) {
    (void)setCoreDumps(true);
  }

  // 7, 8. Answered before the required options are checked.
  if (o.helpSecret) {
    c.Usage(true);
    return exitWith(0);
  }
  if (o.license) {
    out << LicenseNotice() << "\n";
    out.flush();
    return exitWith(0);
  }

  // 9, 10. The token is checked first.
  if (o.apiToken.empty()) {
    return exitWith(3, "api-token flag required.");
  }
  if (o.hostId == 0) {
    return exitWith(1, "host-id flag required.");
  }
  // A bad value now came from a source the service's values never override, so the agent
  // will stop at the check below whatever the download brings: it is not made.
  const bool tagsSyncModeBad = !validTagsSyncMode(o);

  // 11. From here on the tasks are interleaved on one processor, never parallel.
  if (hooks.pinToOneProcessor) {
    (void)hooks.pinToOneProcessor();
  } else {
    (void)runtime::PinToOneProcessor();
  }

  // 12. The API client.
  if (hooks.createApiClient) {
    hooks.createApiClient(o);
  }

  // 13. The process-wide transport.
  if (hooks.netSetup) {
    if (runtime::Status st = hooks.netSetup(o.proxyUri, o.overrideOsCerts, o.skipCerts); !st) {
      return exitWith(4, "bad proxy: " + redactProxy(st.Err().Message(), o.proxyUri));
    }
  }

  // 14. Options kept by the service fill what no other source set.
  if (o.fetchConfig && hooks.fetchConfigFromApi && !tagsSyncModeBad) {
    auto fetched = hooks.fetchConfigFromApi(o.hostId, kAgentName);
    if (!fetched) {
      return exitWith(7, "failed to get config from the API: " + fetched.Err().Message());
    }
    c.SetMultipleWithSource(config::kSourceApi, *fetched);
  }

  // 15. The log output, by exact comparison.
  if (o.logType == "file") {
    log::LogfileOptions lo;
    lo.MaxSize = megabytesToBytes(o.logMaxSize);
    lo.MaxBackups = clampToInt(o.logMaxBackups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    const std::string path = LogFilePath(o);
    runtime::Status st = hooks.useLogfile ? hooks.useLogfile(path, lo) : log::UseLogfile(path, lo);
    if (!st) {
      return exitWith(1, st.Err().Message());
    }
  } else if (o.logType == "syslog") {
    const std::string tag(kAgentName);
    runtime::Status st = hooks.useSyslog ? hooks.useSyslog(tag) : log::UseSyslog(tag);
    if (!st) {
      return exitWith(1, st.Err().Message());
    }
  } else if (o.logType != "stderr") {
    return exitWith(1, "illegal value for --log-type: " + o.logType);
  }

  // 16.
  if (hooks.setLevel) {
    hooks.setLevel(clampToInt(o.logLevel));
  } else {
    log::SetLevel(clampToInt(o.logLevel));
  }

  // The tags-sync-mode, from every source (the service's included), into the chosen log.
  if (auto bad = checkTagsSyncMode(o)) {
    return *bad;
  }

  // 17.
  if (hooks.setApiClientLogger) {
    hooks.setApiClientLogger();
  }

  // 18. The process tracker reads the number of the choice.
  o.countFileDescriptorsMode = o.countFileDescriptors.Int();
  return InitOutcome{};
}

}  // namespace hux::agent::options
