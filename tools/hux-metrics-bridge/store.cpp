#include "store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "log/log.h"

namespace hux::bridge {

namespace {

// Past this many resolved names (a sender making names up), the cache starts over.
constexpr std::size_t kResolvedPerSeries = 2;
constexpr std::size_t kMinResolvedBound = 4096;

std::string describe(const telemetry::Observation& o) {
  std::string name = o.Name.size() > 80 ? o.Name.substr(0, 80) + "..." : o.Name;
  std::string out;
  AppendEscaped(name, true, out);
  return "\"" + out + "\" type " + std::string(1, static_cast<char>(o.Type)) + " from host " +
         std::to_string(o.Host);
}

}  // namespace

std::string_view ContentType(Format f) {
  return f == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                   : "text/plain; version=0.0.4; charset=utf-8";
}

Format FormatForAccept(std::string_view accept) {
  return accept.find("application/openmetrics-text") != std::string_view::npos
             ? Format::kOpenMetrics
             : Format::kText004;
}

std::string_view RefusalReason(Refusal r) {
  switch (r) {
    case Refusal::kNameTooLong:
      return "name_too_long";
    case Refusal::kTypeMismatch:
      return "type_mismatch";
    case Refusal::kNonFinite:
      return "non_finite";
    case Refusal::kNegativeCount:
      return "negative_count";
    case Refusal::kSeriesCap:
      return "series_cap";
    default:
      return "none";
  }
}

std::string PointName(const Point& p) {
  static constexpr std::string_view kSuffix[] = {"", "_total", "_sum", "_count"};
  return p.family->name + std::string(kSuffix[p.suffix & 3]);
}

void AppendValue(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendEscaped(std::string_view s, bool quote, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::size_t Store::SeriesKeyHash::operator()(const SeriesKey& k) const noexcept {
  return std::hash<std::string>()(k.label) ^ (k.host * 0x9E3779B97F4A7C15ull);
}

Store::Store(const Reference& ref, StoreOptions options, runtime::Clock& clock)
    : ref_(ref),
      options_(options),
      clock_(clock),
      start_(clock.Monotonic()),
      capLog_("hux-metrics-bridge: new series refused:",
              [](const std::string& p, const runtime::Error& e) { log::Warnln(p, e); }),
      badLog_("hux-metrics-bridge: observation refused:",
              [](const std::string& p, const runtime::Error& e) { log::Warnln(p, e); }, 6) {}

Store::~Store() = default;

std::uint32_t Store::nowSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - start_).count());
}

void Store::refuse(Refusal r, const telemetry::Observation& o) {
  stats_.refused[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed);
  // The text is made only when the line is written: a flood costs a count, not a format.
  const runtime::WallTime now = clock_.Now();
  sys::ExpLoggerState& state = r == Refusal::kSeriesCap ? capLog_ : badLog_;
  if (now <= state.NextLogTime()) {
    state.Error(now, runtime::Error());
    return;
  }
  if (r == Refusal::kSeriesCap) {
    state.Error(now, runtime::Error(describe(o) + ": the bridge holds " +
                                    std::to_string(series_) +
                                    " series, its limit (--max-series)"));
  } else {
    state.Error(now, runtime::Error(describe(o) + ": " + std::string(RefusalReason(r))));
  }
}

const Store::Resolved& Store::resolve(const telemetry::Observation& o) {
  std::string key;
  key.reserve(o.Name.size() + 1);
  key.append(o.Name);
  key.push_back(static_cast<char>(o.Type));
  auto it = resolved_.find(key);
  if (it != resolved_.end()) {
    return it->second;
  }
  if (resolved_.size() >= std::max(kMinResolvedBound, kResolvedPerSeries * options_.maxSeries)) {
    resolved_.clear();
  }
  Resolved res;
  Match m;
  if (ref_.Resolve(o.Name, o.Type, m) == MatchStatus::kTypeMismatch) {
    res.refusal = Refusal::kTypeMismatch;
    return resolved_.emplace(std::move(key), std::move(res)).first->second;
  }
  auto fit = families_.find(m.family.name);
  if (fit == families_.end()) {
    auto fam = std::make_unique<FamilyState>();
    fam->labelName = m.labelName;
    fam->info = std::make_shared<const FamilyInfo>(std::move(m.family));
    fit = families_.emplace(fam->info->name, std::move(fam)).first;
  } else if (fit->second->info->kind != m.family.kind ||
             fit->second->labelName != m.labelName ||
             fit->second->info->divisor != m.family.divisor) {
    // Two names that come out as one family but disagree on what it is.
    res.refusal = Refusal::kTypeMismatch;
    return resolved_.emplace(std::move(key), std::move(res)).first->second;
  }
  res.family = fit->second.get();
  res.labelValue = std::move(m.labelValue);
  return resolved_.emplace(std::move(key), std::move(res)).first->second;
}

