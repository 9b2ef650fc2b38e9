#pragma once

// The state of every series the bridge has heard of, and the /metrics page made from it.
//
//   'g' keeps the last value; 'd' the last running total (a counter: a value below the
//   previous one is a reset, which Prometheus handles as for any counter); 'c' adds each
//   count into a counter; 't' keeps a summary of the durations (count and sum, seconds).
//
// Bounded by design: at most `maxSeries` series (a new one beyond that is refused, counted
// and logged with back-off, while the existing ones go on), and a series not seen for `ttl`
// is dropped. Thread-safe: one lock over the whole state; a scrape holds it while it writes
// the page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reference.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "sys/explogger.h"
#include "telemetry/sample.h"

namespace hux::bridge {

inline constexpr std::size_t kDefaultMaxSeries = 200000;
inline constexpr runtime::Duration kDefaultSeriesTtl = std::chrono::minutes(5);

enum class Format { kText004, kOpenMetrics };

// The Content-Type of each format.
std::string_view ContentType(Format f);
// The format an Accept header asks for: OpenMetrics when it names it, else text 0.0.4.
Format FormatForAccept(std::string_view accept);

// Why an observation was not taken.
enum class Refusal : std::uint8_t {
  kNone,
  kNameTooLong,   // over the 255 bytes the binary encoding can carry
  kTypeMismatch,  // the reference lists the name with another type, or the family has one
  kNonFinite,     // NaN or an infinity for a count or a duration, which would poison the sum
  kNegativeCount,
  kSeriesCap,     // a new series while the store is full
  kCount,
};
std::string_view RefusalReason(Refusal r);

// One point for the remote writer: the series' exposed value after an update.
struct Point {
  std::shared_ptr<const FamilyInfo> family;
  std::uint8_t suffix = 0;  // 0 none, 1 "_total", 2 "_sum", 3 "_count"
  std::uint64_t host = 0;
  std::string labelName;  // "" or the family's label
  std::string labelValue;
  double value = 0;
  std::int64_t timestampMs = 0;
};
// The sample name of a point ("hux_os_cpu_user_seconds_total").
std::string PointName(const Point& p);

struct StoreOptions {
  std::size_t maxSeries = kDefaultMaxSeries;
  runtime::Duration ttl = kDefaultSeriesTtl;
};

struct StoreStats {
  std::atomic<std::uint64_t> observations{0};  // taken
  std::atomic<std::uint64_t> refused[static_cast<int>(Refusal::kCount)] = {};
  std::atomic<std::uint64_t> seriesCreated{0};
  std::atomic<std::uint64_t> seriesExpired{0};
};

class Store {
 public:
  Store(const Reference& ref, StoreOptions options, runtime::Clock& clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the observations of one datagram. `emit`, when given, receives the point of every
  // series update (two for a duration: its sum and its count), stamped with the
  // observation's time stamp, or `now` for an encoding without one.
  void Add(std::span<const telemetry::Observation> obs, runtime::WallTime now,
           const std::function<void(Point&&)>& emit = {});

  // Drops the series not seen for the time to live; returns how many.
  std::size_t Expire();

  // Appends the page of every series, families in name order, series in host and label
  // order; `extra` (the bridge's own health, already in the format) goes before the end.
  void Render(Format format, std::string& out, std::string_view extra = {});

  std::size_t SeriesCount() const;
  std::size_t FamilyCount() const;
  const StoreStats& Stats() const { return stats_; }
  const StoreOptions& Options() const { return options_; }

  struct SeriesKey {
    std::uint64_t host = 0;
    std::string label;
    bool operator==(const SeriesKey&) const = default;
  };
  struct SeriesKeyHash {
    std::size_t operator()(const SeriesKey& k) const noexcept;
  };
  struct SeriesState {
    double value = 0;  // gauge, counter, or the summary's sum
    double count = 0;  // the summary's count
    std::uint32_t lastSeen = 0;  // seconds of the store's monotonic clock
  };
  struct FamilyState {
    std::shared_ptr<const FamilyInfo> info;
    std::string labelName;
    std::unordered_map<SeriesKey, SeriesState, SeriesKeyHash> series;
  };

 private:
  struct Resolved {
    FamilyState* family = nullptr;  // null: refused with `refusal`
    Refusal refusal = Refusal::kNone;
    std::string labelValue;
  };
  const Resolved& resolve(const telemetry::Observation& o);
  std::uint32_t nowSeconds();
  void refuse(Refusal r, const telemetry::Observation& o);

  const Reference& ref_;
  StoreOptions options_;
  runtime::Clock& clock_;
  runtime::MonoTime start_;
  mutable runtime::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<FamilyState>> families_;
  // Name and type letter -> what they resolve to; cleared when a family goes away and
  // when it grows past its bound (names from a flood of made-up ones).
  std::unordered_map<std::string, Resolved> resolved_;
  std::size_t series_ = 0;
  StoreStats stats_;
  sys::ExpLoggerState capLog_;
  sys::ExpLoggerState badLog_;
};

// The value as both formats write it: shortest round-trip digits, "NaN", "+Inf", "-Inf".
void AppendValue(double v, std::string& out);
// A label value or HELP text with the formats' escapes (\\, \n, and \" in label values and
// OpenMetrics' HELP).
void AppendEscaped(std::string_view s, bool quote, std::string& out);

}  // namespace hux::bridge
