#pragma once

// The process tracker: reads the kernel's process table once per tick, groups processes
// by program name (ki_comm), derives per-second CPU and I/O rates per process, and reports
// per-program figures ("os.ps.<program>.*") for a bounded set of tracked programs, plus
// totals over all processes ("os.totals.ps.*").
//
// A program becomes tracked when it ranks in the top 10 of user time, system time,
// virtual memory or resident memory, or when it is one of the suite's own agents; the set
// holds at most max-processes programs and forgets the least recently confirmed one first.
//
// Memory is bounded by the records read per pass (at most kMaxReadBuffer, so at
// most that many processes and programs are known) and by max-processes for the tracked
// set. A steady table costs no allocation per pass, the sample included (its storage comes
// back from the last one).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "sys/process_table.h"
#include "telemetry/deriver.h"
#include "telemetry/sample.h"

namespace hux::ps {

// This many records are read in the first pass; it doubles, up to kMaxReadBuffer, after a
// pass in which the kernel offered at least as many records as were read.
inline constexpr std::size_t kInitialReadBuffer = 1024;
inline constexpr std::size_t kMaxReadBuffer = 65536;
// A table that shrank to less than half of a peak of at least this many processes gives
// the memory of the burst back.
inline constexpr std::size_t kBurstProcesses = 1000;
// How many programs each ranking confirms per pass.
inline constexpr int kTopN = 10;

inline constexpr std::string_view kTrackedCountMetric =
    "agents.hux_os_metrics.processes.tracked.count";

// One process as read from the kernel (struct kinfo_proc, sys/user.h).
struct ProcessRawData {
  std::uint64_t userTime = 0;      // ki_runtime, microseconds
  std::uint64_t systemTime = 0;    // ki_rusage.ru_stime, microseconds
  std::uint64_t residentMem = 0;   // ki_rssize * page size, bytes
  std::uint64_t virtualMem = 0;    // ki_size, bytes
  std::uint64_t bytesRead = 0;     // ki_rusage.ru_inblock * 512
  std::uint64_t bytesWritten = 0;  // ki_rusage.ru_oublock * 512
  std::uint64_t startMicros = 0;   // ki_start, to tell a reused pid from its old owner
  std::uint32_t pid = 0;           // ki_pid
  std::uint8_t nameLen = 0;
  char processName[20] = {};       // ki_comm, at most 19 characters

  std::string_view Name() const { return std::string_view(processName, nameLen); }
  void SetName(std::string_view name);
};

// The I/O counters a process reading may carry. FreeBSD's record has only bytesRead and
// bytesWritten (block counts); the others are read as 0 there, so their rates are always
// 0 and the tracker keeps no state for them.
struct IOCounters {
  std::uint64_t charsRead = 0;
  std::uint64_t charsWritten = 0;
  std::uint64_t readSyscalls = 0;
  std::uint64_t writeSyscalls = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t cancelledBytesWritten = 0;
};

// The state kept per process. Rates are per second, each from its own Deriver; they are 0
// in a process's first pass, when a counter went backwards and when the pid was taken by
// a new process. Context switch and character/syscall counters have no FreeBSD source and
// would stay 0, so they have no fields: with tens of thousands of processes every byte of
// this record counts.
struct processData {
  double virtualMem = 0;
  double residentMem = 0;
  telemetry::Deriver userTimeDer;
  double userTime = 0;
  telemetry::Deriver systemTimeDer;
  double systemTime = 0;
  std::uint64_t watermark = 0;  // the pass in which the process was last seen
  telemetry::Deriver bytesReadDer, bytesWrittenDer;
  double bytesRead = 0, bytesWritten = 0;
  std::uint64_t startMicros = 0;  // ki_start of the process that owns the pid
};

// The per-program sums the rankings and the metrics read.
struct programSums {
  double userTime = 0, systemTime = 0, virtualMem = 0, residentMem = 0, bytesRead = 0,
         bytesWritten = 0;
};

// One program: the processes of one name.
struct programData {
  std::string Name;
  std::string metricPrefix;  // "os.ps." + the scrubbed name, made once
  std::unordered_map<std::uint32_t, processData> Pids;
  // Sums over the processes recorded in the pass `sumsPass`, kept up to date by AddVal so
  // that a pass walks the processes once. After Purge they are the sums over Pids.
  programSums sums;
  std::uint64_t sumsPass = 0;

  double UserTicks() const { return sums.userTime; }
  double SystemTicks() const { return sums.systemTime; }
  double VirtualMem() const { return sums.virtualMem; }
  double ResidentMem() const { return sums.residentMem; }
  double BytesRead() const { return sums.bytesRead; }
  double BytesWritten() const { return sums.bytesWritten; }
};

// The four rankings: a <= b on UserTicks, SystemTicks, VirtualMem, ResidentMem.
enum class Ordering { CompUticks, CompSticks, CompVirtualMem, CompResidentMem };
double Measure(const programData& p, Ordering o);
bool Compare(const programData& a, const programData& b, Ordering o);  // a <= b

struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ProgramMap =
    std::unordered_map<std::string, programData, stringHash, std::equal_to<>>;

// Every program and process seen, and the totals of the current pass.
class PsData {
 public:
  // Records one process reading taken at second t (see the .cpp for the steps).
  void AddVal(std::string_view name, std::uint32_t pid, std::uint64_t userTime,
              std::uint64_t systemTime, std::uint64_t virtualMem, std::uint64_t residentMem,
              const IOCounters& io, ts::Ts t, std::uint64_t startMicros = 0);
  void AddVal(const ProcessRawData& p, ts::Ts t);
  // Drops the processes not seen in this pass and the programs left without any; returns
  // the names of those programs (valid until the next Purge). Starts the next pass.
  const std::vector<std::string>& Purge();
  // At most n programs in descending order of the measure; a program goes before earlier
  // ones of equal value. The pointers are valid until the next AddVal or Purge.
  const std::vector<const programData*>& GetTop(int n, Ordering o);

