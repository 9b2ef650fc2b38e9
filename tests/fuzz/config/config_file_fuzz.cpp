// A configuration file of any content, read into a program with an option of every kind:
// syntax errors, deep nesting, numbers past 64 bits or past a double, values of the wrong
// kind, duplicate and unknown names. Parse must answer with the options set or an error.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/slices.h"

using namespace hux;

namespace {

const std::string& configPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/hux-config-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::abort();
    }
    return std::string(dir) + "/agent.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = configPath();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  config::Config cfg;
  std::ostringstream out;
  cfg.Name = "prog";
  cfg.ConfigFile = path;
  cfg.SetEnviron([] { return std::vector<std::string>{}; });
  cfg.SetOutput(out);
  cfg.Init();
  std::int64_t level = 0, maxSize = 0;
  std::uint64_t hostId = 0;
  double rate = 0;
  std::chrono::nanoseconds interlude{};
  std::string token, proxy;
  bool fetch = false;
  config::StringSlice aggr{"a"};
  cfg.IntVar(&level, "log-level", 4, "Logging level");
  cfg.IntVar(&maxSize, "log-max-size", 50, "Max. size");
  cfg.UintVar(&hostId, "host-id", 0, "Host");
  cfg.Float64Var(&rate, "robust-rate", 1, "Rate");
  cfg.DurationVar(&interlude, "fault-interlude", std::chrono::minutes(2), "Interlude");
  cfg.StringVar(&token, "api-token", "", "Token");
  cfg.StringVar(&proxy, "proxy-uri", "", "Proxy");
  cfg.BoolVar(&fetch, "fetch-config", true, "Fetch");
  cfg.Var(aggr, "aggr-uri", "Aggregators");
  cfg.MarkSensitive("api-token");
  if (auto r = cfg.Parse(std::vector<std::string>{})) {
    (void)cfg.CurrentConfig();
  } else {
    (void)r.Err().Message();
  }
  return 0;
}
