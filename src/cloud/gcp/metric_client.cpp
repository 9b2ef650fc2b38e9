#include "cloud/gcp/metric_client.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "text/json_reader.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

using nlohmann::json;

std::string str(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::map<std::string, std::string> labels(const json& obj) {
  std::map<std::string, std::string> out;
  auto it = obj.find("labels");
  if (it != obj.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (v.is_string()) {
        out[k] = v.get<std::string>();
      }
    }
  }
  return out;
}

// Protobuf's JSON form writes 64-bit integers as texts, and non-finite doubles as
// "NaN", "Infinity" and "-Infinity".
runtime::Result<std::int64_t> int64Of(const json& v) {
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      size_t used = 0;
      long long n = std::stoll(s, &used);
      if (used == s.size()) {
        return static_cast<std::int64_t>(n);
      }
    } catch (...) {
    }
  }
  return runtime::Error("int64Value is not an integer");
}

runtime::Result<double> doubleOf(const json& v) {
  if (v.is_number()) {
    return v.get<double>();
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "NaN") {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (s == "Infinity") {
      return std::numeric_limits<double>::infinity();
    }
    if (s == "-Infinity") {
      return -std::numeric_limits<double>::infinity();
    }
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size()) {
        return d;
      }
    } catch (...) {
    }
  }
  return runtime::Error("doubleValue is not a number");
}

runtime::Result<std::optional<TypedValue>> typedValueOf(const json& v) {
  if (!v.is_object()) {
    return std::optional<TypedValue>();
  }
  TypedValue tv;
  if (auto it = v.find("doubleValue"); it != v.end()) {
    auto d = doubleOf(*it);
    if (!d) {
      return d.Err();
    }
    tv.kind = TypedValue::Kind::kDouble;
    tv.doubleValue = *d;
  } else if (auto it2 = v.find("int64Value"); it2 != v.end()) {
    auto n = int64Of(*it2);
    if (!n) {
      return n.Err();
    }
    tv.kind = TypedValue::Kind::kInt64;
    tv.int64Value = *n;
  } else if (auto it3 = v.find("boolValue"); it3 != v.end() && it3->is_boolean()) {
    tv.kind = TypedValue::Kind::kBool;
    tv.boolValue = it3->get<bool>();
  } else if (auto it4 = v.find("stringValue"); it4 != v.end() && it4->is_string()) {
    tv.kind = TypedValue::Kind::kString;
    tv.stringValue = it4->get<std::string>();
  } else if (v.contains("distributionValue")) {
    tv.kind = TypedValue::Kind::kDistribution;
  } else {
    return std::optional<TypedValue>();
  }
  return std::optional<TypedValue>(tv);
}

runtime::Result<std::optional<runtime::WallTime>> timeOf(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return std::optional<runtime::WallTime>();
  }
  if (!it->is_string()) {
    return runtime::Error(std::string(name) + " is not a text");
  }
  auto t = ParseRfc3339(it->get<std::string>());
  if (!t) {
    return t.Err();
  }
  return std::optional<runtime::WallTime>(*t);
}

int digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::string pathEscape(std::string_view s) {
  // Resource names are "projects/<id>": keep the slashes, escape the rest like a form.
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    std::string_view part = s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    std::string e = text::QueryEscape(part);
    for (size_t i = 0; i < e.size(); ++i) {
      out += e[i] == '+' ? std::string("%20") : std::string(1, e[i]);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

runtime::Result<runtime::WallTime> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return runtime::Error("cannot parse time " + std::string(s) + " as RFC 3339"); };
  bool ok = true;
  int year = digits(s, 0, 4, ok);
  int month = digits(s, 5, 2, ok);
  int day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok);
  int minute = digits(s, 14, 2, ok);
  int second = digits(s, 17, 2, ok);
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Our time points count nanoseconds in 64 bits: 1677-09-21 to 2262-04-11. Protobuf allows
  // years 1 to 9999, which would overflow them.
  if (!ymd.ok() || year < 1678 || year > 2261) {
    return bad();
  }
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
      ++n;
      ++pos;
    }
    if (n == 0) {
      return bad();
    }
    for (int i = n; i < 9; ++i) {
      nanos *= 10;
    }
  }
  int offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2, ok);
    int om = digits(s, pos + 4, 2, ok);
    if (!ok || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return bad();
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  auto days = std::chrono::sys_days(ymd);
  auto t = std::chrono::time_point_cast<runtime::WallTime::duration>(
      days + std::chrono::hours(hour) + std::chrono::minutes(minute) +
      std::chrono::seconds(second) - std::chrono::seconds(offsetSeconds));
  return t + std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::nanoseconds(nanos));
}

