#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/env.h"
#include "text/text.h"
#include "temp_dir.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;

// The parameter store as the service answers: only parameters directly under the path,
// in pages of `pageSize`, continued by a numeric token.
class FakeStore {
 public:
  std::map<std::string, std::string> params;
  std::size_t pageSize = 10;
  std::optional<runtime::Error> fail;
  std::string failPath;      // empty: every request fails when `fail` is set
  bool repeatToken = false;  // answers every page with the same continuation token
  bool nullEntries = false;  // puts absent entries and a bare-prefix entry into each page
  std::vector<std::string> requests;

  runtime::Result<ParameterStoreClient::Page> Get(const std::string& path, bool decrypt,
                                                  const std::optional<std::string>& token) {
    requests.push_back(path + (token ? "#" + *token : ""));
    EXPECT_TRUE(decrypt);
    if (fail && (failPath.empty() || failPath == path)) {
      return *fail;
    }
    std::vector<std::pair<std::string, std::string>> kids;
    for (const auto& [name, value] : params) {
      if (name.compare(0, path.size(), path) == 0 &&
          name.find('/', path.size()) == std::string::npos) {
        kids.emplace_back(name, value);
      }
    }
    const std::size_t start = token ? std::stoul(*token) : 0;
    ParameterStoreClient::Page page;
    if (nullEntries) {
      page.parameters.push_back(std::nullopt);
      page.parameters.push_back(ParameterStoreClient::Parameter{path, "x"});
      page.parameters.push_back(ParameterStoreClient::Parameter{std::nullopt, "x"});
    }
    for (std::size_t i = start; i < kids.size() && i < start + pageSize; ++i) {
      page.parameters.push_back(ParameterStoreClient::Parameter{kids[i].first, kids[i].second});
    }
    if (repeatToken) {
      page.nextToken = "0";
    } else if (start + pageSize < kids.size()) {
      page.nextToken = std::to_string(start + pageSize);
    }
    return page;
  }
};

class ForwardingClient : public ParameterStoreClient {
 public:
  explicit ForwardingClient(FakeStore& s) : s_(s) {}
  runtime::Result<Page> GetParametersByPath(const std::string& path, bool withDecryption,
                                            const std::optional<std::string>& token) override {
    return s_.Get(path, withDecryption, token);
  }

 private:
  FakeStore& s_;
};

// A small program with a few options of each kind, its environment and output captured.
struct Program {
  Config cfg;
  std::vector<std::string> env;
  std::ostringstream out;
  FakeStore store;

  std::int64_t logLevel = 0;
  std::int64_t logMaxSize = 0;
  std::uint64_t hostId = 0;
  double rate = 0;
  std::chrono::nanoseconds interlude{};
  std::string apiToken, proxyUri, logType;
  bool fetchConfig = false;
  StringSlice aggr{"a", "b"};

  explicit Program(std::string configFiles = "") {
    cfg.Name = "prog";
    cfg.Version = Version("1.2.3");
    cfg.Synopsis = "a test program.";
    cfg.EnvPrefix = "HUX";
    cfg.ConfigFile = std::move(configFiles);
    cfg.BuildVersion = "# Built for tests";
    cfg.SetEnviron([this] { return env; });
    cfg.SetOutput(out);
    cfg.SetParameterStoreFactory(
        [this]() -> runtime::Result<std::unique_ptr<ParameterStoreClient>> {
          return std::unique_ptr<ParameterStoreClient>(new ForwardingClient(store));
        });
    cfg.Init();
    cfg.IntVar(&logLevel, "log-level", 4, "Logging level");
    cfg.IntVar(&logMaxSize, "log-max-size", 50, "Max. size");
    cfg.UintVar(&hostId, "host-id", 0, "Host");
    cfg.Float64Var(&rate, "robust-rate", 1, "Rate");
    cfg.DurationVar(&interlude, "fault-interlude", 2min, "Interlude");
    cfg.StringVar(&apiToken, "api-token", "", "Token");
    cfg.StringVar(&proxyUri, "proxy-uri", "", "Proxy");
    cfg.StringVar(&logType, "log-type", "file", "Type");
    cfg.BoolVar(&fetchConfig, "fetch-config", true, "Fetch");
    cfg.Var(aggr, "aggr-uri", "Aggregators");
    cfg.MarkSensitive("api-token");
    cfg.SetDisplayFilter("proxy-uri", text::MaskUriUserinfo);
  }

