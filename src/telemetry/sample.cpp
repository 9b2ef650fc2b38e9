#include "telemetry/sample.h"

#include <mutex>

namespace hux::telemetry {

// The storage of the samples that came back: each entry is a map of the points a sample
// carried and a map of the nodes it did not use.
class SampleStore {
 public:
  explicit SampleStore(std::size_t keep) : keep_(keep) { free_.reserve(keep); }

  void Give(PointMapBase&& points, PointMapBase&& spare) noexcept {
    Entry dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(Entry{std::move(points), std::move(spare)});
        return;
      }
      dropped = Entry{std::move(points), std::move(spare)};
    }
    // More samples in flight than the store keeps: this storage is freed, outside the lock.
  }

  bool Take(PointMapBase& points, PointMapBase& spare) {
    Entry e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.empty()) {
        return false;
      }
      e = std::move(free_.back());
      free_.pop_back();
    }
    // The names of the last sample are the likeliest names of the next: they become the
    // spare nodes, and the spare map, emptied into them, keeps its buckets for the points.
    while (!e.spare.empty()) {
      e.points.insert(e.spare.extract(e.spare.begin()));
    }
    points = std::move(e.spare);
    spare = std::move(e.points);
    return true;
  }

 private:
  struct Entry {
    PointMapBase points, spare;
  };
  std::mutex mu_;
  std::size_t keep_;
  std::vector<Entry> free_;
};

PointMap& PointMap::operator=(PointMap&& o) noexcept {
  if (this != &o) {
    giveBack();
    PointMapBase::operator=(std::move(static_cast<PointMapBase&>(o)));
    spare_ = std::move(o.spare_);
    store_ = std::move(o.store_);
  }
  return *this;
}

void PointMap::giveBack() noexcept {
  if (store_) {
    std::shared_ptr<SampleStore> store = std::move(store_);
    store->Give(std::move(static_cast<PointMapBase&>(*this)), std::move(spare_));
  }
}

void PointMap::Put(std::string_view name, double value, std::uint8_t type) {
  if (auto it = find(name); it != end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  if (!spare_.empty()) {
    auto same = spare_.find(name);
    node_type node = spare_.extract(same != spare_.end() ? same : spare_.begin());
    if (same == spare_.end()) {
      // assign reuses the buffers when they are large enough
      node.key().assign(name);
      node.mapped().Name.assign(name);
    }
    node.mapped().Value = value;
    node.mapped().Type = type;
    insert(std::move(node));
    return;
  }
  emplace(std::string(name), Specimen{std::string(name), value, type});
}

SampleRecycler::SampleRecycler(std::size_t keep) : store_(std::make_shared<SampleStore>(keep)) {}

Sample SampleRecycler::NewSample(std::uint64_t host, ts::Ts timestamp) {
  Sample s{host, timestamp, {}};
  store_->Take(s.Points, s.Points.spare_);
  s.Points.store_ = store_;
  return s;
}

bool IsMatch(std::string_view pattern, std::string_view name, std::string* substring) {
  size_t pi = 0;
  size_t ni = 0;
  std::string_view covered;
  while (pi < pattern.size() && ni < name.size()) {
    if (pattern[pi] == '%') {
      size_t end = name.find('.', ni);
      if (end == std::string_view::npos) {
        end = name.size();
      }
      covered = name.substr(ni, end - ni);
      ni = end;
      ++pi;
      continue;
    }
    if (pattern[pi] != name[ni]) {
      return false;
    }
    ++pi;
    ++ni;
  }
  if (pi != pattern.size() || ni != name.size()) {
    return false;
  }
  if (substring != nullptr) {
    substring->assign(covered);
  }
  return true;
}

std::vector<SpecimenMatch> Sample::GetMatches(const std::string& pattern) const {
  std::vector<SpecimenMatch> out;
  std::string sub;
  for (const auto& [name, spec] : Points) {
    if (IsMatch(pattern, spec.Name, &sub)) {
      out.push_back(SpecimenMatch{spec, sub});
    }
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  FillObservations(out);
  return out;
}

void Sample::FillObservations(std::vector<Observation>& out) const {
  // resize keeps the existing elements, so their names keep their buffers.
  out.resize(Points.size());
  size_t i = 0;
  for (const auto& [name, spec] : Points) {
    Observation& o = out[i++];
    o.Host = Host;
    o.Name.assign(spec.Name);
    o.Value = spec.Value;
    o.Type = spec.Type;
    o.Timestamp = Timestamp;
    o.Rate = 0;
  }
}

}  // namespace hux::telemetry
