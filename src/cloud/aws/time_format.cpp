#include "cloud/aws/time_format.h"

#include <cstdio>
#include <ctime>

namespace hux::aws {

std::optional<runtime::WallTime> ParseIso8601(std::string_view s) {
  std::tm tm{};
  int used = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6) {
    return std::nullopt;
  }
  double frac = 0;
  std::size_t at = static_cast<std::size_t>(used);
  if (at < text.size() && text[at] == '.') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    frac = std::stod(std::string("0").append(text.substr(at, end - at)));
    at = end;
  }
  long offset = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int hh = 0;
    int mm = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hh, &mm) >= 1) {
      offset = (text[at] == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
    }
  } else if (at >= text.size() || (text[at] != 'Z' && text[at] != 'z')) {
    if (at < text.size()) {
      return std::nullopt;
    }
  }
  // Outside the range of the clock's nanosecond count (1678..2262) a time does not convert.
  if (tm.tm_year < 1970 || tm.tm_year > 2200) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(secs) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(frac));
}

std::string FormatIso8601(runtime::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace hux::aws
