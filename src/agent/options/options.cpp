#include "agent/options/options.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <memory>
#include <optional>

#include "agent/options/identity.h"
#include "ps/sibling_agents.h"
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

// The "int" options of the suite are the platform word, 64 bits here.
using Int = std::int64_t;
using Uint = std::uint64_t;
using Duration = std::chrono::nanoseconds;
using config::StringSlice;

std::vector<OptionRow> buildOptionTable() {
  using O = AgentOptions;
  const std::string logLevelHelp =
      text::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::LogLevel::kDisabled),
                    log::LevelName(log::LogLevel::kFatal), log::LevelName(log::LogLevel::kDebug));
  // name, member and default, help, hidden (its place on the hidden list), shown
  return {
      {"robust-rate", Field<double>{&O::robustRate, 1}, "Maximum permitted panics per second", 1},
      {"robust-timeout", Field<Duration>{&O::robustTimeout, seconds(5)},
       "Maximum permitted time for exceeding --robust-rate", 2},
      {"fault-duration", Field<Duration>{&O::faultDuration, seconds(15)},
       "How long to gather extra data when there is a fault"},
      {"fault-interlude", Field<Duration>{&O::faultInterlude, minutes(2)},
       "How long after a fault before triggering another"},
      {"host-id", Field<Uint>{&O::hostId, 0}, "Perform work related to this host ID"},
      {"aggr-uri",
       Field<StringSlice>{&O::aggrUri, {"{RUNDIR}/hux-aggregator/ipc.gob", "127.0.0.1:8034"}},
       "The URI of the Pellmoss hux-aggregator agent"},
      {"aggr-bin-proto", Field<bool>{&O::aggrBinProto, true},
       "Use the binary protocol when sending to hux-aggregator"},
      // A proxy URI may carry a password: shown with the password replaced.
      {"proxy-uri", Field<std::string>{&O::proxyUri, ""},
       "The URI for a http, https or socks5 proxy", 0, Shown::kUriPassword},
      {"api-uri", Field<std::string>{&O::apiUri, std::string(kDefaultApiUri)},
       "The URI of the Pellmoss API"},
      {"override-os-certs", Field<bool>{&O::overrideOsCerts, false},
       "Use embedded CA certificates instead of the ones supplied by the OS", 10},
      {"skip-certs", Field<bool>{&O::skipCerts, false},
       "Make TLS accept any certificate presented by the server and any host name in that "
       "certificate",
       11},
      // The token is a secret: never shown by --help or in the configuration report.
      {"api-token", Field<std::string>{&O::apiToken, ""}, "The token to use for API communications",
       0, Shown::kSecret},
      {"license", Field<bool>{&O::license, false}, "Print the usage terms of this program", 3},
      {"log-dir", Field<std::string>{&O::logDir, "/var/log/pellmoss/"},
       "Directory where this program will write its log (for --log-type=file)"},
      {"log-type", Field<std::string>{&O::logType, "file"},
       "Output type for logging (file|syslog|stderr)"},
      {"log-level", Field<Int>{&O::logLevel, 4}, logLevelHelp},
      {"log-max-size", Field<Int>{&O::logMaxSize, 50},
       "Max. size (in MB) for the log; zero to disable rotation"},
      {"log-max-backups", Field<Int>{&O::logMaxBackups, 5},
       "Max. number of logs to keep (0=infinite)"},
      {"profiling", Field<std::string>{&O::profiling, ""},
       "pprof profiling: <type>/<interval>, e.g. cpu/30s", 6},
      {"fetch-config", Field<bool>{&O::fetchConfig, true},
       "Fetch configuration from, and report it to, the API", 5},
      {"lock-dir", Field<std::string>{&O::lockDir, "/var/lock/pellmoss"},
       "Directory where this program will write its lock file"},
      {"pid-dir", Field<std::string>{&O::pidDir, "/var/run"},
       "Directory where this program will write its PID file", 8},
      {"run-dir", Field<std::string>{&O::runDir, "/var/run/pellmoss"},
       "Base run directory for Pellmoss's agents"},
      {"duplicate-event-delay", Field<Duration>{&O::duplicateEventDelay, hours(1)},
       "Time delay between reports of duplicate events", 7},
      {"disk-full-threshold-warn", Field<double>{&O::diskFullThresholdWarn, 10},
       "Percent-space-remaining threshold for reporting disk-full warning events"},
      {"disk-full-threshold-crit", Field<double>{&O::diskFullThresholdCrit, 5},
       "Percent-space-remaining threshold for reporting disk-full critical events"},
      // Comma-separated strings, as parameter-store-prefix: empty by default, which a list
      // option cannot be given in a configuration file.
      {"disk-usage-types", Field<std::string>{&O::diskUsageTypes, ""},
       "File system types to report besides the local disk ones, comma separated (e.g. "
       "tmpfs,nfs)"},
      {"disk-usage-exclude", Field<std::string>{&O::diskUsageExclude, ""},
       "File systems to leave out of disk space metrics and disk-full events, by mount point or "
       "device, comma separated (e.g. /tmp,zroot/var/tmp)"},
      {"sample-batch-size", Field<Int>{&O::sampleBatchSize, 0}, "DEPRECATED", 13},
      {"max-processes", Field<Int>{&O::maxProcesses, 100},
       "The maximum allowed number of processes that the agent should track at any one time."},
      {"count-file-descriptors",
       ChoiceField{&O::countFileDescriptors, {{"auto", 0}, {"true", 1}, {"false", 2}}, "auto"},
       "Count the number of file descriptors each program is using", 9},
      {"disable-disk-fault-detection", Field<bool>{&O::disableDiskFaultDetection, false},
       "Disable disk fault detection", 12},
      {"enable-cloudwatch", Field<bool>{&O::enableCloudwatch, true},
       "Enable AWS CloudWatch metrics for EC2 hosts"},
      {"enable-ctxt-ranking", Field<bool>{&O::enableCtxtRanking, false},
       "Enable sending metrics about top-N processes by context switches. Slow.", 14},
      {"enable-oom-events", Field<bool>{&O::enableOomEvents, true},
       "Enable OOM Killer detector and events"},
      {"disable-system-metrics", Field<bool>{&O::disableSystemMetrics, false},
       "Only report Pellmoss agents metrics, used mainly for off-host installations"},
      {"enable-cloud-tags", Field<bool>{&O::enableCloudTags, false},
       "Enable fetching tags from AWS automatically"},
      {"cloud-tags-interval", Field<Duration>{&O::cloudTagsInterval, minutes(30)},
       "Synchronization time interval before triggering another tag fetching"},
      {"tags-sync-mode", Field<std::string>{&O::tagsSyncMode, "merge"},
       "Tags synchronization mode: 'merge' to apply tags additively or 'mirror' to force the "
       "exact provided set."},
      {"dry-run", Field<bool>{&O::dryRun, false}, "If enabled, writes to the API are muted", 15},
      {"help-secret", Field<bool>{&O::helpSecret, false}, "Print all configuration options", 4},
      {"enable-core-dumps", Field<bool>{&O::enableCoreDumps, false},
       "Allow core dumps, which hold the API token and other secrets", 16},
  };
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Builds the choice values, whose construction checks their defaults; the first failure is
// the start-up error.
std::optional<std::string> buildChoices(AgentOptions& o) {
  for (const OptionRow& row : OptionTable()) {
    if (const auto* f = std::get_if<ChoiceField>(&row.binding)) {
      auto choice = config::StringChoose::New(f->words, f->defaultValue);
      if (!choice) {
        return choice.Err().Message();
      }
      o.*f->member = std::move(*choice);
    }
  }
  return std::nullopt;
}