  std::string Source(const std::string& name) { return cfg.CurrentConfig().at(name).Source; }
};

TEST(ConfigTest, PrecedenceAcrossAllSources) {
  // Each source offers log-level its own number: cmdline 1, environ 2, first file 3,
  // second file 4, parameter store 5, API 6.
  struct Case {
    const char* name;
    bool cmdline, environ, file1, file2, store, api;
    std::int64_t want;
    const char* source;
  };
  const Case cases[] = {
      {"all", true, true, true, true, true, true, 1, "cmdline"},
      {"no cmdline", false, true, true, true, true, true, 2, "environ"},
      {"files and below", false, false, true, true, true, true, 3, "cfgfile"},
      {"second file", false, false, false, true, true, true, 4, "cfgfile"},
      {"store and api", false, false, false, false, true, true, 5, "awsps"},
      {"api only", false, false, false, false, false, true, 6, "api"},
      {"none", false, false, false, false, false, false, 4, ""},
      {"cmdline beats a file", true, false, true, false, false, false, 1, "cmdline"},
      {"environ beats the store", false, true, false, false, true, false, 2, "environ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string f1 = dir.WriteFile("one.conf", c.file1 ? R"({"log-level": 3})" : "{}");
    const std::string f2 = dir.WriteFile("two.conf", c.file2 ? R"({"log-level": 4})" : "{}");
    Program p(f1 + "," + f2);
    if (c.environ) {
      p.env.push_back("HUX_LOG_LEVEL=2");
    }
    if (c.store) {
      p.store.params["/p/log-level"] = "5";
    }
    std::vector<std::string> args = {"-parameter-store-prefix=/p"};
    if (c.cmdline) {
      args.push_back("-log-level=1");
    }
    p.cfg.SetCommandLine(args);
    auto r = p.cfg.Parse();
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    ASSERT_EQ(*r, ParseEnd::kContinue);
    if (c.api) {
      p.cfg.SetMultipleWithSource("api", {{"log-level", "6"}});
    }
    EXPECT_EQ(p.logLevel, c.want);
    EXPECT_EQ(p.Source("log-level"), c.source);
  }
}

TEST(ConfigTest, EnvironmentEntries) {
  Program p;
  p.env = {
      "HUX_LOG_TYPE=syslog", "HUX_LOG_LEVEL=abc",   "HUX_API_TOKEN=a=b", "HUX_=x",
      "hux_host_id=5",       "OTHER_HOST_ID=5",     "HUX_HOST_ID",       "HUX_NOT_AN_OPTION=1",
      "__HUX_SUPERVISOR=1",  "HUX_AGGR_URI=u1,,u2",
  };
  ASSERT_TRUE(p.cfg.Parse().Ok());
  EXPECT_EQ(p.logType, "syslog");
  EXPECT_EQ(p.Source("log-type"), "environ");
  EXPECT_EQ(p.logLevel, 4) << "a rejected value keeps the default";
  EXPECT_EQ(p.Source("log-level"), "");
  EXPECT_EQ(p.apiToken, "a=b");
  EXPECT_EQ(p.hostId, 0u);
  EXPECT_EQ(p.aggr.Items(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(p.out.str(), "") << "the registry prints nothing about rejected values";

  auto n = Normalize("HUX", {"HUX_LOG_MAX_SIZE=7", "HUX_Mixed_Case=1", "HUX_=e", "HUXLOG=1"});
  EXPECT_EQ(n, (std::map<std::string, std::string>{
                   {"log-max-size", "7"}, {"mixed-case", "1"}, {"", "e"}}));
}

TEST(ConfigTest, CommandLineSourcesAndExplicitLists) {
  {
    Program p;
    p.env = {"HUX_LOG_TYPE=syslog"};
    p.cfg.SetCommandLine({"-log-type", "stderr", "-proxy-uri="});
    ASSERT_TRUE(p.cfg.Parse().Ok());
    EXPECT_EQ(p.logType, "stderr");
    EXPECT_EQ(p.Source("log-type"), "cmdline");
    EXPECT_EQ(p.Source("proxy-uri"), "") << "an empty text did not change the option";
  }
  {
    Program p;
    p.cfg.SetCommandLine({"-host-id=1"});
    ASSERT_TRUE(p.cfg.Parse({"-host-id=9", "-fetch-config=false"}).Ok());
    EXPECT_EQ(p.hostId, 9u);
    EXPECT_FALSE(p.fetchConfig);
    EXPECT_EQ(p.Source("host-id"), "args");
    EXPECT_EQ(p.Source("fetch-config"), "args");
  }
  {
    Program p;
    p.cfg.SetCommandLine({"-host-id=x"});
    auto r = p.cfg.Parse();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "invalid value \"x\" for flag -host-id: parse error");
  }
}

TEST(ConfigTest, EnvPrefixWithEqualsFailsFirst) {
  Program p;
  p.cfg.EnvPrefix = "HUX=";
  p.cfg.SetCommandLine({"-no-such-option"});
  auto r = p.cfg.Parse();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "invalid character in environment prefix: '='");
}

TEST(ConfigTest, ConfigurationFileValues) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: parses
    std::string option;
    std::string value;
  };
  const Case cases[] = {
      {"unknown member ignored", R"({"log-level": 6, "some-other-name": 1})", "", "log-level", "6"},
      {"number from one million", R"({"log-max-size": 1000000})", "", "log-max-size", "1000000"},
      {"exponent form of a whole number", R"({"log-max-size": 2.5e7})", "", "log-max-size",
       "25000000"},
      {"largest unsigned", R"({"host-id": 18446744073709551615})", "", "host-id",
       "18446744073709551615"},
      {"whole number as a float", R"({"host-id": 7.0})", "", "host-id", "7"},
      {"string of one million", R"({"log-max-size": "1000000"})", "", "log-max-size", "1000000"},
      {"below one million", R"({"log-max-size": 999999})", "", "log-max-size", "999999"},
      {"fraction for an int", R"({"log-level": 1.5})",
       "invalid value \"1.5\" for option log-level: parse error", "", ""},
      // A number the option refuses is quoted as the file wrote it, not as the double it
      // was read into.
      {"whole number beyond an int", R"({"log-level": 1e30})",
       "invalid value \"1e30\" for option log-level: value out of range", "", ""},
      {"digits beyond 64 bits", R"({"host-id": 18446744073709551616})",
       "invalid value \"18446744073709551616\" for option host-id: value out of range", "", ""},
      {"digits beyond 64 bits, a nested twin before", R"({"x": {"host-id": 1.5}, "host-id": )"
       R"(123456789012345678901234567890})",
       "invalid value \"123456789012345678901234567890\" for option host-id: value out of range",
       "", ""},
      {"negative for an unsigned", R"({"host-id": -1})",
       "invalid value \"-1\" for option host-id: parse error", "", ""},
      {"bad text for an int", R"({"log-level": "x"})",
       "invalid value \"x\" for option log-level: parse error", "", ""},
      {"fraction", R"({"robust-rate": 0.5})", "", "robust-rate", "0.5"},
      {"tiny fraction", R"({"robust-rate": 0.00001})", "", "robust-rate", "1e-05"},
      {"large float", R"({"robust-rate": 2.5e7})", "", "robust-rate", "2.5e+07"},
      {"bool", R"({"fetch-config": false})", "", "fetch-config", "false"},
      {"duration text", R"({"fault-interlude": "90s"})", "", "fault-interlude", "1m30s"},
      {"list text", R"({"aggr-uri": "x,y"})", "", "aggr-uri", "x,y"},
      {"null for a string", R"({"proxy-uri": null})", "", "proxy-uri", "<nil>"},
      {"null for an int", R"({"log-level": null})",
       "invalid value \"<nil>\" for option log-level: parse error", "", ""},
      {"array for a string", R"({"log-type": ["a", 1, true, null]})", "", "log-type",
       "[a 1 true <nil>]"},
      {"object for a string", R"({"log-type": {"b": [1], "a": "x"}})", "", "log-type",
       "map[a:x b:[1]]"},
      {"last duplicate wins", R"({"log-level": 5, "log-level": 6})", "", "log-level", "6"},
      {"empty file", "", "unexpected end of JSON input", "", ""},
      {"blank file", " \n", "unexpected end of JSON input", "", ""},
      {"truncated", R"({"log-level": 5)", "unexpected end of JSON input", "", ""},
      {"not an object", "[1, 2]", "json: cannot unmarshal array into an object of option values",
       "", ""},
      {"text after the object", R"({"log-level": 5} x)",
       "invalid character 'x' after top-level value", "", ""},
      {"number beyond a double", R"({"robust-rate": 1e999})",
       "number 1e999 is out of range of a 64-bit float", "", ""},
      {"deep value of an unknown name",
       R"({"x": )" + std::string(50000, '[') + std::string(50000, ']') + "}",
       "JSON input nested deeper than 128 levels", "", ""},
      {"deep value of an option",
       R"({"log-type": )" + std::string(50000, '[') + std::string(50000, ']') + "}",
       "JSON input nested deeper than 128 levels", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.WriteFile("a.conf", c.content);
    Program p(file);
    auto r = p.cfg.Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), file + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    CurrentOptions cur = p.cfg.CurrentConfig();
    EXPECT_EQ(cur.at(c.option).Value, c.value);
    EXPECT_EQ(cur.at(c.option).Source, "cfgfile");
  }
  testing::TempDir dir;
  const std::string bad = dir.WriteFile("bad.conf", "{x}");
  Program p(bad);
  auto r = p.cfg.Parse();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), bad + ": invalid character 'x' at offset 1 of JSON input");
}

