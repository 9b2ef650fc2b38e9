#pragma once

// What the import's tests share: times in RFC 3339, captured lines by level, and series as
// Google answers them.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/gcp/metric_client.h"
#include "runtime/clock.h"

namespace hux::gcp::testing {

inline runtime::WallTime at(const char* rfc3339) { return ParseRfc3339(rfc3339).Value(); }

// Captured lines as "LEVEL text", without the process id.
inline std::string levelled(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    if (line.size() > 2 && line[0] == '[') {
      size_t close = line.find(']');
      std::string rest = line.substr(close + 1);
      if (rest.rfind(" pid[", 0) == 0) {
        rest = rest.substr(rest.find(']') + 1);
      }
      line = line.substr(1, close - 1) + rest;
    }
    out += line + "\n";
  }
  return out;
}

// One point of a stand-in series: its interval and its value as the JSON of a TypedValue.
struct FakePoint {
  std::string start, end, value;
};

inline std::string seriesJson(const std::string& type, std::vector<FakePoint> pts, const char* kind,
                              const char* valueType) {
  nlohmann::json points = nlohmann::json::array();
  for (auto it = pts.rbegin(); it != pts.rend(); ++it) {  // newest first, as Google sends them
    points.push_back({{"interval", {{"startTime", it->start}, {"endTime", it->end}}},
                      {"value", nlohmann::json::parse(it->value)}});
  }
  nlohmann::json ts = {{"metric", {{"type", type}, {"labels", {{"instance_name", "instance-1"}}}}},
                       {"resource",
                        {{"type", "gce_instance"},
                         {"labels",
                          {{"instance_id", "4624337448093162893"},
                           {"zone", "us-central1-a"},
                           {"project_id", "my-project"}}}}},
                       {"metricKind", kind},
                       {"valueType", valueType},
                       {"points", points}};
  return ts.dump();
}

}  // namespace hux::gcp::testing
