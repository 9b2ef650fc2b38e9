#include "ps/process_tracker.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "sys/allocator.h"
#include "sys/layouts/kinfo_proc.h"
#include "telemetry/scrub.h"
#include "telemetry/ts.h"

namespace hux::ps {
namespace {

// ru_inblock and ru_oublock count blocks of 512 bytes (DEV_BSIZE).
constexpr std::uint64_t kBlockSize = 512;

bool debugOn() { return log::CurrentLevel() >= log::LogLevel::kDebug; }

std::uint64_t nonNegative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

void ProcessRawData::SetName(std::string_view name) {
  nameLen = static_cast<std::uint8_t>(std::min(name.size(), sizeof(processName) - 1));
  std::memcpy(processName, name.data(), nameLen);
  processName[nameLen] = '\0';
}

double Measure(const programData& p, Ordering o) {
  switch (o) {
    case Ordering::CompUticks:
      return p.UserTicks();
    case Ordering::CompSticks:
      return p.SystemTicks();
    case Ordering::CompVirtualMem:
      return p.VirtualMem();
    case Ordering::CompResidentMem:
      return p.ResidentMem();
  }
  return 0;
}

bool Compare(const programData& a, const programData& b, Ordering o) {
  return Measure(a, o) <= Measure(b, o);
}

// --- PsData ---

PsData NewPsData() { return PsData(); }

void PsData::AddVal(const ProcessRawData& p, ts::Ts t) {
  IOCounters io;
  io.bytesRead = p.bytesRead;
  io.bytesWritten = p.bytesWritten;
  AddVal(p.Name(), p.pid, p.userTime, p.systemTime, p.virtualMem, p.residentMem, io, t,
         p.startMicros);
}

void PsData::AddVal(std::string_view name, std::uint32_t pid, std::uint64_t userTime,
                    std::uint64_t systemTime, std::uint64_t virtualMem,
                    std::uint64_t residentMem, const IOCounters& io, ts::Ts t,
                    std::uint64_t startMicros) {
  // 1. The program and, in it, the process. Lookups take the name as a view, so a known
  // program costs no allocation.
  auto prog = programs_.find(name);
  if (prog == programs_.end()) {
    if (debugOn()) {
      log::Debugf("New program: %q", std::string(name));
    }
    prog = programs_.emplace(std::string(name), programData{}).first;
    prog->second.Name = prog->first;
    prog->second.metricPrefix = "os.ps." + telemetry::ScrubMetricNameComponent(name);
  }
  auto [it, created] = prog->second.Pids.try_emplace(pid);
  processData& d = it->second;
  if (created) {
    if (debugOn()) {
      log::Debugf("New process: %q %d [%d]", std::string(name), pid, 0);
    }
    ++live_;
    d.startMicros = startMicros;
  } else if (d.startMicros != startMicros) {
    // The pid now belongs to another process of the same name (it started at another
    // time): its counters have nothing to do with the old ones, so start afresh and report
    // 0 this pass instead of a difference between two processes.
    d = processData{};
    d.startMicros = startMicros;
  }

  programData& pd = prog->second;
  if (pd.sumsPass != pass_) {
    pd.sums = programSums{};
    pd.sumsPass = pass_;
  }
  programSums& sums = pd.sums;
  if (!created && d.watermark == pass_) {
    // The same pid twice in one reading (only broken input does that): the later reading
    // replaces the earlier one in the sums, so the process counts once.
    sums.userTime -= d.userTime;
    sums.systemTime -= d.systemTime;
    sums.virtualMem -= d.virtualMem;
    sums.residentMem -= d.residentMem;
    sums.bytesRead -= d.bytesRead;
    sums.bytesWritten -= d.bytesWritten;
  }

  // 2. Time rates, sizes, the pass stamp.
  d.userTime = d.userTimeDer.Next(static_cast<double>(userTime), t);
  d.systemTime = d.systemTimeDer.Next(static_cast<double>(systemTime), t);
  d.virtualMem = static_cast<double>(virtualMem);
  d.residentMem = static_cast<double>(residentMem);
  d.watermark = pass_;

  // 3. The I/O rates. Of the seven counters only the two byte counts exist on FreeBSD; the
  // other five are always read as 0, so their rates are 0 and are not kept.
  d.bytesRead = d.bytesReadDer.Next(static_cast<double>(io.bytesRead), t);
  d.bytesWritten = d.bytesWrittenDer.Next(static_cast<double>(io.bytesWritten), t);

  sums.userTime += d.userTime;
  sums.systemTime += d.systemTime;
  sums.virtualMem += d.virtualMem;
  sums.residentMem += d.residentMem;
  sums.bytesRead += d.bytesRead;
  sums.bytesWritten += d.bytesWritten;

  // 4. Totals of the pass.
  totals_.userTime += d.userTime;
  totals_.systemTime += d.systemTime;
  totals_.virtualMem += d.virtualMem;
  totals_.residentMem += d.residentMem;
  totals_.bytesRead += d.bytesRead;
  totals_.bytesWritten += d.bytesWritten;
}

const std::vector<std::string>& PsData::Purge() {
  ended_.clear();
  for (auto prog = programs_.begin(); prog != programs_.end();) {
    auto& pids = prog->second.Pids;
    for (auto it = pids.begin(); it != pids.end();) {
      if (it->second.watermark != pass_) {
        if (debugOn()) {
          log::Debugf("Process exited: %q, %d\n", prog->first, it->first);
        }
        it = pids.erase(it);
        --live_;
      } else {
        ++it;
      }
    }
    if (pids.empty()) {
      if (debugOn()) {
        log::Debugf("Program is no longer running: %q\n", prog->first);
      }
      ended_.push_back(prog->first);
      prog = programs_.erase(prog);
    } else {
      ++prog;
    }
  }
  ++pass_;
  return ended_;
}

const std::vector<const programData*>& PsData::GetTop(int n, Ordering o) {
  // Inserting every program at the first position whose value is <= its own and cutting
  // the list to n at the end gives the same list as cutting while inserting: an entry
  // pushed past position n never moves forward again. So the list never grows past n + 1.
  topScratch_.clear();
  top_.clear();
  if (n <= 0) {
    return top_;
  }
  const auto limit = static_cast<std::size_t>(n);
  for (const auto& [name, prog] : programs_) {
    double v = Measure(prog, o);
    auto pos = std::partition_point(topScratch_.begin(), topScratch_.end(),
                                    [v](const auto& e) { return e.first > v; });
    if (static_cast<std::size_t>(pos - topScratch_.begin()) >= limit) {
      continue;
    }
    topScratch_.insert(pos, {v, &prog});
    if (topScratch_.size() > limit) {
      topScratch_.pop_back();
    }
  }
  for (const auto& e : topScratch_) {
    top_.push_back(e.second);
  }
  return top_;
}

const programData* PsData::GetProgram(std::string_view name) const {
  auto it = programs_.find(name);
  return it == programs_.end() ? nullptr : &it->second;
}

// --- processStatusTracker ---

processStatusTracker newProcessStatusTracker(int max) { return processStatusTracker(max); }

void processStatusTracker::AddTrackedProgram(const programData& p) {
  auto found = index_.find(std::string_view(p.Name));
  if (found != index_.end()) {
    list_.splice(list_.end(), list_, found->second);
    return;
  }
  if (max_ == 0) {
    return;  // a set of room 0 tracks nothing
  }
  if (index_.size() >= max_) {
    // The evicted program's list and index nodes take the new name: a full set whose
    // members change allocates nothing (the name buffers are reused as they fit).
    auto node = index_.extract(index_.find(std::string_view(list_.front())));
    list_.splice(list_.end(), list_, list_.begin());
    list_.back().assign(p.Name);
    node.key().assign(p.Name);
    node.mapped() = std::prev(list_.end());
    index_.insert(std::move(node));
    return;
  }
  list_.push_back(p.Name);
  index_.emplace(p.Name, std::prev(list_.end()));
}

void processStatusTracker::RemoveTrackedProgram(std::string_view name) {
  auto found = index_.find(name);
  if (found == index_.end()) {
    return;
  }
  list_.erase(found->second);
  index_.erase(found);
}

std::vector<std::string> processStatusTracker::GetTrackedPrograms() const {
  std::vector<std::string> names;
  names.reserve(index_.size());
  for (const auto& [name, it] : index_) {
    names.push_back(name);
  }
  return names;
}

// --- reading ---

namespace {

// Decodes the records of a process table one at a time (see getProcStats) and hands each
// usable process to `use`, so that no whole table of records is kept.
template <class Use>
class procSink final : public sys::ProcessRecordSink {
 public:
  procSink(std::size_t limit, std::size_t pageSize, Use& use)
      : limit_(limit), pageSize_(pageSize), use_(use) {}