TEST(ConfigTest, FileStrictness) {
  testing::TempDir dir;
  const std::string missing = (dir.Path() / "missing.conf").string();
  const std::string subdir = (dir.Path() / "sub").string();
  std::filesystem::create_directories(subdir);
  // Nobody ever writes to it: a reader that waits for a writer waits for good.
  const std::string fifo = (dir.Path() / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string openError = "open " + missing + ": no such file or directory";
  // Blanks after an object are valid JSON: only the size makes this file wrong.
  const std::string huge = dir.WriteFile("huge.conf", "{}" + std::string(16 * 1024 * 1024, ' '));
  const std::string hugeError =
      "read " + huge + ": larger than 16777216 bytes, not a configuration file";
  struct Case {
    const char* name;
    std::string defaults;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"given on the command line", "", {"-config-file", missing}, {}, openError},
      {"given, not strict", "", {"-config-file", missing, "-config-file-strict=false"}, {}, ""},
      {"given in the environment", "", {}, {"HUX_CONFIG_FILE=" + missing}, openError},
      {"default list", missing + "," + missing, {}, {}, ""},
      {"a directory", "", {"-config-file", subdir}, {}, ""},
      {"a FIFO", "", {"-config-file", fifo}, {}, ""},
      {"a FIFO in the default list", fifo + "," + missing, {}, {}, ""},
      {"too large, given", "", {"-config-file", huge}, {}, hugeError},
      {"too large, in the default list", missing + "," + huge, {}, {}, hugeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.defaults);
    p.env = c.env;
    p.cfg.SetCommandLine(c.args);
    auto r = p.cfg.Parse();
    if (c.error.empty()) {
      EXPECT_TRUE(r.Ok()) << r.Err().Message();
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.error);
    }
  }
}

