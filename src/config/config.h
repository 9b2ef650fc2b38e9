#pragma once

// The suite's option registry. A program describes itself in one Config, registers its
// options on it and calls Parse once. Parse collects values from, highest precedence first:
// the command line (or an explicit argument list), the environment (<EnvPrefix>_NAME), the
// JSON configuration files of `config-file` (the earlier file wins), the parameter store
// prefixes of `parameter-store-prefix` (the earlier prefix wins); later sources, such as the
// service API, come in through SetMultipleWithSource and only fill what is still unset.
// The registry remembers which source set each option and reports the current
// configuration with sensitive values masked.
//
//   config::Config cfg;
//   cfg.Name = "hux-os-metrics";  cfg.EnvPrefix = "HUX";  ...
//   cfg.Init();
//   cfg.StringVar(&token, "api-token", "", "The token to use for API communications");
//   cfg.MarkSensitive("api-token");
//   auto r = cfg.Parse();   // error -> fatal; ParseEnd::kAnswered -> exit status 0

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/choose.h"
#include "config/flag_set.h"
#include "config/parameter_store.h"
#include "config/slices.h"
#include "config/version.h"
#include "runtime/result.h"

namespace hux::config {

// Source names, as recorded per option and reported by CurrentConfig.
inline constexpr std::string_view kSourceCmdline = "cmdline";  // the process arguments
inline constexpr std::string_view kSourceArgs = "args";        // an explicit list given to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";  // parameter store
inline constexpr std::string_view kSourceApi = "api";      // the agent's SetMultipleWithSource

// What the value table and the configuration report show instead of a sensitive value.
inline constexpr std::string_view kSensitiveMask = "<sensitive>";

// One option in the configuration report.
struct CurrentOption {
  std::string Value;   // current text form, masked when sensitive, passwords in URIs hidden
  std::string Source;  // "" when no source set it
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;  // name order

// How Parse ended without an error.
enum class ParseEnd {
  kContinue,  // options are ready
  kAnswered,  // an informational option was answered on the output; exit with status 0
};

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The program's description, filled before Init.
  std::string Name;
  ::hux::config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated files; bound to `config-file`
  std::string EnvPrefix;             // "HUX" reads HUX_LOG_LEVEL as `log-level`
  std::string ParameterStorePrefix;  // comma-separated paths; bound to `parameter-store-prefix`
  std::string BuildVersion;          // one line, printed by `build-version`
  bool ConfigFileStrict = true;      // bound to `config-file-strict`

  // Prepares the record; safe to call again. The first call creates the option set and
  // registers config-file, config-file-strict, parameter-store-prefix, version,
  // build-version, help, h and help-json. Every call forgets the source records.
  void Init();

  // Reads every source. Without a list it parses the command line given to SetCommandLine
  // (source "cmdline"); with a list it parses that list (source "args"). Answers version,
  // build-version, help, h and help-json on the output and returns kAnswered.
  runtime::Result<ParseEnd> Parse();
  runtime::Result<ParseEnd> Parse(const std::vector<std::string>& args);

  // Applies option name -> value text from a later source: unknown names are dropped,
  // options already set keep their value, rejected values are skipped, nothing is reported.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Every registered option (hidden and built-in ones too) with its shown value and source.
  CurrentOptions CurrentConfig() const;

  // Help output on the output stream (see usage.cpp for the exact forms). Both call Init,
  // which forgets the source records: use them only right before the process exits.
  void Usage(bool showHidden);
  void UsageJSON(bool showHidden, bool indent);
  // The usage document, compact JSON and a line end.
  std::string MarshalUsage(bool showHidden);

  // Options left out of the usage output unless hidden ones are asked for.
  std::vector<std::string>& Hidden() { return hidden_; }
  // Marks an option whose value is a secret: it is never shown, only "<sensitive>" (an empty
  // value shows as empty, so a missing secret stays visible).
  void MarkSensitive(std::string name) { sensitive_.insert(std::move(name)); }
  bool IsSensitive(std::string_view name) const;
  // A rewrite applied to an option's value wherever it is shown (the value table, the
  // configuration report), such as hiding the password of a URI.
  void SetDisplayFilter(std::string name, std::function<std::string(std::string_view)> filter);
  // The option's value as the help and the report show it.
  std::string ShownValue(const Flag& flag) const;

  // The source that set an option in this parse ("" when none).
  std::string SourceOf(std::string_view name) const;

  // Seams for the program and for tests.
  void SetCommandLine(std::vector<std::string> argsAfterProgramName) {
    commandLine_ = std::move(argsAfterProgramName);
  }
  void SetEnviron(std::function<std::vector<std::string>()> environ) {
    environ_ = std::move(environ);
  }
  void SetOutput(std::ostream& out) { out_ = &out; }
  // Without a factory the parameter-store step reads nothing.
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    storeFactory_ = std::move(factory);
  }

  // The option set, forwarded unchanged (Init runs first if needed).
  FlagSet& Flags();
  void Var(Value& value, std::string name, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  Flag* Lookup(std::string_view name);
  runtime::Status Set(std::string_view name, std::string_view value);
  void Visit(const std::function<void(const Flag&)>& fn);
  void VisitAll(const std::function<void(const Flag&)>& fn);
  const std::vector<std::string>& Args();

 private:
  runtime::Result<ParseEnd> parse(const std::vector<std::string>& args, std::string_view source);
  // What the trial pass learned before it undid itself.
  struct TrialFindings {
    std::string storePrefix;
    bool version = false;
    bool buildVersion = false;
  };
  runtime::Status trialPass(const std::vector<std::string>& args, TrialFindings& found);
  runtime::Status readConfigFiles();
  runtime::Status readFile(const std::string& path);
  runtime::Status readJsonBuffer(std::string_view content);
  std::optional<runtime::Error> setMultiple(std::string_view source,
                                            const std::map<std::string, std::string>& values);
  bool flagWasSet(std::string_view name) const;
  std::vector<std::string> environ() const;
  std::set<std::string> hiddenSet() const;
  std::ostream& out() const;

  std::unique_ptr<FlagSet> flagSet_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::function<std::string(std::string_view)>, std::less<>> filters_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStoreClient> ssmClient_;

  // Switches of the informational options (`h` shares `help`'s).
  bool versionSwitch_ = false;
  bool buildVersionSwitch_ = false;
  bool helpSwitch_ = false;
  bool helpJsonSwitch_ = false;
  bool trialPass_ = false;  // while the trial pass reads the files

  std::vector<std::string> commandLine_;
  std::function<std::vector<std::string>()> environ_;
  std::ostream* out_ = nullptr;
  ParameterStoreFactory storeFactory_;
};

}  // namespace hux::config
