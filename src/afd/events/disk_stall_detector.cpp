#include "afd/events/disk_stall_detector.h"

#include <vector>

#include "log/log.h"
#include "text/format.h"
#include "text/json_writer.h"

namespace hux::afd::events {
namespace {

constexpr std::uint8_t kGauge = 'g';
constexpr std::uint8_t kCount = 'c';

// {"device":"ada0","metrics":["os.disk.ada0.avg_ios_in_progress"]}
std::string encodeMeta(const std::string& device) {
  text::JsonWriter w;
  w.BeginObject();
  w.Key("device").String(device);
  w.Key("metrics").BeginArray().String("os.disk." + device + ".avg_ios_in_progress").EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

diskStallDetector::diskStallDetector(runtime::Clock& clock,
                                     runtime::Channel<api::Event>& trackerQueue,
                                     runtime::Channel<api::Event>& eventQueue,
                                     const EventOptions& options, UuidSource uuid)
    : clock_(clock),
      trackerQueue_(trackerQueue),
      eventQueue_(eventQueue),
      options_(options),
      uuid_(std::move(uuid)) {}

diskStallDetector::Device* diskStallDetector::device(const std::string& name) {
  auto it = devices_.find(name);
  if (it != devices_.end()) {
    return it->second.get();
  }
  if (devices_.size() >= kMaxTrackedDevices) {
    if (!warnedFull_) {
      warnedFull_ = true;
      log::Warnf("disk stall detection tracks %d devices already; ignoring %s and any others",
                 static_cast<int>(kMaxTrackedDevices), name);
    }
    return nullptr;
  }
  auto d = std::make_unique<Device>(clock_, uuid_);
  runtime::Status st = d->faults.Register({DetectorNameWithConfig("stall", "disk")});
  if (!st.Ok()) {
    log::Warnln(st.Err().Message());
  }
  Device* raw = d.get();
  devices_.emplace(name, std::move(d));
  return raw;
}

FaultDetector* diskStallDetector::FaultDetectorFor(const std::string& name) const {
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : &it->second->faults;
}

void diskStallDetector::detect(telemetry::Sample& sample) {
  const std::vector<telemetry::SpecimenMatch> matches = sample.GetMatches("os.disk.%.tput");
  for (const auto& match : matches) {
    const std::string& dev = match.Substring;
    const std::string faultsName = text::Sprintf("os.disk.%s.pellmoss_faults", dev);
    const std::string busyName = text::Sprintf("os.disk.%s.total_io_us", dev);
    const std::string weightedName = text::Sprintf("os.disk.%s.weighted_io_us", dev);
    auto busy = sample.Points.find(busyName);
    auto weighted = sample.Points.find(weightedName);
    if (busy == sample.Points.end() || weighted == sample.Points.end()) {
      continue;
    }
    Device* d = device(dev);
    if (d == nullptr) {
      continue;
    }
    const double r = d->throughput.Next(match.Match.Value, sample.Timestamp);
    const double b = d->busyTime.Next(busy->second.Value, sample.Timestamp);
    const double w = d->weightedTime.Next(weighted->second.Value, sample.Timestamp);
    const double q = b > 0 ? w / b : 0;
    sample.Add(text::Sprintf("os.disk.%s.avg_ios_in_progress", dev), q, kGauge);

    if (options_.disableDiskFaultDetection) {
      continue;
    }
    const std::string& metric = match.Match.Name;
    const std::uint64_t host = options_.hostId;
    auto basicFill = [&](api::Event& e) {
      e.Host = host;
      e.Type = "Disk Device Stall";
      e.Metric = metric;
      e.Level = "warn";
      e.Message =
          text::Sprintf("Disk Stall - Device %s, Duration %f, Severity %f", dev, e.Duration, e.Score);
    };

    if (d->faults.AddObservation(r, q, sample.Timestamp)) {
      log::Println("fault in progress");
      d->faults.ForwardFaults(d->faults.UnrecordedFaults(), trackerQueue_, "tracker", basicFill);
    }

    std::vector<EventPtr> ended = d->faults.EndedFaults();
    if (ended.empty()) {
      continue;
    }
    const std::string meta = encodeMeta(dev);
    const auto n = ended.size();
    d->faults.ForwardFaults(ended, eventQueue_, "API", [&](api::Event& e) {
      basicFill(e);
      e.Meta = meta;
    });
    sample.Add(faultsName, static_cast<double>(n), kCount);
  }
}

}  // namespace hux::afd::events