// Which files are read is decided with the same precedence as every other option, and what
// the trial pass read leaves nothing behind.
TEST(ConfigTest, CommandLineNamesTheFilesOverTheEnvironment) {
  testing::TempDir dir;
  const std::string named = dir.WriteFile("named.conf", R"({"log-level": 6})");
  const std::string fromEnv =
      dir.WriteFile("env.conf", R"({"log-type": "syslog", "parameter-store-prefix": "/p"})");
  Program p;
  p.env = {"HUX_CONFIG_FILE=" + fromEnv};
  p.store.params["/p/host-id"] = "5";
  p.cfg.SetCommandLine({"-config-file", named});
  ASSERT_TRUE(p.cfg.Parse().Ok());
  EXPECT_EQ(p.logLevel, 6);
  EXPECT_EQ(p.logType, "file");
  EXPECT_EQ(p.hostId, 0u);
  EXPECT_TRUE(p.store.requests.empty());
  EXPECT_EQ(p.cfg.ConfigFile, named);
  EXPECT_EQ(p.Source("config-file"), "cmdline");
  EXPECT_EQ(p.Source("log-type"), "");
}

TEST(ConfigTest, EarlierFileWinsAndHigherSourcesStay) {
  testing::TempDir dir;
  const std::string own = dir.WriteFile("own.conf", R"({"api-token": "own", "log-type": "f1"})");
  const std::string global =
      dir.WriteFile("global.conf", R"({"api-token": "global", "host-id": "7", "log-level": 2})");
  Program p(own + "," + global);
  p.env = {"HUX_LOG_TYPE=syslog"};
  p.cfg.SetCommandLine({"-log-level=5"});
  ASSERT_TRUE(p.cfg.Parse().Ok());
  EXPECT_EQ(p.apiToken, "own");
  EXPECT_EQ(p.hostId, 7u);
  EXPECT_EQ(p.logType, "syslog");
  EXPECT_EQ(p.logLevel, 5);
  EXPECT_EQ(p.Source("host-id"), "cfgfile");
  EXPECT_EQ(p.Source("log-type"), "environ");
  EXPECT_EQ(p.Source("log-level"), "cmdline");
}