// The names the agent adds to the registry's hidden list, in the list's own order.
std::vector<std::string> hiddenNames() {
  std::vector<const OptionRow*> rows;
  for (const OptionRow& row : OptionTable()) {
    if (row.hidden > 0) {
      rows.push_back(&row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OptionRow* a, const OptionRow* b) { return a->hidden < b->hidden; });
  std::vector<std::string> names;
  for (const OptionRow* row : rows) {
    names.push_back(row->name);
  }
  return names;
}

// Registers every row on the registry, its default written into its member.
void registerOptions(config::Config& c, AgentOptions& o) {
  for (const OptionRow& row : OptionTable()) {
    std::visit(Overloaded{
                   [&](const Field<bool>& f) {
                     c.BoolVar(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<Int>& f) {
                     c.IntVar(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<Uint>& f) {
                     c.UintVar(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<double>& f) {
                     c.Float64Var(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<Duration>& f) {
                     c.DurationVar(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<std::string>& f) {
                     c.StringVar(&(o.*f.member), row.name, f.defaultValue, row.help);
                   },
                   [&](const Field<StringSlice>& f) {
                     o.*f.member = f.defaultValue;
                     c.Var(o.*f.member, row.name, row.help);
                   },
                   // Built with its default by buildChoices.
                   [&](const ChoiceField& f) { c.Var(o.*f.member, row.name, row.help); },
               },
               row.binding);
    switch (row.shown) {
      case Shown::kPlain:
        break;
      case Shown::kSecret:
        c.MarkSensitive(row.name);
        break;
      case Shown::kUriPassword:
        c.SetDisplayFilter(row.name, text::MaskUriUserinfo);
        break;
    }
  }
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

const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> table = buildOptionTable();
  return table;
}

const AgentOptions& Values() { return values(); }
AgentOptions& MutableValues() { return values(); }
config::Config& Registry() { return *registry(); }

std::string LogFilePath(const AgentOptions& o) {
  const std::string file = std::string(kAgentName) + ".log";
  return text::JoinPath({o.logDir, file});
}

namespace {

bool setCoreDumps(const InitHooks& hooks, bool allowed) {
  return hooks.setCoreDumps ? hooks.setCoreDumps(allowed) : runtime::SetCoreDumps(allowed);
}

// The registry, with the agent's identity and the sources it reads.
void describeAgent(config::Config& c, const std::vector<std::string>& args, const InitHooks& hooks,
                   const InitIo& io, std::ostream& out) {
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
}

void addHiddenNames(config::Config& c) {
  for (std::string& name : hiddenNames()) {
    c.Hidden().push_back(std::move(name));
  }
}

// Every source; version, build-version, help, h and help-json answer inside.
std::optional<InitOutcome> parseSources(config::Config& c, const AgentOptions& o,
                                        const InitHooks& hooks) {
  auto parsed = c.Parse();
  if (!parsed) {
    return exitWith(1, parsed.Err().Message());
  }
  if (*parsed == config::ParseEnd::kAnswered) {
    return exitWith(0);
  }
  if (o.enableCoreDumps) {
    (void)setCoreDumps(hooks, true);
  }
  return std::nullopt;
}

// Answered before the required options are checked.
std::optional<InitOutcome> answerInformational(config::Config& c, const AgentOptions& o,
                                               std::ostream& out) {
  if (o.helpSecret) {
    c.Usage(true);
    return exitWith(0);
  }
  if (o.license) {
    out << LicenseNotice() << "\n";
    out.flush();
    return exitWith(0);
  }
  return std::nullopt;
}

// The token is checked first.
std::optional<InitOutcome> checkRequired(const AgentOptions& o) {
  if (o.apiToken.empty()) {
    return exitWith(3, "api-token flag required.");
  }
  if (o.hostId == 0) {
    return exitWith(1, "host-id flag required.");
  }
  return std::nullopt;
}

// From here on the tasks are interleaved on one processor, never parallel.
void pinToOneProcessor(const InitHooks& hooks) {
  if (hooks.pinToOneProcessor) {
    (void)hooks.pinToOneProcessor();
  } else {
    (void)runtime::PinToOneProcessor();
  }
}

// The process-wide transport.
std::optional<InitOutcome> setUpNetwork(const AgentOptions& o, const InitHooks& hooks) {
  if (hooks.netSetup) {
    if (runtime::Status st = hooks.netSetup(o.proxyUri, o.overrideOsCerts, o.skipCerts); !st) {
      return exitWith(4, "bad proxy: " + redactProxy(st.Err().Message(), o.proxyUri));
    }
  }
  return std::nullopt;
}

// Options kept by the service fill what no other source set. A bad tags-sync-mode came from
// a source the service's values never override, so the agent will stop at its check
// whatever the download brings: then the download is not made.
std::optional<InitOutcome> fetchServiceOptions(config::Config& c, const AgentOptions& o,
                                               const InitHooks& hooks, bool tagsSyncModeBad) {
  if (o.fetchConfig && hooks.fetchConfigFromApi && !tagsSyncModeBad) {
    auto fetched = hooks.fetchConfigFromApi(o.hostId, kAgentName);
    if (!fetched) {
      return exitWith(7, "failed to get config from the API: " + fetched.Err().Message());
    }
    c.SetMultipleWithSource(config::kSourceApi, *fetched);
  }
  return std::nullopt;
}

// The log output, by exact comparison of log-type.
std::optional<InitOutcome> setUpLogOutput(const AgentOptions& o, const InitHooks& hooks) {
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
  return std::nullopt;
}

void setLogLevel(const AgentOptions& o, const InitHooks& hooks) {
  if (hooks.setLevel) {
    hooks.setLevel(clampToInt(o.logLevel));
  } else {
    log::SetLevel(clampToInt(o.logLevel));
  }
}

}  // namespace

InitOutcome configInit(const std::vector<std::string>& args, const InitHooks& hooks,
                       const InitIo& io) {
  registry() = std::make_unique<config::Config>();
  values() = AgentOptions{};
  config::Config& c = *registry();
  AgentOptions& o = values();
  std::ostream& out = io.out != nullptr ? *io.out : std::cout;

  // No core files before any source is read: from then on the process holds the token.
  (void)setCoreDumps(hooks, false);

  // The suite's agents, for the process tracker; the count-file-descriptors choice.
  o.siblingAgentNames = ps::SiblingAgentNames();
  if (auto bad = buildChoices(o)) {
    return exitWith(1, *bad);
  }

  // The registry and the agent's options.
  describeAgent(c, args, hooks, io, out);
  c.Init();
  addHiddenNames(c);
  registerOptions(c, o);

  // The options as every source gives them, the informational ones answered.
  if (auto end = parseSources(c, o, hooks)) {
    return *end;
  }
  if (auto end = answerInformational(c, o, out)) {
    return *end;
  }
  if (auto end = checkRequired(o)) {
    return *end;
  }
  const bool tagsSyncModeBad = !validTagsSyncMode(o);

  // One processor, the API client, the network and the service's options.
  pinToOneProcessor(hooks);
  if (hooks.createApiClient) {
    hooks.createApiClient(o);
  }
  if (auto end = setUpNetwork(o, hooks)) {
    return *end;
  }
  if (auto end = fetchServiceOptions(c, o, hooks, tagsSyncModeBad)) {
    return *end;
  }

  // The log output and level.
  if (auto end = setUpLogOutput(o, hooks)) {
    return *end;
  }
  setLogLevel(o, hooks);

  // The tags-sync-mode, from every source (the service's included), into the chosen log.
  if (auto bad = checkTagsSyncMode(o)) {
    return *bad;
  }

  // The client logs through the agent's log; the process tracker reads the choice's number.
  if (hooks.setApiClientLogger) {
    hooks.setApiClientLogger();
  }
  o.countFileDescriptorsMode = o.countFileDescriptors.Int();
  return InitOutcome{};
}

}  // namespace hux::agent::options
