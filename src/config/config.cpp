#include "config/config.h"

#include <iostream>
#include <utility>

#include "config/env.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::config {

Config::Config() = default;
Config::~Config() = default;

void Config::Init() {
  if (!flagSet_) {
    flagSet_ = std::make_unique<FlagSet>(Name);
    FlagSet& f = *flagSet_;
    f.StringVar(&ConfigFile, "config-file", ConfigFile,
                "Read configuration from this array of files");
    f.BoolVar(&ConfigFileStrict, "config-file-strict", true,
              "Return an error if any of config-file files don't exist or can't be read from");
    f.StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                "Parameter store prefixes comma separated");
    f.BoolVar(&versionSwitch_, "version", false, "Show version and exit");
    f.BoolVar(&buildVersionSwitch_, "build-version", false, "Show build version and exit");
    f.BoolVar(&helpSwitch_, "help", false, "Show this usage message");
    f.BoolVar(&helpSwitch_, "h", false, "Show this usage message");
    f.BoolVar(&helpJsonSwitch_, "help-json", false, "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    sensitive_.clear();
  }
  sources_.clear();
}

FlagSet& Config::Flags() {
  if (!flagSet_) {
    Init();
  }
  return *flagSet_;
}

runtime::Result<ParseEnd> Config::Parse() { return parse(commandLine_, kSourceCmdline); }

runtime::Result<ParseEnd> Config::Parse(const std::vector<std::string>& args) {
  return parse(args, kSourceArgs);
}

runtime::Result<ParseEnd> Config::parse(const std::vector<std::string>& args,
                                        std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return runtime::Error("invalid character in environment prefix: '='");
  }
  FlagSet& flags = *flagSet_;

  // The trial pass lets parameter-store-prefix come from any source before the store
  // client is made, and lets a broken configuration file fail before version answers.
  TrialFindings trial;
  if (runtime::Status st = trialPass(args, trial); !st) {
    return st.Err();
  }

  ssmClient_.reset();
  if (!trial.storePrefix.empty() && storeFactory_) {
    auto client = storeFactory_();
    if (!client) {
      return client.Err();
    }
    if (!*client) {
      return runtime::Error("failed to create ssm client");
    }
    ssmClient_ = std::move(*client);
  }

  // An option counts as given by the command line when its text changed there, so an
  // explicitly empty text leaves no source record.
  std::map<std::string, std::string> before;
  flags.Visit([&](const Flag& f) { before[f.name] = f.value->String(); });
  if (runtime::Status st = flags.Parse(args); !st) {
    return st.Err();
  }
  flags.Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    if (f.value->String() != (it == before.end() ? std::string() : it->second)) {
      sources_[f.name] = std::string(source);
    }
  });

  // `version` and `build-version` answer here whichever source above the store gave them.
  if (versionSwitch_ || trial.version) {
    out() << text::Sprintf("%s version %v\n", Name, Version.String());
    out().flush();
    return ParseEnd::kAnswered;
  }
  if (buildVersionSwitch_ || trial.buildVersion) {
    out() << BuildVersion << "\n";
    out().flush();
    return ParseEnd::kAnswered;
  }

  (void)setMultiple(kSourceEnviron, Normalize(EnvPrefix, environ()));

  if (runtime::Status st = readConfigFiles(); !st) {
    return st.Err();
  }

  auto [stored, storeErr] = ReadParameterStore(ssmClient_.get(), ParameterStorePrefix);
  if (storeErr) {
    return *storeErr;
  }
  (void)setMultiple(kSourceAwsps, stored);

  if (helpJsonSwitch_) {
    UsageJSON(false, false);
    return ParseEnd::kAnswered;
  }
  if (helpSwitch_) {
    Usage(false);
    return ParseEnd::kAnswered;
  }
  return ParseEnd::kContinue;
}

// A dry run of the sources above the parameter store, in their real precedence (the command
// line over the environment over the files), to learn the store's prefixes and to fail on a
// broken file before an informational option answers. Every trace of it is undone on the way
// out: option values, the record of set options and the sources; the real pass then starts
// from the defaults. A file that cannot be opened is skipped here whatever its strictness, so
// that a missing file does not stop `version`.
runtime::Status Config::trialPass(const std::vector<std::string>& args, TrialFindings& found) {
  FlagSet& flags = *flagSet_;
  struct Restore {
    Config& c;
    std::set<std::string> set;
    std::map<std::string, std::string, std::less<>> sources;
    std::vector<std::function<void()>> values;
    ~Restore() {
      for (auto& put : values) {
        put();
      }
      c.flagSet_->RestoreSetNames(set);
      c.sources_ = sources;
      c.trialPass_ = false;
    }
  } restore{*this, flags.SetNames(), sources_, {}};
  flags.VisitAll([&](const Flag& f) { restore.values.push_back(f.value->Saved()); });
  trialPass_ = true;

  if (runtime::Status st = flags.Parse(args); !st) {
    return st;
  }
  (void)setMultiple(kSourceEnviron, Normalize(EnvPrefix, environ()));
  if (runtime::Status st = readConfigFiles(); !st) {
    return st;
  }
  found = TrialFindings{ParameterStorePrefix, versionSwitch_, buildVersionSwitch_};
  return {};
}