  bool Record(std::span<const std::byte> rec) override {
    // Every record is counted, the ones past the limit and those of a foreign table too.
    if (r.offered++ == 0) {
      auto size = sys::layouts::RecordStructSize(rec);
      if (size && *size != static_cast<std::int32_t>(sys::layouts::kKinfoProcSize)) {
        // A kernel whose records are laid out otherwise: nothing in them can be trusted.
        r.err = *size > 0 ? -*size : -1;
      }
    }
    if (r.err != 0 || r.offered > limit_) {
      return true;
    }
    auto kp = sys::layouts::DecodeKinfoProc(rec);
    if (!kp || kp->pid <= 0 || kp->Comm().empty()) {
      return true;
    }
    ProcessRawData p;
    p.userTime = kp->runtime;
    p.systemTime = kp->ruStime.Micros();
    p.residentMem = nonNegative(kp->rssize) * pageSize_;
    p.virtualMem = kp->size;
    p.bytesRead = nonNegative(kp->ruInblock) * kBlockSize;
    p.bytesWritten = nonNegative(kp->ruOublock) * kBlockSize;
    p.startMicros = kp->start.Micros();
    p.pid = static_cast<std::uint32_t>(kp->pid);
    p.SetName(kp->Comm());
    use_(p);
    r.ok = true;
    return true;
  }

