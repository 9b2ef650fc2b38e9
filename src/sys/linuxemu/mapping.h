#pragma once

// The pieces the Linux sysctl source is assembled from. Internal to linuxemu.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/layouts/cp_times.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/linuxemu/linux_sysctl_source.h"

namespace hux::sys::linuxemu {

using Value = std::vector<std::byte>;

// Open descriptors of the files read on every tick, so a tick costs a pread(2) per file
// instead of open, read and close: procfs and sysfs produce a file's content afresh on
// each read from offset 0. A descriptor whose file went away (an interface removed) fails
// its read and is reopened once. Bounded: past kMaxOpen paths it starts over.
class FileCache {
 public:
  FileCache() = default;
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;
  ~FileCache();
  // As ReadSmallFile.
  bool Read(const std::string& path, std::string& out, std::size_t cap = 1 << 20);

 private:
  static constexpr std::size_t kMaxOpen = 256;
  void closeAll();
  std::unordered_map<std::string, int> fds_;
};

// The millisecond fields of one /proc/diskstats line, carried on in 64 bits: the kernel
// prints them as 32-bit unsigned numbers that wrap (diskstats_show in block/genhd.c).
struct DiskMillis {
  static constexpr int kFields = 5;  // read, write, in-flight (io_ticks), discard, flush
  std::uint64_t Ops = 0;              // completed operations (64-bit counters): a drop means
                                      // the device was replaced
  std::uint64_t Last[kFields] = {};   // as last printed
  std::uint64_t Total[kFields] = {};  // accumulated
  std::uint64_t Seen = 0;             // the read that last listed the device
};

// Per-source state that mappings keep between reads (under the source's lock).
struct MappingState {
  std::vector<std::string> DiskNames;  // the device list of the last kern.devstat.all read
  std::uint64_t DevstatGeneration = 0;
  std::string Scratch;                 // a reused file buffer
  std::string Path;                    // a reused path buffer
  FileCache Files;
  std::unordered_map<std::string, bool> Hardware;  // interface name -> has a device (a NIC)
  std::unordered_map<std::string, DiskMillis> DiskClock;  // diskstats name -> its times
  std::uint64_t DiskReads = 0;                            // reads of /proc/diskstats
  std::vector<layouts::CpTime> Cpus;  // by CPU id, as last read (see proc_stat_mapping.cpp)
};

// Produces one variable's value into `out` (replaced); returns 0 or an errno value.
using Producer = std::function<int(const Roots&, MappingState&, Value& out)>;

struct Mapping {
  std::string Name;
  std::uint32_t Kind;
  std::string Format;
  Producer Produce;
};

// Reads a whole small file into `out` (its first `cap` bytes). False when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& out, std::size_t cap = 1 << 20);
// The page size Roots stands for.
long PageSizeOf(const Roots& r);

template <class T>
void PutHost(Value& out, T v) {
  const auto* p = reinterpret_cast<const std::byte*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}
void PutString(Value& out, std::string_view s);  // with the terminating zero byte

// One function per source; each appends the variables it serves.
void AddProcStatMappings(std::vector<Mapping>& out);     // proc_stat_mapping.cpp
void AddLoadavgMappings(std::vector<Mapping>& out);      // loadavg_mapping.cpp
void AddMeminfoMappings(std::vector<Mapping>& out);      // meminfo_mapping.cpp
void AddDiskstatsMappings(std::vector<Mapping>& out);    // diskstats_mapping.cpp
void AddKernelNameMappings(std::vector<Mapping>& out);   // proc_sys_mapping.cpp

// dev.<driver>.<unit>.mac_stats.<counter> from /sys/class/net (net_mapping.cpp): the
// value of one such name, ENOENT when it is not one or Linux has no such counter.
int ProduceMacStat(const Roots& r, std::string_view name, MappingState& st, Value& out);
// The mac_stats names of this host's interfaces, for the tree.
std::vector<std::string> MacStatNames(const Roots& r);

// /proc/sys as a sysctl tree (proc_sys_mapping.cpp): adds up to `cap` readable leaves
// with Linux's dotted names ("kernel.pid_max") to `tree`, tagging each with its index in
// `paths`, where its file path is appended.
void AddProcSysTree(const Roots& r, layouts::SysctlTree& tree, std::uint32_t firstTag,
                    std::vector<std::pair<std::string, std::uint32_t>>& paths, std::size_t cap);
// The value of a /proc/sys file as the kind the tree gave it.
int ProduceProcSys(const std::string& path, std::uint32_t kind, MappingState& st, Value& out);

}  // namespace hux::sys::linuxemu
