#include "agent/gcp/metric_unit.h"

#include "telemetry/scrub.h"

namespace hux::gcp {

namespace {

struct UnitRow {
  std::string_view unit;
  double factor;
  std::string_view suffix;
};

// Times become microseconds, fractions of one become percent.
constexpr UnitRow kUnits[] = {
    {"", 1, ""},
    {"1", 1, ""},
    {"us", 1, ".time_us"},
    {"ms", 1000, ".time_us"},
    {"s", 1000000, ".time_us"},
    {"d", 86400000000.0, ".time_us"},
    {"By", 1, ".bytes"},
    {"10^2.%", 100, ".percent"},
};

const UnitRow* findUnit(std::string_view u) {
  for (const auto& row : kUnits) {
    if (row.unit == u) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

runtime::Result<std::string> NormalizeUnit(std::string_view unit) {
  std::string out;
  size_t i = 0;
  while (i < unit.size()) {
    size_t open = unit.find('{', i);
    if (open == std::string_view::npos) {
      out.append(unit.substr(i));
      break;
    }
    size_t close = unit.find('}', open);
    if (close == std::string_view::npos) {
      return runtime::Error("invalid annotation");
    }
    out.append(unit.substr(i, open - i));
    i = close + 1;
  }
  return out;
}

double UnitFactor(std::string_view normalizedUnit) {
  const UnitRow* row = findUnit(normalizedUnit);
  return row ? row->factor : 0;
}

std::optional<std::string> ConvertGCMetricNameToTAMBER(std::string_view type,
                                                       std::string_view unit) {
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return std::nullopt;
  }
  std::string_view service = type.substr(0, slash);
  std::string_view path = type.substr(slash + 1);
  size_t dot = service.find('.');
  if (dot == std::string_view::npos || dot == 0 || service.substr(dot + 1) != kGoogleApiDomain) {
    return std::nullopt;
  }
  std::string raw = "gcp.apis." + std::string(service.substr(0, dot)) + ".";
  for (char c : path) {
    raw += c == '/' ? '.' : c;
  }
  std::string name = telemetry::ScrubMetricName(raw);
  if (name.empty() || name.back() == '.' || name.find("..") != std::string::npos) {
    return std::nullopt;
  }
  auto u = NormalizeUnit(unit);
  if (!u) {
    return std::nullopt;
  }
  const UnitRow* row = findUnit(*u);
  if (row == nullptr) {
    return std::nullopt;
  }
  std::string_view suffix = row->suffix;
  if (*u == "By") {
    std::string_view last = name;
    if (size_t p = last.rfind('.'); p != std::string_view::npos) {
      last = last.substr(p + 1);
    }
    if (last.find("bytes") != std::string_view::npos) {
      suffix = "";
    }
  }
  return name + std::string(suffix);
}

}  // namespace hux::gcp
