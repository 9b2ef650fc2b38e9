#include "telemetry/sample.h"

namespace hux::telemetry {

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
