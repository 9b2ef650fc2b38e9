#include "agent/options/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/options/identity.h"
#include "golden.h"
#include "temp_dir.h"

namespace hux::agent::options {
namespace {

// Hooks that record what configInit asked of the other subsystems, in order.
struct Recorder {
  std::vector<std::string> calls;
  std::string logfilePath;
  log::LogfileOptions logfileOptions;
  std::string syslogTag;
  int level = -1;
  runtime::Status netResult;
  runtime::Result<std::map<std::string, std::string>> fetchResult =
      std::map<std::string, std::string>{};
  runtime::Status logResult;

  InitHooks Hooks() {
    InitHooks h;
    h.setCoreDumps = [this](bool allowed) {
      calls.push_back(allowed ? "cores on" : "cores off");
      return true;
    };
    h.pinToOneProcessor = [this] {
      calls.push_back("pin");
      return true;
    };
    h.createApiClient = [this](const AgentOptions& o) {
      calls.push_back("client " + o.apiUri + " " + (o.dryRun ? "dry" : "live"));
    };
    h.netSetup = [this](const std::string& proxy, bool override, bool skip) {
      calls.push_back("net " + proxy + (override ? " override" : "") + (skip ? " skip" : ""));
      return netResult;
    };
    h.fetchConfigFromApi = [this](std::uint64_t host, std::string_view agent) {
      calls.push_back("fetch " + std::to_string(host) + " " + std::string(agent));
      return fetchResult;
    };
    h.useLogfile = [this](const std::string& path, const log::LogfileOptions& o) {
      calls.push_back("logfile");
      logfilePath = path;
      logfileOptions = o;
      return logResult;
    };
    h.useSyslog = [this](const std::string& tag) {
      calls.push_back("syslog");
      syslogTag = tag;
      return logResult;
    };
    h.setLevel = [this](int l) {
      calls.push_back("level");
      level = l;
    };
    h.setApiClientLogger = [this] { calls.push_back("logger"); };
    return h;
  }
};

struct Launch {
  std::vector<std::string> env;
  std::ostringstream out;
  Recorder rec;
  std::optional<std::string> configFiles = std::string();

  InitOutcome operator()(const std::vector<std::string>& args) {
    InitIo io;
    io.environ = [this] { return env; };
    io.out = &out;
    io.configFiles = configFiles;
    return configInit(args, rec.Hooks(), io);
  }
};

const std::vector<std::string> kRequired = {"-api-token=tok", "-host-id=42"};

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ConfigInitTest, ExitStatusesAndTheirLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"neither token nor host: the token first", {}, {}, 3, "api-token flag required."},
      {"no host", {"-api-token=tok"}, {}, 1, "host-id flag required."},
      {"token from the environment", {"-host-id=1"}, {"HUX_API_TOKEN=t"}, -1, ""},
      {"unknown option", {"-bogus"}, {}, 1, "flag provided but not defined: -bogus"},
      {"bad host id",
       {"--host-id", "x"},
       {},
       1,
       "invalid value \"x\" for flag -host-id: parse error"},
      {"log type spelled otherwise",
       with({"-log-type=Stderr"}),
       {},
       1,
       "illegal value for --log-type: Stderr"},
      {"tags mode spelled otherwise, cloud tags off",
       with({"-tags-sync-mode=Merge"}),
       {},
       1,
       "Illegal value for --tags-sync-mode: \"Merge\""},
      {"choice outside the map",
       with({"-count-file-descriptors=maybe"}),
       {},
       1,
       "invalid value \"maybe\" for flag -count-file-descriptors: value not allowed"},
      {"license without token", {"-license"}, {}, 0, ""},
      {"help-secret without token", {"--help-secret"}, {}, 0, ""},
      {"help", {"-h"}, {}, 0, ""},
      {"version", {"-version", "-log-type=nonsense"}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run;
    run.env = c.env;
    run.rec.calls.clear();
    InitOutcome o = run(c.args);
    if (c.status < 0) {
      EXPECT_FALSE(o.exit) << o.message;
      continue;
    }
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
    if (c.status != 0) {
      EXPECT_EQ(run.out.str(), "") << "fatal exits write their line through the log only";
    }
  }
}