std::string FormatRfc3339(runtime::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

runtime::Result<DescriptorPage> ParseDescriptorPage(std::string_view body) {
  json j;
  if (runtime::Status st = text::ReadJson(body, j); !st) {
    return runtime::Error("monitoring: the metricDescriptors answer: " + st.Err().Message());
  }
  if (!j.is_object()) {
    return runtime::Error("monitoring: the metricDescriptors answer is not a JSON object");
  }
  DescriptorPage page;
  page.nextPageToken = str(j, "nextPageToken");
  auto list = j.find("metricDescriptors");
  if (list == j.end() || list->is_null()) {
    return page;
  }
  if (!list->is_array()) {
    return runtime::Error("monitoring: metricDescriptors is not a list");
  }
  for (const auto& d : *list) {
    if (!d.is_object()) {
      return runtime::Error("monitoring: a metric descriptor is not an object");
    }
    page.metricDescriptors.push_back(MetricDescriptor{str(d, "name"), str(d, "type"),
                                                      str(d, "unit"), str(d, "valueType"),
                                                      str(d, "metricKind")});
  }
  return page;
}

runtime::Result<TimeSeriesPage> ParseTimeSeriesPage(std::string_view body) {
  json j;
  if (runtime::Status st = text::ReadJson(body, j); !st) {
    return runtime::Error("monitoring: the timeSeries answer: " + st.Err().Message());
  }
  if (!j.is_object()) {
    return runtime::Error("monitoring: the timeSeries answer is not a JSON object");
  }
  TimeSeriesPage page;
  page.nextPageToken = str(j, "nextPageToken");
  auto list = j.find("timeSeries");
  if (list == j.end() || list->is_null()) {
    return page;
  }
  if (!list->is_array()) {
    return runtime::Error("monitoring: timeSeries is not a list");
  }
  for (const auto& ts : *list) {
    if (!ts.is_object()) {
      return runtime::Error("monitoring: a time series is not an object");
    }
    TimeSeries out;
    if (auto m = ts.find("metric"); m != ts.end() && m->is_object()) {
      out.metricType = str(*m, "type");
      out.metricLabels = labels(*m);
    }
    if (auto r = ts.find("resource"); r != ts.end() && r->is_object()) {
      out.resourceType = str(*r, "type");
      out.resourceLabels = labels(*r);
    }
    out.metricKind = str(ts, "metricKind");
    out.valueType = str(ts, "valueType");
    if (auto pts = ts.find("points"); pts != ts.end() && pts->is_array()) {
      for (const auto& p : *pts) {
        if (!p.is_object()) {
          return runtime::Error("monitoring: a point is not an object");
        }
        Point point;
        if (auto iv = p.find("interval"); iv != p.end() && iv->is_object()) {
          auto start = timeOf(*iv, "startTime");
          auto end = timeOf(*iv, "endTime");
          if (!start) {
            return runtime::Error("monitoring: " + start.Err().Message());
          }
          if (!end) {
            return runtime::Error("monitoring: " + end.Err().Message());
          }
          point.interval = TimeInterval{*start, *end};
        }
        if (auto v = p.find("value"); v != p.end()) {
          auto tv = typedValueOf(*v);
          if (!tv) {
            return runtime::Error("monitoring: " + tv.Err().Message());
          }
          point.value = *tv;
        }
        out.points.push_back(std::move(point));
      }
    }
    page.timeSeries.push_back(std::move(out));
  }
  return page;
}

MetricClient::MetricClient(net::HttpClient& http, runtime::Clock& clock, std::string endpoint,
                           TokenSourcePtr tokens)
    : http_(http), clock_(clock), endpoint_(std::move(endpoint)), tokens_(std::move(tokens)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') {
    endpoint_.pop_back();
  }
}