  ProcReadResult r;

 private:
  std::size_t limit_;
  std::size_t pageSize_;
  Use& use_;
};

template <class Use>
ProcReadResult readProcs(sys::ProcessTable& table, std::size_t limit, Use use) {
  if (!table.Open(nullptr)) {
    return ProcReadResult{};
  }
  procSink<Use> sink(limit, table.PageSize(), use);
  table.StreamProcs(sys::kKernProcProc, 0, sink);
  table.Close();
  if (sink.r.err != 0) {
    sink.r.ok = false;
  }
  return sink.r;
}

}  // namespace

ProcReadResult getProcStats(sys::ProcessTable& table, std::vector<ProcessRawData>& out,
                            std::size_t limit) {
  out.clear();
  return readProcs(table, limit, [&](const ProcessRawData& p) { out.push_back(p); });
}

void addProcessMetrics(telemetry::Sample& s, std::string_view prefix, double count,
                       const programSums& sums) {
  // One name buffer per task, kept across ticks: the names cost no allocation.
  thread_local std::string name;
  name.assign(prefix);
  const std::size_t base = name.size();
  auto add = [&](std::string_view suffix, double v) {
    name.resize(base);
    name.append(suffix);
    s.Add(name, v, 'g');
  };
  add(".count", count);
  add(".user_us", sums.userTime);
  add(".sys_us", sums.systemTime);
  add(".bytes_virtual_mem", sums.virtualMem);
  add(".bytes_resident_mem", sums.residentMem);
  add(".bytes_read", sums.bytesRead);
  add(".bytes_written", sums.bytesWritten);
}

// --- ProcessTracker ---

ProcessTracker::ProcessTracker(sys::ProcessTable& table, TrackerOptions options)
    : table_(table), options_(std::move(options)), tracker_(options_.maxProcesses) {}

telemetry::Sample ProcessTracker::ProcessTick(std::span<const ProcessRawData> procs,
                                              ts::Ts t) {
  for (const ProcessRawData& p : procs) {
    data_.AddVal(p, t);
  }
  return finishPass(t);
}

telemetry::Sample ProcessTracker::finishPass(ts::Ts t) {
  telemetry::Sample sample = recycler_.NewSample(options_.hostId, t);
  for (const std::string& name : data_.Purge()) {
    tracker_.RemoveTrackedProgram(name);
  }
  if (!options_.disableSystemMetrics) {
    for (Ordering o : {Ordering::CompUticks, Ordering::CompSticks, Ordering::CompVirtualMem,
                       Ordering::CompResidentMem}) {
      for (const programData* prog : data_.GetTop(kTopN, o)) {
        if (Measure(*prog, o) == 0) {
          break;
        }
        tracker_.AddTrackedProgram(*prog);
      }
    }
  }
  for (const std::string& sibling : options_.siblings) {
    if (const programData* prog = data_.GetProgram(sibling)) {
      tracker_.AddTrackedProgram(*prog);
    }
  }

  tracker_.ForEachTracked([&](const std::string& name) {
    const programData* prog = data_.GetProgram(name);
    if (prog == nullptr) {
      return;
    }
    addProcessMetrics(sample, prog->metricPrefix, static_cast<double>(prog->Pids.size()),
                      prog->sums);
  });
  addProcessMetrics(sample, "os.totals.ps", static_cast<double>(data_.NumProcesses()),
                    data_.GetCatchall());
  data_.ResetCatchall();
  sample.Add(kTrackedCountMetric, static_cast<double>(tracker_.GetNumTracked()),
             'g');
  return sample;
}

runtime::Result<telemetry::Sample> ProcessTracker::Tick(ts::Ts t) {
  // Each record is decoded and recorded as it is read: the tracker keeps no copy of the
  // table, only its per-process state. A pass with no usable record records nothing.
  ProcReadResult r = readProcs(table_, limit_, [&](const ProcessRawData& p) { data_.AddVal(p, t); });
  if (r.offered >= limit_ && limit_ < kMaxReadBuffer) {
    // The kernel had at least as many records as are read in a pass: the table may have
    // been cut, so read twice as many in the next pass.
    limit_ = std::min(limit_ * 2, kMaxReadBuffer);
  }
  if (!r.ok) {
    return runtime::Error(text::Sprintf("cgo returned no processes err=%d", r.err));
  }
  telemetry::Sample sample = finishPass(t);
  // After a burst of processes (most of those of the peak are gone), the room they took
  // (the per-process state the pass just purged) goes back to the system instead of
  // staying with the agent for good.
  const std::size_t live = data_.NumProcesses();
  peak_ = std::max(peak_, live);
  if (peak_ >= kBurstProcesses && live * 2 < peak_) {
    sys::ReturnFreeMemory();
    peak_ = live;
  }
  return sample;
}

}  // namespace hux::ps