// A bad tags-sync-mode ends start-up right after the log output is set up, so its fatal
// line lands in the agent's log, and before anything reaches the service: a value the
// service cannot override skips the download, and one the service sent stops right after it.
TEST(ConfigInitTest, BadTagsSyncModeGoesToTheLogBeforeAnythingIsSent) {
  {
    Launch run;
    run.env = {"HUX_TAGS_SYNC_MODE=both"};
    InitOutcome o = run(kRequired);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, "Illegal value for --tags-sync-mode: \"both\"");
    EXPECT_EQ(run.rec.calls, (std::vector<std::string>{"cores off", "pin",
                                                       "client https://api.pellmoss.com/api live",
                                                       "net ", "logfile", "level"}));
  }
  {
    Launch run;
    run.rec.fetchResult = std::map<std::string, std::string>{{"tags-sync-mode", "Mirror"}};
    InitOutcome o = run(with({"-log-type=syslog"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, "Illegal value for --tags-sync-mode: \"Mirror\"");
    EXPECT_EQ(run.rec.calls, (std::vector<std::string>{
                                 "cores off", "pin", "client https://api.pellmoss.com/api live",
                                 "net ", "fetch 42 hux-os-metrics", "syslog", "level"}));
  }
}

TEST(ConfigInitTest, StepsRunInOrderWithTheirOptions) {
  Launch run;
  run.rec.fetchResult = std::map<std::string, std::string>{{"log-level", "6"}};
  InitOutcome o = run(with({"-proxy-uri=socks5://127.0.0.1:1080", "-skip-certs", "-dry-run"}));
  ASSERT_FALSE(o.exit) << o.message;
  EXPECT_EQ(run.rec.calls,
            (std::vector<std::string>{"cores off", "pin", "client https://api.pellmoss.com/api dry",
                                      "net socks5://127.0.0.1:1080 skip", "fetch 42 hux-os-metrics",
                                      "logfile", "level", "logger"}));
  EXPECT_EQ(run.rec.logfilePath, "/var/log/pellmoss/hux-os-metrics.log");
  EXPECT_EQ(run.rec.logfileOptions.MaxSize, 50000000);
  EXPECT_EQ(run.rec.logfileOptions.MaxBackups, 5);
  EXPECT_TRUE(run.rec.logfileOptions.CaptureStderr);
  EXPECT_TRUE(run.rec.logfileOptions.CaptureStdout);
  EXPECT_EQ(run.rec.level, 6) << "the API filled log-level before the level was set";
  EXPECT_EQ(Registry().CurrentConfig().at("log-level").Source, "api");
  EXPECT_EQ(Values().hostId, 42u);
  EXPECT_EQ(Values().siblingAgentNames.size(), 20u);
  EXPECT_EQ(Values().siblingAgentNames.front(), "hux-supervisor");
  EXPECT_EQ(Values().countFileDescriptorsMode, 0);
  EXPECT_EQ(
      Registry().Hidden(),
      (std::vector<std::string>{"h", "build-version", "robust-rate", "robust-timeout", "license",
                                "help-secret", "fetch-config", "profiling", "duplicate-event-delay",
                                "pid-dir", "count-file-descriptors", "override-os-certs",
                                "skip-certs", "disable-disk-fault-detection", "sample-batch-size",
                                "enable-ctxt-ranking", "dry-run", "enable-core-dumps"}));
}

TEST(ConfigInitTest, CoreDumpsOffBeforeAnySourceUnlessAskedFor) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, {}, {"cores off", "pin"}},
      {{"-enable-core-dumps"}, {}, {"cores off", "cores on", "pin"}},
      {{"-enable-core-dumps=false"}, {}, {"cores off", "pin"}},
      {{}, {"HUX_ENABLE_CORE_DUMPS=true"}, {"cores off", "cores on", "pin"}},
  };
  for (const auto& c : cases) {
    Launch run;
    run.env = c.env;
    std::vector<std::string> args = with(c.args);
    args.push_back("-fetch-config=false");
    args.push_back("-log-type=stderr");
    InitOutcome o = run(args);
    ASSERT_FALSE(o.exit) << o.message;
    std::vector<std::string> calls(
        run.rec.calls.begin(),
        run.rec.calls.begin() + std::min<std::size_t>(run.rec.calls.size(), c.calls.size()));
    EXPECT_EQ(calls, c.calls);
  }
  // Informational answers and refusals leave them off as well.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-help"}, std::vector<std::string>{"-host-id=1"}}) {
    Launch run;
    (void)run(args);
    EXPECT_EQ(run.rec.calls, std::vector<std::string>{"cores off"});
  }
}