  const programData* GetProgram(std::string_view name) const;
  // The rates and sizes of every process recorded since the last ResetCatchall.
  const programSums& GetCatchall() const { return totals_; }
  void ResetCatchall() { totals_ = programSums{}; }
  std::size_t NumProcesses() const { return live_; }
  std::uint64_t Pass() const { return pass_; }
  const ProgramMap& Programs() const { return programs_; }

 private:
  ProgramMap programs_;
  programSums totals_;
  std::size_t live_ = 0;
  std::uint64_t pass_ = 0;
  std::vector<std::string> ended_;
  std::vector<std::pair<double, const programData*>> topScratch_;
  std::vector<const programData*> top_;
};
PsData NewPsData();

// The tracked set: least recently confirmed first, at most `max` programs.
class processStatusTracker {
 public:
  explicit processStatusTracker(int max) : max_(max < 0 ? 0 : static_cast<std::size_t>(max)) {}
  // Confirms a program: moves it to the back if tracked; otherwise evicts the front when
  // full and appends it.
  void AddTrackedProgram(const programData& p);
  void RemoveTrackedProgram(std::string_view name);
  std::size_t GetNumTracked() const { return index_.size(); }
  // Names of the tracked programs, in map order.
  std::vector<std::string> GetTrackedPrograms() const;
  // Names in list order, least recently confirmed first.
  const std::list<std::string>& UsageList() const { return list_; }
  template <class F>
  void ForEachTracked(F&& f) const {
    for (const auto& [name, it] : index_) {
      f(name);
    }
  }

 private:
  std::list<std::string> list_;
  std::unordered_map<std::string, std::list<std::string>::iterator, stringHash,
                     std::equal_to<>>
      index_;
  std::size_t max_;
};
processStatusTracker newProcessStatusTracker(int max);

// Reads the process table (Open read-only, GetProcs with KERN_PROC_PROC, Close: the
// kvm(3) sequence) into `out`: of the first `limit` records in the kernel's order, those with a
// positive pid and a non-empty name. ok is false when nothing results; err is then 0 (the
// table could not be opened, was empty or held no usable record) or the negative
// ki_structsize of a first record of a foreign layout. `offered` is the number of records
// the kernel returned, before the limit.
struct ProcReadResult {
  bool ok = false;
  int err = 0;
  std::size_t offered = 0;
};
ProcReadResult getProcStats(sys::ProcessTable& table, std::vector<ProcessRawData>& out,
                            std::size_t limit);

// Appends the seven per-prefix gauges.
void addProcessMetrics(telemetry::Sample& s, std::string_view prefix, double count,
                       const programSums& sums);

struct TrackerOptions {
  std::uint64_t hostId = 0;
  std::vector<std::string> siblings;
  int maxProcesses = 100;
  bool disableSystemMetrics = false;
};

// The whole per-tick state: the data and the tracked set. The table is read a record at a
// time, straight into the data.
class ProcessTracker {
 public:
  ProcessTracker(sys::ProcessTable& table, TrackerOptions options);

  // One pass over records already read: AddVal, Purge, ranking, siblings, metrics. Pure:
  // no OS access. Returns the sample stamped with the host and t.
  telemetry::Sample ProcessTick(std::span<const ProcessRawData> procs, ts::Ts t);
  // Reads the table into the buffer (growing it for the next pass when it was filled) and
  // runs ProcessTick. The error is "cgo returned no processes err=%d".
  runtime::Result<telemetry::Sample> Tick(ts::Ts t);

  std::size_t ReadBufferCapacity() const { return limit_; }
  const PsData& Data() const { return data_; }
  const processStatusTracker& Tracker() const { return tracker_; }

 private:
  sys::ProcessTable& table_;
  TrackerOptions options_;
  PsData data_;
  processStatusTracker tracker_;
  telemetry::SampleRecycler recycler_;
  // Ranking, siblings and metrics after the pass's AddVals.
  telemetry::Sample finishPass(ts::Ts t);

  std::size_t limit_ = kInitialReadBuffer;
  // The most processes seen since memory was last given back (see Tick).
  std::size_t peak_ = 0;
};

// The task: for each tick until `ticks` is closed, one pass of ProcessTracker; the sample
// goes on `aggrQueue` (blocking while it is full) and the state is told "OK", or, when the
// table could not be read, the failure is logged with back-off and the state gets Error.
// countFileDescriptors (0 auto, 1 true, 2 false) and enableCtxtRanking have no effect on
// FreeBSD: its records carry neither. Returns when the tick queue or the aggregator queue
// is closed.
void GetProcessStatus(runtime::Channel<telemetry::Sample>& aggrQueue, std::uint64_t hostId,
                      const std::vector<std::string>& siblingNames, int maxProcesses,
                      int countFileDescriptors, bool enableCtxtRanking,
                      polytick::TickChannel& ticks, checkin::State& state,
                      bool disableSystemMetrics, sys::ProcessTable& table,
                      runtime::Clock& clock);

}  // namespace hux::ps
