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
#include <variant>
#include <vector>

#include "agent/options/identity.h"
#include "config/config.h"
#include "log/log.h"
#include "runtime/result.h"

namespace hux::agent::options {

// Every option of the agent. The defaults, help texts and marks are in the option table
// below; registration writes each default into its member. The names in the comments are
// the options'.
struct AgentOptions {
  double robustRate{};                             // robust-rate
  std::chrono::nanoseconds robustTimeout{};        // robust-timeout
  std::chrono::nanoseconds faultDuration{};        // fault-duration (not read)
  std::chrono::nanoseconds faultInterlude{};       // fault-interlude
  std::uint64_t hostId{};                          // host-id (required)
  config::StringSlice aggrUri;                     // aggr-uri
  bool aggrBinProto{};                             // aggr-bin-proto
  std::string proxyUri;                            // proxy-uri
  std::string apiUri;                              // api-uri
  bool overrideOsCerts{};                          // override-os-certs
  bool skipCerts{};                                // skip-certs
  std::string apiToken;                            // api-token (required, sensitive)
  bool license{};                                  // license
  std::string logDir;                              // log-dir
  std::string logType;                             // log-type
  std::int64_t logLevel{};                         // log-level
  std::int64_t logMaxSize{};                       // log-max-size, in MB
  std::int64_t logMaxBackups{};                    // log-max-backups
  std::string profiling;                           // profiling
  bool fetchConfig{};                              // fetch-config
  std::string lockDir;                             // lock-dir
  std::string pidDir;                              // pid-dir (not read)
  std::string runDir;                              // run-dir
  std::chrono::nanoseconds duplicateEventDelay{};  // duplicate-event-delay
  double diskFullThresholdWarn{};                  // disk-full-threshold-warn
  double diskFullThresholdCrit{};                  // disk-full-threshold-crit
  std::string diskUsageTypes;                      // disk-usage-types (comma separated)
  std::string diskUsageExclude;                    // disk-usage-exclude (comma separated)
  std::int64_t sampleBatchSize{};                  // sample-batch-size (deprecated)
  std::int64_t maxProcesses{};                     // max-processes
  config::StringChoose countFileDescriptors;       // count-file-descriptors
  bool disableDiskFaultDetection{};                // disable-disk-fault-detection
  bool enableCloudwatch{};                         // enable-cloudwatch
  bool enableCtxtRanking{};                        // enable-ctxt-ranking
  bool enableOomEvents{};                          // enable-oom-events
  bool disableSystemMetrics{};                     // disable-system-metrics
  bool enableCloudTags{};                          // enable-cloud-tags
  std::chrono::nanoseconds cloudTagsInterval{};    // cloud-tags-interval
  std::string tagsSyncMode;                        // tags-sync-mode ("merge"/"mirror")
  bool dryRun{};                                   // dry-run
  bool helpSecret{};                               // help-secret
  bool enableCoreDumps{};                          // enable-core-dumps

  // Filled by configInit for the process tracker.
  std::vector<std::string> siblingAgentNames;
  int countFileDescriptorsMode = 0;  // count-file-descriptors: auto 0, true 1, false 2
};

// One option's member of AgentOptions and its default.
template <class T>
struct Field {
  T AgentOptions::*member;
  T defaultValue;
};
// A choice among words, each standing for a number; the member holds the word.
struct ChoiceField {
  config::StringChoose AgentOptions::*member;
  std::map<std::string, int> words;
  std::string defaultValue;
};
using OptionBinding = std::variant<Field<bool>, Field<std::int64_t>, Field<std::uint64_t>,
                                   Field<double>, Field<std::chrono::nanoseconds>,
                                   Field<std::string>, Field<config::StringSlice>, ChoiceField>;

// How an option's value is shown by the help's value table and the configuration report.
enum class Shown {
  kPlain,
  kSecret,       // never shown: "<sensitive>" in its place
  kUriPassword,  // a URI whose password is replaced
};

// One row of the option table, which feeds registration, --help, --help-json, the hidden
// list and the redacted value table.
struct OptionRow {
  std::string name;
  OptionBinding binding;
  std::string help;
  // 0: listed by --help. n > 0: left out of it (shown by --help-secret), as the nth name the
  // agent adds to the registry's hidden list, whose order is the suite's, not the table's.
  int hidden = 0;
  Shown shown = Shown::kPlain;
};

// The agent's options in registration order.
const std::vector<OptionRow>& OptionTable();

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