TEST(ConfigInitTest, FailuresOfTheWiredSteps) {
  {
    Launch run;
    run.rec.netResult = runtime::Error("unknown scheme ftp");
    InitOutcome o = run(with({"-proxy-uri=ftp://x"}));
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.message, "bad proxy: unknown scheme ftp");
    EXPECT_EQ(run.rec.calls.back(), "net ftp://x");
  }
  {
    Launch run;  // the parser's error quotes the URI, password and all
    run.rec.netResult =
        runtime::Error("parse \"socks5://me:pw@h:x\": invalid port \":x\" after host");
    InitOutcome o = run(with({"-proxy-uri=socks5://me:pw@h:x"}));
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.message, "bad proxy: parse \"socks5://xxxxx@h:x\": invalid port \":x\" after host");
  }
  {
    Launch run;
    run.rec.fetchResult = runtime::Error("GET /v2/hosts/42/agents/hux-os-metrics/config: 500");
    InitOutcome o = run(kRequired);
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.message,
              "failed to get config from the API: GET /v2/hosts/42/agents/hux-os-metrics/config: "
              "500");
  }
  {
    Launch run;
    run.rec.fetchResult = runtime::Error("unreachable");
    InitOutcome o = run(with({"-fetch-config=false", "-log-type=stderr"}));
    ASSERT_FALSE(o.exit) << o.message;
    for (const std::string& call : run.rec.calls) {
      EXPECT_EQ(call.find("fetch"), std::string::npos);
    }
  }
  {
    Launch run;
    run.rec.logResult = runtime::Error("open /nonexistent/hux-os-metrics.log: permission denied");
    InitOutcome o = run(with({"-log-dir=/nonexistent"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, "open /nonexistent/hux-os-metrics.log: permission denied");
  }
  {
    Launch run;
    run.rec.logResult = runtime::Error("dial unixgram /var/run/log: no such file");
    InitOutcome o = run(with({"-log-type=syslog"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(run.rec.syslogTag, "hux-os-metrics");
  }
}

TEST(ConfigInitTest, LogOutputChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string call;  // the log output hook called, "" for none
    std::string path;
    std::int64_t maxSize;
    int maxBackups;
    int level;
  };
  const Case cases[] = {
      {"file defaults", {}, "logfile", "/var/log/pellmoss/hux-os-metrics.log", 50000000, 5, 4},
      {"file in another dir",
       {"-log-dir=/tmp/x//y/", "-log-max-size=0", "-log-max-backups=0"},
       "logfile",
       "/tmp/x/y/hux-os-metrics.log",
       0,
       0,
       4},
      {"huge size saturates",
       {"-log-max-size=9223372036854775807"},
       "logfile",
       "/var/log/pellmoss/hux-os-metrics.log",
       INT64_MAX,
       5,
       4},
      {"syslog", {"-log-type=syslog", "-log-level=6"}, "syslog", "", 0, 0, 6},
      {"stderr", {"-log-type=stderr", "-log-level=9"}, "", "", 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run;
    InitOutcome o = run(with(c.extra));
    ASSERT_FALSE(o.exit) << o.message;
    const bool file =
        std::find(run.rec.calls.begin(), run.rec.calls.end(), "logfile") != run.rec.calls.end();
    const bool sys =
        std::find(run.rec.calls.begin(), run.rec.calls.end(), "syslog") != run.rec.calls.end();
    EXPECT_EQ(file, c.call == "logfile");
    EXPECT_EQ(sys, c.call == "syslog");
    if (file) {
      EXPECT_EQ(run.rec.logfilePath, c.path);
      EXPECT_EQ(run.rec.logfileOptions.MaxSize, c.maxSize);
      EXPECT_EQ(run.rec.logfileOptions.MaxBackups, c.maxBackups);
    }
    EXPECT_EQ(run.rec.level, c.level);
  }
}

TEST(ConfigInitTest, SourcesReachTheValues) {
  // The agent's own file comes first in the list, so it wins over the suite-wide one.
  const auto fixtures = hux::testing::SourceDir() / "tests" / "fixtures" / "config";
  const std::string own = (fixtures / "hux-os-metrics.conf").string();
  const std::string global = (fixtures / "global.conf").string();
  Launch run;
  run.configFiles = own + "," + global;
  run.env = {"HUX_LOG_TYPE=stderr", "HUX_COUNT_FILE_DESCRIPTORS=false", "HUX_LOG_LEVEL=abc"};
  run.rec.fetchResult = std::map<std::string, std::string>{
      {"max-processes", "1"}, {"enable-cloud-tags", "true"}, {"not-an-option", "x"}};
  InitOutcome o = run({"-aggr-uri=a:1,,b:2", "-robust-timeout=1m30s"});
  ASSERT_FALSE(o.exit) << o.message;
  const AgentOptions& v = Values();
  EXPECT_EQ(v.apiToken, "agent-own-token");
  EXPECT_EQ(v.hostId, 9u);
  EXPECT_EQ(v.maxProcesses, 7);
  EXPECT_EQ(v.logMaxSize, 20);
  EXPECT_EQ(v.logDir, "/var/log/pellmoss-suite/");
  EXPECT_EQ(v.diskFullThresholdWarn, 12.5);
  EXPECT_FALSE(v.enableCloudwatch);
  EXPECT_EQ(v.tagsSyncMode, "mirror");
  EXPECT_TRUE(v.enableCloudTags);
  EXPECT_EQ(v.logType, "stderr");
  EXPECT_EQ(v.logLevel, 4);
  EXPECT_EQ(v.countFileDescriptorsMode, 2);
  EXPECT_EQ(v.aggrUri.Items(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(v.robustTimeout, std::chrono::seconds(90));

  config::CurrentOptions cur = Registry().CurrentConfig();
  EXPECT_EQ(cur.at("api-token").Value, "<sensitive>");
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Source, "cfgfile");
  EXPECT_EQ(cur.at("aggr-uri").Source, "cmdline");
  EXPECT_EQ(cur.at("log-type").Source, "environ");
  EXPECT_EQ(cur.at("enable-cloud-tags").Source, "api");
  EXPECT_EQ(cur.at("max-processes").Source, "cfgfile");
  EXPECT_EQ(cur.at("robust-timeout").Value, "1m30s");
  EXPECT_EQ(cur.at("log-level").Source, "");
  EXPECT_EQ(cur.count("help-secret"), 1u);
}

TEST(ConfigInitTest, InformationalTexts) {
  {
    Launch run;
    ASSERT_EQ(run({"-license"}).status, 0);
    const std::string out = run.out.str();
    EXPECT_EQ(out, std::string(LicenseNotice()) + "\n");
    for (const char* part : {"Boost Software License - Version 1.0", "Apache License", "OpenSSL",
                             "zlib", "nlohmann-json", "Pellmoss Terms of Service"}) {
      SCOPED_TRACE(part);
      EXPECT_NE(out.find(part), std::string::npos);
    }
    // Only what the agent links is named: nothing links {fmt}.
    EXPECT_EQ(out.find("{fmt}"), std::string::npos);
  }
  {
    Launch run;
    ASSERT_EQ(run({"-version"}).status, 0);
    EXPECT_EQ(run.out.str(), "hux-os-metrics version 1.8.447\n");
  }
  {
    Launch run;
    ASSERT_EQ(run({"-build-version"}).status, 0);
    EXPECT_EQ(run.out.str(), std::string(BuildDescription()) + "\n");
    EXPECT_EQ(run.out.str().rfind("# Built ", 0), 0u);
    EXPECT_EQ(run.out.str().find('\n'), run.out.str().size() - 1);
  }
  {
    Launch run;  // the value table after every source, token masked
    run.env = {"HUX_API_TOKEN=very-secret", "HUX_PROXY_URI=socks5://me:pw@127.0.0.1:1080"};
    ASSERT_EQ(run({"-help", "-log-level=6"}).status, 0);
    const std::string out = run.out.str();
    EXPECT_NE(out.find("  -log-level                   \"6\"\n"), std::string::npos);
    EXPECT_NE(out.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
    EXPECT_NE(out.find("\"socks5://xxxxx@127.0.0.1:1080\""), std::string::npos);
    EXPECT_EQ(out.find("very-secret"), std::string::npos);
    EXPECT_EQ(out.find(":pw@"), std::string::npos);
  }
}

// The help outputs with every default, compared byte for byte. The build description
// differs from build to build and is replaced by a marker.
std::string helpOutput(const std::vector<std::string>& args) {
  Launch run;
  run.configFiles.reset();  // the real default list, so its default text shows
  InitOutcome o = run(args);
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 0);
  std::string out = run.out.str();
  const std::string build(BuildDescription());
  for (std::size_t at = out.find(build); at != std::string::npos; at = out.find(build, at)) {
    out.replace(at, build.size(), "<build description>");
  }
  return out;
}

class HelpGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"/etc/pellmoss/hux-os-metrics.conf", "/etc/pellmoss/global.conf"}) {
      if (std::filesystem::exists(f)) {
        GTEST_SKIP() << f << " exists on this host and would change the value table";
      }
    }
  }
};

TEST_F(HelpGoldenTest, Help) {
  const std::string out = helpOutput({"-help"});
  EXPECT_EQ(hux::testing::CompareGolden("help.txt", out), "");
  EXPECT_EQ(out, helpOutput({"-h"}));
  for (const char* hidden : {"-help-secret=", "-h=", "-build-version=", "-robust-rate=",
                             "-dry-run=", "  -h ", "  -license "}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(out.find(hidden), std::string::npos);
  }
}

TEST_F(HelpGoldenTest, HelpSecret) {
  const std::string out = helpOutput({"-help-secret"});
  EXPECT_EQ(hux::testing::CompareGolden("help-secret.txt", out), "");
  for (const char* hidden : {"  -help-secret=\"false\"", "  -h=\"false\"",
                             "  -build-version=\"false\"", "  -robust-rate=\"1\""}) {
    SCOPED_TRACE(hidden);
    EXPECT_NE(out.find(hidden), std::string::npos);
  }
}

TEST_F(HelpGoldenTest, HelpJson) {
  const std::string out = helpOutput({"-help-json"});
  EXPECT_EQ(hux::testing::CompareGolden("help.json", out), "");
  EXPECT_EQ(out.rfind(R"({"name":"hux-os-metrics","version":"1.8.447",)", 0), 0u);
  EXPECT_EQ(out.find("scope"), std::string::npos);
  EXPECT_EQ(out.find("\"robust-rate\""), std::string::npos);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// The option table is the only place an option's facts are written; these are the mistakes
// a table invites and nothing else would notice.
TEST(OptionTableTest, RowsAreConsistent) {
  const std::vector<OptionRow>& table = OptionTable();
  std::set<std::string> names;
  std::vector<int> ranks;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionRow& row = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "the name is on two rows";
    EXPECT_FALSE(row.help.empty());
    if (row.hidden > 0) {
      ranks.push_back(row.hidden);
    }
    // Two rows bound to one member would leave one option without effect.
    for (std::size_t j = 0; j < i; ++j) {
      const OptionRow& other = table[j];
      if (row.binding.index() != other.binding.index()) {
        continue;
      }
      const bool same = std::visit(
          [&other](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            return f.member == std::get<F>(other.binding).member;
          },
          row.binding);
      EXPECT_FALSE(same) << "the member of " << other.name;
    }
  }
  // The hidden places run 1..n without gaps or doubles.
  std::sort(ranks.begin(), ranks.end());
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    EXPECT_EQ(ranks[i], static_cast<int>(i) + 1);
  }
}