runtime::Status Config::readConfigFiles() {
  if (ConfigFile.empty()) {
    return {};
  }
  // Copied: a file may itself name config-file, which must not change the list being read.
  const std::string list = ConfigFile;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string path =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (runtime::Status st = readFile(path); !st) {
      return st;
    }
    if (comma == std::string::npos) {
      return {};
    }
    start = comma + 1;
  }
}

std::optional<runtime::Error> Config::setMultiple(
    std::string_view source, const std::map<std::string, std::string>& values) {
  FlagSet& flags = Flags();
  const std::set<std::string> already = flags.SetNames();
  std::optional<runtime::Error> last;
  for (const auto& [name, value] : values) {
    if (already.count(name) != 0) {
      continue;
    }
    if (runtime::Status st = flags.Set(name, value); st) {
      sources_[name] = std::string(source);
    } else {
      last = st.Err();
    }
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> known;
  Flags().VisitAll([&](const Flag& f) {
    if (auto it = values.find(f.name); it != values.end()) {
      known.emplace(f.name, it->second);
    }
  });
  (void)setMultiple(source, known);
}

bool Config::flagWasSet(std::string_view name) const { return flagSet_ && flagSet_->WasSet(name); }

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flagSet_) {
    return out;
  }
  flagSet_->VisitAll([&](const Flag& f) {
    out.emplace(f.name, CurrentOption{ShownValue(f), SourceOf(f.name), IsSensitive(f.name)});
  });
  return out;
}

bool Config::IsSensitive(std::string_view name) const {
  return sensitive_.find(name) != sensitive_.end();
}

void Config::SetDisplayFilter(std::string name,
                              std::function<std::string(std::string_view)> filter) {
  filters_[std::move(name)] = std::move(filter);
}

std::string Config::ShownValue(const Flag& flag) const {
  std::string v = flag.value->String();
  // An empty secret gives nothing away, and masking it would hide the very thing an operator
  // looks for: that it is missing.
  if (IsSensitive(flag.name)) {
    return v.empty() ? v : std::string(kSensitiveMask);
  }
  if (auto it = filters_.find(flag.name); it != filters_.end() && it->second) {
    return it->second(v);
  }
  return v;
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

std::vector<std::string> Config::environ() const {
  return environ_ ? environ_() : ProcessEnviron();
}

std::set<std::string> Config::hiddenSet() const {
  return std::set<std::string>(hidden_.begin(), hidden_.end());
}

std::ostream& Config::out() const { return out_ != nullptr ? *out_ : std::cout; }

void Config::Var(Value& value, std::string name, std::string usage) {
  Flags().Var(value, std::move(name), std::move(usage));
}
void Config::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  Flags().BoolVar(p, std::move(name), value, std::move(usage));
}
void Config::IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  Flags().IntVar(p, std::move(name), value, std::move(usage));
}
void Config::UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage) {
  Flags().UintVar(p, std::move(name), value, std::move(usage));
}
void Config::Float64Var(double* p, std::string name, double value, std::string usage) {
  Flags().Float64Var(p, std::move(name), value, std::move(usage));
}
void Config::DurationVar(std::chrono::nanoseconds* p, std::string name,
                         std::chrono::nanoseconds value, std::string usage) {
  Flags().DurationVar(p, std::move(name), value, std::move(usage));
}
void Config::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  Flags().StringVar(p, std::move(name), std::move(value), std::move(usage));
}
Flag* Config::Lookup(std::string_view name) { return Flags().Lookup(name); }
runtime::Status Config::Set(std::string_view name, std::string_view value) {
  return Flags().Set(name, value);
}
void Config::Visit(const std::function<void(const Flag&)>& fn) { Flags().Visit(fn); }
void Config::VisitAll(const std::function<void(const Flag&)>& fn) { Flags().VisitAll(fn); }
const std::vector<std::string>& Config::Args() { return Flags().Args(); }

}  // namespace hux::config