TEST(ConfigTest, InformationalOptionsAnswerInOrder) {
  testing::TempDir dir;
  const std::string bad = dir.WriteFile("bad.conf", "{");
  const std::string huge = dir.WriteFile("huge.conf", R"({"x": 1e999})");
  const std::string missing = (dir.Path() / "missing.conf").string();
  const std::string good = dir.WriteFile("good.conf", R"({"log-level": 6})");
  struct Case {
    const char* name;
    std::string files;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
    std::string output;  // checked as a prefix
  };
  const Case cases[] = {
      {"version", "", {"-version"}, {}, "", "prog version 1.2.3\n"},
      {"version from the environment", "", {}, {"HUX_VERSION=1"}, "", "prog version 1.2.3\n"},
      {"build version", "", {"--build-version"}, {}, "", "# Built for tests\n"},
      {"invalid file fails before version",
       bad,
       {"-version"},
       {},
       bad + ": unexpected end of JSON input",
       ""},
      {"number beyond a double fails before version",
       huge,
       {"-version"},
       {},
       huge + ": number 1e999 is out of range of a 64-bit float",
       ""},
      {"missing strict file does not stop version",
       "",
       {"-version", "-config-file", missing},
       {},
       "",
       "prog version 1.2.3\n"},
      {"missing strict file stops help",
       "",
       {"-help", "-config-file", missing},
       {},
       "open " + missing + ": no such file or directory",
       ""},
      {"help", good, {"-h"}, {}, "", "prog is a test program.\n\n"},
      {"help json", "", {"-help-json"}, {}, "", R"({"name":"prog","version":"1.2.3",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.files);
    p.env = c.env;
    p.cfg.SetCommandLine(c.args);
    auto r = p.cfg.Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.error);
      EXPECT_EQ(p.out.str(), "");
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(*r, ParseEnd::kAnswered);
    EXPECT_EQ(p.out.str().substr(0, c.output.size()), c.output);
  }
}

