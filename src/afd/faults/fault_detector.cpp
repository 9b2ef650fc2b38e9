#include "afd/faults/fault_detector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "afd/detectors/pile_up_detector.h"
#include "afd/detectors/stall_detector.h"
#include "log/log.h"
#include "runtime/select.h"
#include "telemetry/uuid.h"

namespace hux::afd {
namespace {

// Keeps the newest kMaxPendingFaults records, so a consumer that stops collecting cannot make
// the lists grow.
void discardOldEvents(std::vector<EventPtr>& list) {
  if (list.size() > kMaxPendingFaults) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxPendingFaults));
  }
}

}  // namespace

std::string DetectorNameWithConfig(std::string_view kind, std::string_view config) {
  std::string name(kind);
  name += ':';
  name += config;
  return name;
}

runtime::Result<std::unique_ptr<Detector>> createDetector(const std::string& name) {
  std::string_view kind = name;
  std::string_view config;
  const auto colon = name.find(':');
  if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    kind = std::string_view(name).substr(0, colon);
    config = std::string_view(name).substr(colon + 1);
  }
  if (kind == "stall") {
    if (config == "disk") {
      return std::unique_ptr<Detector>(stall::New(stall::DiskConfig));
    }
    return std::unique_ptr<Detector>(stall::New(stall::DefaultConfig));
  }
  if (kind == "pile-up") {
    return std::unique_ptr<Detector>(pileup::New());
  }
  return runtime::Error("afd: unknown detector \"" + name + "\"");
}

FaultDetector::FaultDetector(runtime::Clock& clock, UuidSource uuid)
    : clock_(clock), uuid_(std::move(uuid)) {
  if (!uuid_) {
    uuid_ = [] { return telemetry::uuid::Rand(); };
  }
}

runtime::Status FaultDetector::Register(const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<Detector>> detectors;
  for (const auto& name : names) {
    auto made = createDetector(name);
    if (!made.Ok()) {
      return made.Err();
    }
    detectors[name] = std::move(made).Value();
  }
  detectors_ = std::move(detectors);
  return runtime::Status::OkStatus();
}

bool FaultDetector::AddObservation(double x, double y, std::uint32_t start) {
  bool inFault = false;
  for (auto& [name, detector] : detectors_) {
    std::optional<Fault> fault = detector->Update(x, y);
    auto ongoing = ongoingFaults_.find(name);
    if (fault) {
      inFault = true;
      fault->Duration = 1;
      const double duration = static_cast<double>(fault->Duration);
      if (ongoing != ongoingFaults_.end()) {
        // The fault goes on: extend the record that was announced at its start.
        api::Event& record = *ongoing->second;
        record.Score = std::max(record.Score, fault->Severity);
        record.Duration += duration;
        continue;
      }
      auto record = std::make_shared<api::Event>();
      record->Start = start;
      record->UUID = uuid_();
      record->Category = name;
      record->Duration = duration;
      record->Score = fault->Severity;
      ongoingFaults_.emplace(name, record);
      unrecordedFaults_.push_back(std::move(record));
      discardOldEvents(unrecordedFaults_);
    } else if (ongoing != ongoingFaults_.end()) {
      endedFaults_.push_back(std::move(ongoing->second));
      ongoingFaults_.erase(ongoing);
      discardOldEvents(endedFaults_);
    }
  }
  return inFault;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() {
  std::vector<EventPtr> out;
  out.swap(unrecordedFaults_);
  return out;
}

std::vector<EventPtr> FaultDetector::EndedFaults() {
  std::vector<EventPtr> out;
  out.swap(endedFaults_);
  return out;
}

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& records,
                                  runtime::Channel<api::Event>& dest, std::string_view destName,
                                  const FillFunc& fill) {
  if (records.empty()) {
    return true;
  }
  const auto budget = kForwardBudget / static_cast<std::int64_t>(records.size());
  bool all = true;
  for (const auto& record : records) {
    if (!record) {
      continue;
    }
    if (fill) {
      fill(*record);
    }
    bool sent = false;
    runtime::Select()
        .Send(dest, api::Event(*record), [&] { sent = true; }, [] {})
        .Deadline(clock_, clock_.Monotonic() + budget, [] {})
        .Wait();
    if (!sent) {
      log::Warnf("unable to send fault event %v to %s", record->UUID, std::string(destName));
      all = false;
    }
  }
  return all;
}

Detector* FaultDetector::DetectorFor(const std::string& name) const {
  auto it = detectors_.find(name);
  return it == detectors_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FaultDetector::DetectorNames() const {
  std::vector<std::string> names;
  names.reserve(detectors_.size());
  for (const auto& [name, d] : detectors_) {
    names.push_back(name);
  }
  return names;
}

}  // namespace hux::afd
