#pragma once

// The agent's option set and its start-up step `configInit`: register the options, read every
// source, answer the informational options, check the required ones, confine the process to
// one processor, build the API client and the network set-up (through hooks that the entry
// wires), optionally fill options from the API, and choose the log output and level.
//
//   auto outcome = options::configInit(args, hooks);
//   if (outcome.exit) { ...exit with outcome.status, logging outcome.message when not 0... }
//   const auto& o = options::Values();   // o.hostId, o.apiToken, o.logDir, ...
//
// Option values are written only here and by the entry during start-up, before the tasks
// that read them start; afterwards they are only read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options/identity.h"
#include "config/config.h"
#include "log/log.h"
#include "runtime/result.h"

namespace hux::agent::options {

// Every option of the agent, with its default. The names in the comments are the options'.
struct AgentOptions {
  double robustRate = 1;                                              // robust-rate
  std::chrono::nanoseconds robustTimeout = std::chrono::seconds(5);   // robust-timeout
  std::chrono::nanoseconds faultDuration = std::chrono::seconds(15);  // fault-duration (not read)
  std::chrono::nanoseconds faultInterlude = std::chrono::minutes(2);  // fault-interlude
  std::uint64_t hostId = 0;                                           // host-id (required)
  config::StringSlice aggrUri{"{RUNDIR}/hux-aggregator/ipc.gob", "127.0.0.1:8034"};  // aggr-uri
  bool aggrBinProto = true;                    // aggr-bin-proto
  std::string proxyUri;                        // proxy-uri
  std::string apiUri{kDefaultApiUri};          // api-uri
  bool overrideOsCerts = false;                // override-os-certs
  bool skipCerts = false;                      // skip-certs
  std::string apiToken;                        // api-token (required, sensitive)
  bool license = false;                        // license
  std::string logDir = "/var/log/pellmoss/";   // log-dir
  std::string logType = "file";                // log-type
  std::int64_t logLevel = 4;                   // log-level
  std::int64_t logMaxSize = 50;                // log-max-size, in MB
  std::int64_t logMaxBackups = 5;              // log-max-backups
  std::string profiling;                       // profiling
  bool fetchConfig = true;                     // fetch-config
  std::string lockDir = "/var/lock/pellmoss";  // lock-dir
  std::string pidDir = "/var/run";             // pid-dir (not read)
  std::string runDir = "/var/run/pellmoss";    // run-dir
  std::chrono::nanoseconds duplicateEventDelay = std::chrono::hours(1);  // duplicate-event-delay
  double diskFullThresholdWarn = 10;                                     // disk-full-threshold-warn
  double diskFullThresholdCrit = 5;                                      // disk-full-threshold-crit
  std::string diskUsageTypes;    // disk-usage-types (comma separated)
  std::string diskUsageExclude;  // disk-usage-exclude (comma separated)
  std::int64_t sampleBatchSize = 0;           // sample-batch-size (deprecated)
  std::int64_t maxProcesses = 100;            // max-processes
  config::StringChoose countFileDescriptors;  // count-file-descriptors
  bool disableDiskFaultDetection = false;     // disable-disk-fault-detection
  bool enableCloudwatch = true;               // enable-cloudwatch
  bool enableCtxtRanking = false;             // enable-ctxt-ranking
  bool enableOomEvents = true;                // enable-oom-events
  bool disableSystemMetrics = false;          // disable-system-metrics
  bool enableCloudTags = false;               // enable-cloud-tags
  std::chrono::nanoseconds cloudTagsInterval = std::chrono::minutes(30);  // cloud-tags-interval
  std::string tagsSyncMode = "merge";  // tags-sync-mode ("merge"/"mirror")
  bool dryRun = false;                 // dry-run
  bool helpSecret = false;             // help-secret
  bool enableCoreDumps = false;        // enable-core-dumps

  // Filled by configInit for the process tracker.
  std::vector<std::string> siblingAgentNames;
  int countFileDescriptorsMode = 0;  // count-file-descriptors: auto 0, true 1, false 2
};

// The process-wide values (valid after configInit).
const AgentOptions& Values();
// For the entry's start-up steps only (it replaces {RUNDIR} in aggr-uri).
AgentOptions& MutableValues();
// The process-wide registry behind the values: CurrentConfig for the configuration report.
config::Config& Registry();

// The steps of configInit that belong to other subsystems. An absent hook is skipped; an
// absent log hook uses the log package itself.
struct InitHooks {
  // Step 12: set the API base URI to o.apiUri, NewClient(o.apiToken), keep it as the
  // process-wide client, SetReadOnly(o.dryRun).
  std::function<void(const AgentOptions& o)> createApiClient;
  // Step 13: NetSetup(proxy-uri, override-os-certs, skip-certs); an error ends start-up (4).
  std::function<runtime::Status(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts)>
      netSetup;
  // Step 14, with fetch-config set: GetConfig of the agents service; an error ends start-up
  // (7); the values fill options that no other source set.
  std::function<runtime::Result<std::map<std::string, std::string>>(std::uint64_t hostId,
                                                                    std::string_view agentName)>
      fetchConfigFromApi;
  // Step 17: the API client logs through the agent's logger.
  std::function<void()> setApiClientLogger;
  // The parameter store client (the AWS layer); absent: the store is not read.
  config::ParameterStoreFactory parameterStore;

  // Seams with working defaults (runtime::SetCoreDumps, runtime::PinToOneProcessor,
  // log::UseLogfile, log::UseSyslog, log::SetLevel).
  std::function<bool(bool allowed)> setCoreDumps;
  std::function<bool()> pinToOneProcessor;
  std::function<runtime::Status(const std::string& path, const log::LogfileOptions& options)>
      useLogfile;
  std::function<runtime::Status(const std::string& tag)> useSyslog;
  std::function<void(int level)> setLevel;
};

// Where configInit reads and writes besides the command line (tests pass their own).
struct InitIo {
  std::function<std::vector<std::string>()> environ;  // absent: the process environment
  std::ostream* out = nullptr;                        // absent: standard output
  std::optional<std::string> configFiles;             // absent: kDefaultConfigFiles
};

// How configInit ended. With `exit` set the entry ends the process with `status`:
//   0  an informational option was answered (help, help-json, help-secret, version,
//      build-version, license); the text is already on the output;
//   1  fatal log line (log::Fatal): bad options, "host-id flag required.",
//      "illegal value for --log-type: <v>", a log set-up error;
//   3  "api-token flag required.", 4 "bad proxy: <error>",
//   7  "failed to get config from the API: <error>" (the Fatalln of the fatal exits).
// `message` is the fatal line's text without its line end.
struct InitOutcome {
  bool exit = false;
  int status = 0;
  std::string message;
};

// `args` are the command-line arguments after the program name. Resets the process-wide
// values and registry first, so it may be called again (tests).
InitOutcome configInit(const std::vector<std::string>& args, const InitHooks& hooks = {},
                       const InitIo& io = {});

// The path of the log file: log-dir joined with "<agent name>.log", cleaned.
std::string LogFilePath(const AgentOptions& o);

}  // namespace hux::agent::options