TEST(ConfigTest, HelpShowsValuesAfterEverySource) {
  testing::TempDir dir;
  Program p(dir.WriteFile("a.conf", R"({"log-type": "stderr"})"));
  p.env = {"HUX_LOG_LEVEL=6", "HUX_API_TOKEN=secret-token"};
  p.store.params["/p/host-id"] = "77";
  p.cfg.SetCommandLine(
      {"-help", "-parameter-store-prefix=/p", "-proxy-uri=socks5://user:hunter2@127.0.0.1:1080"});
  ASSERT_EQ(p.cfg.Parse().Value(), ParseEnd::kAnswered);
  const std::string out = p.out.str();
  EXPECT_NE(out.find("  -log-level                   \"6\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -log-type                    \"stderr\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -host-id                     \"77\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_NE(out.find("\"socks5://xxxxx@127.0.0.1:1080\""), std::string::npos);
  EXPECT_EQ(out.find("secret-token"), std::string::npos);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST(ConfigTest, ParameterStorePrefixFromAFileReachesTheStore) {
  testing::TempDir dir;
  Program p(dir.WriteFile("a.conf", R"({"parameter-store-prefix": "/p"})"));
  p.store.params = {{"/p/api-token", "t"}, {"/p/host-id", "42"}, {"/p/sub/log-type", "syslog"}};
  ASSERT_TRUE(p.cfg.Parse().Ok());
  EXPECT_EQ(p.apiToken, "t");
  EXPECT_EQ(p.hostId, 42u);
  EXPECT_EQ(p.logType, "file") << "a parameter below a sub-path is not read";
  EXPECT_EQ(p.Source("host-id"), "awsps");
  EXPECT_EQ(p.store.requests, (std::vector<std::string>{"/p/"}));
}

TEST(ConfigTest, ParameterStoreReading) {
  struct Case {
    const char* name;
    std::string prefixes;
    std::map<std::string, std::string> params;
    std::size_t pageSize;
    bool repeatToken;
    std::map<std::string, std::string> want;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"earlier prefix wins",
       "/a,/b/",
       {{"/a/x", "1"}, {"/b/x", "2"}, {"/b/y", "3"}},
       10,
       false,
       {{"x", "1"}, {"y", "3"}},
       {"/a/", "/b/"}},
      {"pages",
       "/p",
       {{"/p/a", "1"}, {"/p/b", "2"}, {"/p/c", "3"}},
       2,
       false,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {"/p/", "/p/#2"}},
      {"a repeated token ends the paging",
       "/p",
       {{"/p/a", "1"}},
       10,
       true,
       {{"a", "1"}},
       {"/p/", "/p/#0"}},
      {"empty list", "", {{"/p/a", "1"}}, 10, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.params = c.params;
    store.pageSize = c.pageSize;
    store.repeatToken = c.repeatToken;
    store.nullEntries = true;
    ForwardingClient client(store);
    auto [got, err] = ReadParameterStore(&client, c.prefixes);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(store.requests, c.requests);
  }
  {
    FakeStore store;
    store.params = {{"/a/x", "1"}, {"/b/y", "2"}};
    store.failPath = "/b/";
    store.fail = runtime::Error("AccessDeniedException: no");
    ForwardingClient client(store);
    auto [got, err] = ReadParameterStore(&client, "/a,/b");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "AccessDeniedException: no");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"x", "1"}}))
        << "what came before the error";
  }
  EXPECT_TRUE(ReadParameterStore(nullptr, "/a").first.empty());
}

