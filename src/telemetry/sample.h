#pragma once

// The values every collector produces and every consumer reads. (Owned by the telemetry
// subsystem; the rest of it lives beside this file.)

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hux::ts {
// Whole seconds since the Unix epoch, UTC; all arithmetic wraps modulo 2^32.
using Ts = std::uint32_t;
}  // namespace hux::ts

namespace hux::telemetry {

// One named value. Type is one of 'c' (count), 'd' (growing total), 'g' (gauge) or
// 't' (duration in nanoseconds).
struct Specimen {
  std::string Name;
  double Value = 0;
  std::uint8_t Type = 0;
  bool operator==(const Specimen&) const = default;
};

// One specimen with its sample's host and time: the unit of the wire encodings.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  std::uint8_t Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;
};

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// The unit collectors put on the sample queues: a host, a second and named values.
struct Sample {
  std::uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  // Stores a specimen under its name, replacing one of the same name.
  void Add(Specimen s) {
    std::string key = s.Name;
    Points.insert_or_assign(std::move(key), std::move(s));
  }
  void Add(std::string name, double value, std::uint8_t type) {
    Add(Specimen{std::move(name), value, type});
  }
  // A zero specimen when absent.
  Specimen Get(const std::string& name) const {
    auto it = Points.find(name);
    return it == Points.end() ? Specimen{} : it->second;
  }
  bool Has(const std::string& name) const { return Points.count(name) != 0; }
  int GetNumMetrics() const { return static_cast<int>(Points.size()); }

  // Every specimen whose name matches `pattern` ('%' covers one name component, see
  // IsMatch), with the part the wildcard covered. Map order.
  std::vector<SpecimenMatch> GetMatches(const std::string& pattern) const;
  // One observation per point, in map order, stamped with the sample's host and time.
  std::vector<Observation> GetObservations() const;
  // As GetObservations, but into `out`, reusing its elements and their name buffers, so a
  // sender that keeps `out` across samples does not allocate once it has warmed up.
  void FillObservations(std::vector<Observation>& out) const;
};

// The '%' wildcard match of the event detectors: '%' covers the name bytes up to the next
// '.' or the end (possibly none); every other pattern byte must equal the name byte. The
// whole pattern and the whole name must be used, and a '%' reached after the name has run
// out does not match. On a match, `substring` (if given) receives what the last '%'
// covered.
bool IsMatch(std::string_view pattern, std::string_view name, std::string* substring = nullptr);

inline Sample NewSample(std::uint64_t host, ts::Ts timestamp) { return Sample{host, timestamp, {}}; }

}  // namespace hux::telemetry
