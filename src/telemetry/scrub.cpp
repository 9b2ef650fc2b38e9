#include "telemetry/scrub.h"

namespace hux::telemetry {

namespace {

std::string scrub(std::string_view in, bool keepDots) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?' ||
        (keepDots && ch == '.')) {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

std::string ScrubMetricName(std::string_view name) { return scrub(name, true); }

std::string ScrubMetricNameComponent(std::string_view name) { return scrub(name, false); }

}  // namespace hux::telemetry