void Store::Add(std::span<const telemetry::Observation> obs, runtime::WallTime now,
                const std::function<void(Point&&)>& emit) {
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  const std::uint32_t seen = nowSeconds();
  SeriesKey key;
  for (const auto& o : obs) {
    if (o.Name.size() > 255) {
      refuse(Refusal::kNameTooLong, o);
      continue;
    }
    const bool finite = std::isfinite(o.Value);
    if ((o.Type == 'c' || o.Type == 't') && !finite) {
      refuse(Refusal::kNonFinite, o);
      continue;
    }
    if ((o.Type == 'c' || o.Type == 't') && o.Value < 0) {
      refuse(Refusal::kNegativeCount, o);
      continue;
    }
    const Resolved& res = resolve(o);
    if (res.family == nullptr) {
      refuse(res.refusal, o);
      continue;
    }
    FamilyState& fam = *res.family;
    key.host = o.Host;
    key.label = res.labelValue;
    auto sit = fam.series.find(key);
    if (sit == fam.series.end()) {
      if (series_ >= options_.maxSeries) {
        refuse(Refusal::kSeriesCap, o);
        continue;
      }
      if (capLog_.Exponent() != 0) {
        capLog_.Reset();
      }
      sit = fam.series.emplace(key, SeriesState{}).first;
      ++series_;
      stats_.seriesCreated.fetch_add(1, std::memory_order_relaxed);
    }
    SeriesState& s = sit->second;
    s.lastSeen = seen;
    const double v = fam.info->divisor == 1 ? o.Value : o.Value / fam.info->divisor;
    switch (o.Type) {
      case 'g':
      case 'd':
        s.value = v;
        break;
      case 'c':
        s.value += v;
        break;
      case 't':
        s.value += v;
        s.count += 1;
        break;
      default:
        break;
    }
    stats_.observations.fetch_add(1, std::memory_order_relaxed);
    if (emit) {
      Point p;
      p.family = fam.info;
      p.host = o.Host;
      p.labelName = fam.labelName;
      p.labelValue = res.labelValue;
      p.timestampMs = o.Timestamp != 0 ? std::int64_t{o.Timestamp} * 1000 : nowMs;
      if (o.Type == 't') {
        Point count = p;
        p.suffix = 2;
        p.value = s.value;
        emit(std::move(p));
        count.suffix = 3;
        count.value = s.count;
        emit(std::move(count));
      } else {
        p.suffix = fam.info->kind == Kind::kCounter ? 1 : 0;
        p.value = s.value;
        emit(std::move(p));
      }
    }
  }
}

std::size_t Store::Expire() {
  std::lock_guard lock(mu_);
  const std::uint32_t now = nowSeconds();
  const auto ttl = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.ttl).count());
  std::size_t dropped = 0;
  bool familyGone = false;
  for (auto fit = families_.begin(); fit != families_.end();) {
    auto& series = fit->second->series;
    for (auto it = series.begin(); it != series.end();) {
      if (now - it->second.lastSeen >= ttl) {
        it = series.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    if (series.empty()) {
      fit = families_.erase(fit);
      familyGone = true;
    } else {
      ++fit;
    }
  }
  if (familyGone) {
    resolved_.clear();  // it points into the families
  }
  series_ -= dropped;
  stats_.seriesExpired.fetch_add(dropped, std::memory_order_relaxed);
  return dropped;
}

std::size_t Store::SeriesCount() const {
  std::lock_guard lock(mu_);
  return series_;
}

std::size_t Store::FamilyCount() const {
  std::lock_guard lock(mu_);
  return families_.size();
}

void Store::Render(Format format, std::string& out, std::string_view extra) {
  const bool om = format == Format::kOpenMetrics;
  std::lock_guard lock(mu_);
  std::vector<const FamilyState*> fams;
  fams.reserve(families_.size());
  for (const auto& [name, fam] : families_) {
    if (!fam->series.empty()) {
      fams.push_back(fam.get());
    }
  }
  std::sort(fams.begin(), fams.end(),
            [](const FamilyState* a, const FamilyState* b) { return a->info->name < b->info->name; });
  out.reserve(out.size() + series_ * 64 + fams.size() * 160);
  std::vector<const std::pair<const SeriesKey, SeriesState>*> rows;
  std::string labels;
  for (const FamilyState* fam : fams) {
    const FamilyInfo& info = *fam->info;
    const bool counter = info.kind == Kind::kCounter;
    std::string shown = info.name;
    if (counter && !om) {
      shown += "_total";
    }
    const char* type = counter ? "counter" : info.kind == Kind::kSummary ? "summary" : "gauge";
    if (om) {
      out += "# TYPE " + shown + " " + type + "\n# HELP " + shown + " ";
      AppendEscaped(info.help, true, out);
    } else {
      out += "# HELP " + shown + " ";
      AppendEscaped(info.help, false, out);
      out += "\n# TYPE " + shown + " " + type;
    }
    out.push_back('\n');
    rows.clear();
    for (const auto& kv : fam->series) {
      rows.push_back(&kv);
    }
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
      return a->first.host != b->first.host ? a->first.host < b->first.host
                                            : a->first.label < b->first.label;
    });
    for (const auto* kv : rows) {
      labels = "{host_id=\"" + std::to_string(kv->first.host) + "\"";
      if (!fam->labelName.empty()) {
        labels += "," + fam->labelName + "=\"";
        AppendEscaped(kv->first.label, true, labels);
        labels += "\"";
      }
      labels += "} ";
      const SeriesState& s = kv->second;
      if (info.kind == Kind::kSummary) {
        out += info.name + "_sum" + labels;
        AppendValue(s.value, out);
        out += "\n" + info.name + "_count" + labels;
        AppendValue(s.count, out);
        out.push_back('\n');
        continue;
      }
      // OpenMetrics has no NaN or negative totals: such a point is left out there.
      if (om && counter && !(s.value >= 0)) {
        continue;
      }
      out += info.name;
      if (counter) {
        out += "_total";
      }
      out += labels;
      AppendValue(s.value, out);
      out.push_back('\n');
    }
  }
  out += extra;
  if (om) {
    out += "# EOF\n";
  }
}

}  // namespace hux::bridge