// What the registry holds after start-up is what the rows say: defaults written into the
// members, marks applied, help texts as given.
TEST(OptionTableTest, RegistryFollowsTheRows) {
  Launch run;
  InitOutcome o = run(with({"-log-type=stderr", "-fetch-config=false"}));
  ASSERT_FALSE(o.exit) << o.message;
  const std::set<std::string> hidden(Registry().Hidden().begin(), Registry().Hidden().end());
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(row.name);
    const config::Flag* flag = Registry().Lookup(row.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->usage, row.help);
    EXPECT_EQ(hidden.count(row.name), row.hidden > 0 ? 1u : 0u);
    EXPECT_EQ(Registry().IsSensitive(row.name), row.shown == Shown::kSecret);
  }
  const AgentOptions& v = Values();
  EXPECT_EQ(v.robustTimeout, std::chrono::seconds(5));
  EXPECT_EQ(v.apiUri, "https://api.pellmoss.com/api");
  EXPECT_EQ(v.aggrUri.Items(),
            (std::vector<std::string>{"{RUNDIR}/hux-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_TRUE(v.enableOomEvents);
  EXPECT_EQ(v.maxProcesses, 100);
  EXPECT_EQ(v.countFileDescriptors.String(), "auto");
  EXPECT_EQ(Registry().ShownValue(*Registry().Lookup("proxy-uri")), "");
  ASSERT_TRUE(Registry().Set("proxy-uri", "http://me:pw@proxy:3128/"));
  EXPECT_EQ(Registry().ShownValue(*Registry().Lookup("proxy-uri")), "http://xxxxx@proxy:3128/");
}

}  // namespace
}  // namespace hux::agent::options
