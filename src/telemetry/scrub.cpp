#include "telemetry/scrub.h"

namespace hux::telemetry {

namespace {

// Appends the scrubbed `in` to `out`; the rules see only what this call appends.
void appendScrubbed(std::string& out, std::string_view in, bool keepDots) {
  const std::size_t start = out.size();
  for (char ch : in) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?' ||
        (keepDots && ch == '.')) {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (out.size() > start && out.back() != '_') {
      out.push_back('_');
    }
  }
}

std::string scrub(std::string_view in, bool keepDots) {
  std::string out;
  out.reserve(in.size());
  appendScrubbed(out, in, keepDots);
  return out;
}

}  // namespace

std::string ScrubMetricName(std::string_view name) { return scrub(name, true); }

std::string ScrubMetricNameComponent(std::string_view name) { return scrub(name, false); }

void AppendScrubbedComponent(std::string& out, std::string_view name) {
  appendScrubbed(out, name, false);
}

}  // namespace hux::telemetry