TEST(ConfigTest, ParameterStoreFailuresEndParse) {
  {
    Program p;
    p.store.fail = runtime::Error("unexpected EOF");
    p.cfg.SetCommandLine({"-parameter-store-prefix=/p"});
    auto r = p.cfg.Parse();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "unexpected EOF");
  }
  {
    Program p;
    p.cfg.SetParameterStoreFactory([]() -> runtime::Result<std::unique_ptr<ParameterStoreClient>> {
      return std::unique_ptr<ParameterStoreClient>();
    });
    p.cfg.SetCommandLine({"-parameter-store-prefix=/p"});
    auto r = p.cfg.Parse();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "failed to create ssm client");
  }
  {
    Program p;
    p.cfg.SetParameterStoreFactory([]() -> runtime::Result<std::unique_ptr<ParameterStoreClient>> {
      return runtime::Error("MissingRegion: could not find region configuration");
    });
    p.env = {"HUX_PARAMETER_STORE_PREFIX=/p"};
    auto r = p.cfg.Parse();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "MissingRegion: could not find region configuration");
  }
  {
    Program p;  // values that options reject, and unknown names, are skipped quietly
    p.store.params = {{"/p/log-level", "x"}, {"/p/nope", "1"}, {"/p/log-type", "syslog"}};
    p.cfg.SetCommandLine({"-parameter-store-prefix=/p"});
    ASSERT_TRUE(p.cfg.Parse().Ok());
    EXPECT_EQ(p.logLevel, 4);
    EXPECT_EQ(p.logType, "syslog");
  }
  {
    Program p;  // no client: the store step reads nothing
    p.cfg.SetParameterStoreFactory(nullptr);
    p.cfg.SetCommandLine({"-parameter-store-prefix=/p"});
    ASSERT_TRUE(p.cfg.Parse().Ok());
  }
}

TEST(ConfigTest, LaterSourceFillsOnlyUnsetOptions) {
  Program p;
  p.cfg.SetCommandLine({"-log-type=syslog"});
  ASSERT_TRUE(p.cfg.Parse().Ok());
  p.cfg.SetMultipleWithSource(
      "api", {{"log-type", "stderr"}, {"log-level", "bad"}, {"host-id", "12"}, {"unknown", "1"}});
  EXPECT_EQ(p.logType, "syslog");
  EXPECT_EQ(p.logLevel, 4);
  EXPECT_EQ(p.hostId, 12u);
  CurrentOptions cur = p.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("log-type").Source, "cmdline");
  EXPECT_EQ(cur.at("host-id").Source, "api");
  EXPECT_EQ(cur.at("log-level").Source, "");
  EXPECT_EQ(cur.count("unknown"), 0u);
}

TEST(ConfigTest, CurrentConfigCoversEveryOptionAndMasksSecrets) {
  Program p;
  p.env = {"HUX_API_TOKEN=tok", "HUX_PROXY_URI=http://u:p%40ss@proxy:3128/"};
  ASSERT_TRUE(p.cfg.Parse().Ok());
  CurrentOptions cur = p.cfg.CurrentConfig();
  std::vector<std::string> names;
  for (const auto& [name, opt] : cur) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "aggr-uri", "api-token", "build-version", "config-file",
                       "config-file-strict", "fault-interlude", "fetch-config", "h", "help",
                       "help-json", "host-id", "log-level", "log-max-size", "log-type",
                       "parameter-store-prefix", "proxy-uri", "robust-rate", "version"}));
  EXPECT_EQ(cur.at("api-token").Value, "<sensitive>");
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Source, "environ");
  EXPECT_EQ(cur.at("proxy-uri").Value, "http://xxxxx@proxy:3128/");
  EXPECT_FALSE(cur.at("proxy-uri").Sensitive);
  EXPECT_EQ(cur.at("fault-interlude").Value, "2m0s");
  EXPECT_EQ(cur.at("aggr-uri").Value, "a,b");
  EXPECT_EQ(cur.at("config-file-strict").Value, "true");
  EXPECT_EQ(p.apiToken, "tok") << "masking is for showing only";
}

}  // namespace
}  // namespace hux::config
