#pragma once

// File system space: "os.disk.<device>.percent_free" and the byte and inode figures of
// every mounted local file system, read through the platform's FileSystemLister every
// kDiskUsagePeriod ticks. The samples go through event detection, whose disk-full
// detector reads percent_free.
//
// <device> is here the mounted device as the operator knows it, scrubbed like every name
// component: the device without "/dev/" (ada0p2, gpt_rootfs, nvme0n1p1), a ZFS dataset's
// path (zroot/usr/home gives zroot_usr_home), and for a source that names no device (a
// tmpfs, "none") the mount point (/tmp gives tmp). A partition's name starts with its
// disk's name in the disk statistics (ada0p2 lives on ada0); a ZFS pool spans disks that
// its dataset names do not mention. The suffixes differ from every disk statistics suffix
// and the names always have four components, so the disk totals ("os.disk.bytes_read")
// and any sum over "os.disk.<device>.<statistic>" never take them in.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/clock.h"
#include "stats/collector.h"
#include "sys/explogger.h"
#include "sys/file_system_lister.h"

namespace hux::stats {

// Space changes slowly and an operator acts on it in minutes: one reading every 10 ticks
// (seconds) is plenty, and keeps statfs calls on big mount tables rare.
inline constexpr std::int64_t kDiskUsagePeriod = 10;
// How long one statfs may take before its file system counts as hung, and how many hung
// calls may be left behind at once before the collector stops starting new ones.
inline constexpr runtime::Duration kDiskUsageCallLimit = std::chrono::seconds(1);
inline constexpr int kDiskUsageMaxHung = 4;

// Why a file system type is left out unless asked for.
enum class FileSystemClass {
  kDisk,     // holds data on a device: reported
  kPseudo,   // no space of its own (devfs, procfs, nullfs, autofs, ...)
  kMemory,   // tmpfs and the like: memory, which os.mem.* already reports
  kMedia,    // read-only images (cd9660, squashfs): always full, never written
  kNetwork,  // served by another host or a process (NFS, SMB, FUSE): may hang
};
FileSystemClass fileSystemClass(std::string_view type);

struct DiskUsageOptions {
  // disk-usage-types: types reported although their class is skipped ("tmpfs", "nfs";
  // "fuse" also stands for every "fuse.<subtype>").
  std::vector<std::string> includeTypes;
  // disk-usage-exclude: mount points or devices ("/tmp", "zroot/tmp", "/dev/ada1p1" or
  // "ada1p1") left out.
  std::vector<std::string> exclude;
};

// The items of a comma-separated option value, blanks around each removed, empty ones
// dropped.
std::vector<std::string> SplitDiskUsageList(std::string_view text);

// The <device> component of a mount's names.
std::string diskUsageName(const sys::Mount& m);
// Whether the options ask for this mount, decided before it is asked anything.
bool diskUsageWanted(const sys::Mount& m, const DiskUsageOptions& o);
// Adds the points of one file system under "os.disk.<name>.". False (nothing added) for a
// file system without blocks (a pseudo file system of a type not in the table).
bool addDiskUsagePoints(telemetry::Sample& s, const std::string& name,
                        const sys::FileSystemUsage& u);

// Runs FileSystemLister::Usage on a helper task and waits at most a limit for it. A call
// that does not answer in time is left behind on its task: its mount point is not asked
// again until that call returns, and at most `maxHung` such tasks exist at once; the
// helper tasks never outlive a returning call by more than their own end.
class BoundedUsage {
 public:
  enum class Outcome {
    kAnswered,  // `err` is the call's result (0: `out` filled)
    kTimedOut,  // no answer within the limit: now hung
    kHung,      // an earlier call on this mount point has not returned: not asked
    kNoRoom,    // maxHung calls hang: not asked
  };
  BoundedUsage(sys::FileSystemLister& lister, runtime::Clock& clock,
               runtime::Duration limit = kDiskUsageCallLimit, int maxHung = kDiskUsageMaxHung);
  ~BoundedUsage();  // ends the idle helper; hung ones end when their call returns
  BoundedUsage(const BoundedUsage&) = delete;
  BoundedUsage& operator=(const BoundedUsage&) = delete;

  Outcome Call(const sys::Mount& m, sys::FileSystemUsage& out, int& err);
  // Helper tasks alive now (the idle one and the hung ones).
  int HelpersForTest() const;

 private:
  struct Shared;
  struct Helper;
  sys::FileSystemLister& lister_;
  runtime::Clock& clock_;
  runtime::Duration limit_;
  int maxHung_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Helper> helper_;  // the idle helper, if one is running
};

class DiskUsageCollector {
 public:
  DiskUsageCollector(sys::FileSystemLister& lister, runtime::Clock& clock, std::uint64_t hostId,
                     DiskUsageOptions options, sys::ExpLoggerState::LogFn log = nullptr,
                     runtime::Duration limit = kDiskUsageCallLimit);
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);
  int HelpersForTest() const { return usage_.HelpersForTest(); }

 private:
  sys::FileSystemLister& lister_;
  std::uint64_t hostId_;
  DiskUsageOptions options_;
  runtime::Duration limit_;
  BoundedUsage usage_;
  telemetry::SampleRecycler recycler_;
  std::vector<sys::Mount> mounts_;
  std::string name_;
  std::unordered_set<std::string> seen_;
  std::vector<std::unordered_set<std::string>::node_type> spareNames_;
  sys::ExpLoggerState listLog_;
  sys::ExpLoggerState statLog_;
  sys::ExpLoggerState hangLog_;
};

// The disk usage task: one sample per tick until the tick queue is closed. Its subscriber
// takes one tick in kDiskUsagePeriod (SetPeriod(kDiskUsagePeriod, kDiskUsagePeriod - 1):
// the first on the next base tick).
void GetDisksUsage(sys::FileSystemLister& lister, runtime::Clock& clock, SampleChannel& out,
                   std::uint64_t hostId, const DiskUsageOptions& options,
                   polytick::TickChannel& ticks, checkin::State& state);

}  // namespace hux::stats