std::unique_ptr<MetricClient> MetricClient::FromEnvironment(net::HttpClient& http,
                                                            runtime::Clock& clock,
                                                            const Getenv& getenv,
                                                            TokenSourcePtr tokens) {
  std::string emulator = getenv ? getenv(kMonitoringEmulatorEnv) : "";
  if (!emulator.empty()) {
    return std::make_unique<MetricClient>(http, clock, "http://" + emulator, nullptr);
  }
  return std::make_unique<MetricClient>(http, clock, kMonitoringEndpoint, std::move(tokens));
}

CallResult<std::string> MetricClient::get(const std::string& pathAndQuery,
                                          runtime::MonoTime deadline, runtime::Latch* cancel) {
  CallResult<std::string> out;
  auto fail = [&](Code c, std::string m) {
    out.error = RpcError{c, std::move(m)};
    return out;
  };
  auto timeLeft = [&] { return deadline - clock_.Monotonic(); };
  if (cancel != nullptr && cancel->IsClosed()) {
    return fail(Code::kCanceled, "context canceled");
  }
  if (deadline != runtime::kNoDeadline && timeLeft() <= runtime::Duration::zero()) {
    return fail(Code::kDeadlineExceeded, "context deadline exceeded");
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = endpoint_ + pathAndQuery;
  req.headers = {{"Accept", "application/json"}};
  if (tokens_) {
    auto tok = tokens_->Fetch(cancel);
    if (!tok) {
      return fail(Code::kUnauthenticated,
                  "transport: per-RPC creds failed due to error: " + tok.Err().Message());
    }
    req.headers.push_back({"Authorization", tok->AuthorizationValue()});
  }
  if (deadline != runtime::kNoDeadline) {
    req.timeout = timeLeft();
    if (req.timeout <= runtime::Duration::zero()) {
      return fail(Code::kDeadlineExceeded, "context deadline exceeded");
    }
  }
  auto res = http_.Do(req, cancel);
  if (!res) {
    if (cancel != nullptr && cancel->IsClosed()) {
      return fail(Code::kCanceled, "context canceled");
    }
    if (deadline != runtime::kNoDeadline && timeLeft() <= runtime::Duration::zero()) {
      return fail(Code::kDeadlineExceeded, "context deadline exceeded");
    }
    return fail(Code::kUnavailable, res.Err().Message());
  }
  if (res->status < 200 || res->status > 299) {
    out.error = RpcErrorFromResponse(res->status, res->body);
    return out;
  }
  out.value = std::move(res->body);
  return out;
}

CallResult<DescriptorPage> MetricClient::ListMetricDescriptors(
    const ListMetricDescriptorsRequest& req, runtime::MonoTime deadline, runtime::Latch* cancel) {
  std::string q = "/v3/" + pathEscape(req.name) + "/metricDescriptors?filter=" +
                  text::QueryEscape(req.filter);
  if (!req.pageToken.empty()) {
    q += "&pageToken=" + text::QueryEscape(req.pageToken);
  }
  CallResult<DescriptorPage> out;
  auto body = get(q, deadline, cancel);
  if (!body.Ok()) {
    out.error = body.error;
    return out;
  }
  auto page = ParseDescriptorPage(body.value);
  if (!page) {
    out.error = RpcError{Code::kInternal, page.Err().Message()};
    return out;
  }
  out.value = std::move(*page);
  return out;
}

CallResult<TimeSeriesPage> MetricClient::ListTimeSeries(const ListTimeSeriesRequest& req,
                                                        runtime::MonoTime deadline,
                                                        runtime::Latch* cancel) {
  std::string q = "/v3/" + pathEscape(req.name) + "/timeSeries?filter=" + text::QueryEscape(req.filter) +
                  "&interval.startTime=" + text::QueryEscape(FormatRfc3339(req.startTime)) +
                  "&interval.endTime=" + text::QueryEscape(FormatRfc3339(req.endTime)) + "&view=FULL";
  if (!req.pageToken.empty()) {
    q += "&pageToken=" + text::QueryEscape(req.pageToken);
  }
  CallResult<TimeSeriesPage> out;
  auto body = get(q, deadline, cancel);
  if (!body.Ok()) {
    out.error = body.error;
    return out;
  }
  auto page = ParseTimeSeriesPage(body.value);
  if (!page) {
    out.error = RpcError{Code::kInternal, page.Err().Message()};
    return out;
  }
  out.value = std::move(*page);
  return out;
}

}  // namespace hux::gcp
