#pragma once

// The values every collector produces and every consumer reads. (Owned by the telemetry
// subsystem; the rest of it lives beside this file.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using PointMapBase = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

class SampleStore;

// A sample's points: a hash map from name to specimen that can take its storage (nodes,
// name buffers, bucket array) from a SampleRecycler and gives it back there when it is
// destroyed, wherever that happens (usually in the sender, after the datagrams went out).
// A collector that makes the same names every tick then fills its next sample from the
// previous one's storage and allocates nothing. Maps without a recycler behave as plain
// maps; a copy never shares its origin's recycler.
class PointMap : public PointMapBase {
 public:
  using PointMapBase::PointMapBase;
  PointMap() = default;
  PointMap(const PointMap& o) : PointMapBase(o) {}
  PointMap(PointMap&& o) noexcept
      : PointMapBase(std::move(static_cast<PointMapBase&>(o))),
        spare_(std::move(o.spare_)),
        store_(std::move(o.store_)) {}
  PointMap& operator=(const PointMap& o) {
    PointMapBase::operator=(o);
    return *this;
  }
  PointMap& operator=(PointMap&& o) noexcept;
  ~PointMap() { giveBack(); }

  // Stores (name, value, type), replacing a point of the same name; a recycled node of
  // that name (or any recycled node) is used before a new one is allocated.
  void Put(std::string_view name, double value, std::uint8_t type);

 private:
  friend class SampleRecycler;
  void giveBack() noexcept;
  // Nodes of the previous sample not reused yet.
  PointMapBase spare_;
  std::shared_ptr<SampleStore> store_;
};

// The unit collectors put on the sample queues: a host, a second and named values.
struct Sample {
  std::uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  PointMap Points;

  // Stores a specimen under its name, replacing one of the same name.
  void Add(Specimen s) {
    auto it = Points.find(std::string_view(s.Name));
    if (it != Points.end()) {
      it->second = std::move(s);
      return;
    }
    std::string key = s.Name;
    Points.emplace(std::move(key), std::move(s));
  }
  void Add(std::string_view name, double value, std::uint8_t type) {
    Points.Put(name, value, type);
  }
  // A zero specimen when absent.
  Specimen Get(std::string_view name) const {
    auto it = Points.find(name);
    return it == Points.end() ? Specimen{} : it->second;
  }
  bool Has(std::string_view name) const { return Points.find(name) != Points.end(); }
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

// Samples whose storage comes back for the next ones: one per producer, which makes the
// same names tick after tick, so that its steady state allocates nothing. The samples may
// outlive the recycler and travel to any task; giving storage back is thread-safe.
class SampleRecycler {
 public:
  // Keeps the storage of at most `keep` samples in flight.
  explicit SampleRecycler(std::size_t keep = 4);
  // An empty sample (as NewSample) on the storage of an earlier one, when one came back.
  Sample NewSample(std::uint64_t host, ts::Ts timestamp);

 private:
  std::shared_ptr<SampleStore> store_;
};

}  // namespace hux::telemetry
