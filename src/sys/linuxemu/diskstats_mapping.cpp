// /proc/diskstats (Documentation/admin-guide/iostats.rst) in FreeBSD's terms.
//
// kern.devstat.all (sys/devicestat.h, devstat v6, "S,devstat"): the generation (long),
//   then one 288-byte struct devstat per disk. FreeBSD's devstat lists the disks its
//   drivers attach (ada, da, nvd, ...): no partitions, and none of the devices that GEOM
//   stacks on them, so each I/O counts once in a sum over the table. Disks here are:
//     - with /sys/block: its entries whose slaves/ directory is empty or absent; a device
//       built on others (device-mapper dm-*, md RAID, bcache, ...) lists them there;
//     - without it: every line except partitions, which the kernel names after their disk
//       (disk_name() in block/partitions/core.c): the disk's name and the number, with a
//       "p" between when the disk's name ends in a digit (sda1, nvme0n1p2, mmcblk0p1);
//   and of those, only devices that did some I/O (unattached loop and ram devices are
//   left out, like an unconfigured md(4) that has no devstat entry). Per line
//   "major minor name reads rmerged rsect rms writes wmerged wsect wms inflight ioms
//   weightedms [discards dmerged dsect dms [flushes fms]]":
//     device_name/unit  "nvme0n1" -> nvme0n 1, "loop3" -> loop 3, "sda" -> sd 0,
//                       "vdb" -> vd 1 (sd/vd/xvd/hd letters count from a = 0), else the
//                       name with unit 0; the name is cut to 15 bytes
//     end_count         reads + writes + discards + flushes (u_int: wraps at 2^32 as the
//                       kernel's does)
//     start_count       end_count + inflight
//     bytes[]           NO_DATA 0, READ rsect*512, WRITE wsect*512, FREE dsect*512
//                       (diskstats sectors are always 512 bytes; discard = BIO_DELETE)
//     operations[]      NO_DATA flushes (BIO_FLUSH), READ reads, WRITE writes, FREE discards
//     duration[]        NO_DATA fms, READ rms, WRITE wms, FREE dms, as bintime
//     busy_time         ioms (time with I/O in flight), as bintime
//     busy_from, creation_time  zero: Linux does not keep them
//     block_size        /sys/block/<dev>/queue/logical_block_size, else 512
//     device_number     the record's index; allocated 1; sequence0 = sequence1 = 0
//   The millisecond fields (rms, wms, ioms, dms, fms) are printed as 32-bit unsigned
//   numbers and wrap after 2^32 ms (49.7 days; rms and wms add up the time of every
//   request, so a deep queue gets there sooner). FreeBSD's bintimes never wrap, so each
//   device's fields are carried on in 64 bits across wraps from the first read on; when
//   a device's operation count goes back, it is a new device and starts afresh.
//   The generation starts at 1 and grows by one whenever the list of disks changes.
// kern.devstat.numdevs (int), kern.devstat.generation (long), kern.devstat.version (int 6).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "sys/layouts/devstat.h"
#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

bool isLower(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

void splitDiskName(std::string_view name, std::string& driver, std::int32_t& unit) {
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
    --digits;
  }
  if (digits < name.size() && digits > 0 && name.size() - digits <= 9) {
    driver.assign(name.substr(0, digits));
    std::from_chars(name.data() + digits, name.data() + name.size(), unit);
    return;
  }
  for (std::string_view prefix : {"xvd", "sd", "vd", "hd"}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
        isLower(name.substr(prefix.size())) && name.size() - prefix.size() <= 4) {
      std::int32_t n = 0;
      for (char c : name.substr(prefix.size())) {
        n = n * 26 + (c - 'a' + 1);
      }
      driver.assign(prefix);
      unit = n - 1;
      return;
    }
  }
  driver.assign(name);
  unit = 0;
}

// Calls fn(name) for every entry of the directory but those starting with '.', until fn
// returns false; false when the directory cannot be read. getdents64 into a buffer on the
// stack: opendir would allocate its buffer on every call, and this runs every second.
template <class Fn>
bool forEachEntry(const std::string& dir, Fn&& fn) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] != '.' && !fn(std::string_view(e->d_name))) {
        ::close(fd);
        return true;
      }
    }
  }
  ::close(fd);
  return true;
}

// The names under /sys/block, sorted, into `names` (its strings reused), or false when it
// cannot be listed.
bool listBlock(const Roots& r, std::string& path, std::vector<std::string>& names) {
  std::size_t n = 0;
  path.assign(r.Sys).append("/block");
  const bool ok = forEachEntry(path, [&](std::string_view name) {
    if (n == names.size()) {
      names.emplace_back();
    }
    names[n++].assign(name);
    return true;
  });
  names.resize(n);
  std::sort(names.begin(), names.end());
  return ok;
}

// Whether /sys/block/<name>/slaves/ lists a device: one built on others.
bool isStacked(const Roots& r, std::string& path, std::string_view name) {
  path.assign(r.Sys).append("/block/").append(name).append("/slaves");
  bool any = false;
  forEachEntry(path, [&](std::string_view) {
    any = true;
    return false;
  });
  return any;
}

// Whether `name` is a partition of `disk` by the kernel's naming rule.
bool isPartitionOf(std::string_view name, std::string_view disk) {
  if (disk.empty() || name.size() <= disk.size() || name.substr(0, disk.size()) != disk) {
    return false;
  }
  std::string_view rest = name.substr(disk.size());
  if (disk.back() >= '0' && disk.back() <= '9') {
    if (rest.front() != 'p') {
      return false;
    }
    rest.remove_prefix(1);
  }
  return !rest.empty() &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DiskLine {
  std::string_view Name;
  std::uint64_t F[18] = {};  // the fields after the name; absent ones 0
};

std::uint32_t blockSize(const Roots& r, std::string& path, std::string_view name,
                        FileCache& files) {
  std::string text;  // a number: held in the string itself
  path.assign(r.Sys).append("/block/").append(name).append("/queue/logical_block_size");
  if (files.Read(path, text, 64)) {
    std::string_view s = TrimRight(text);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && v > 0 && v <= (1u << 20)) {
      return static_cast<std::uint32_t>(v);
    }
  }
  return 512;
}

// Carries the millisecond fields `ms` of device `name` on in 64 bits (see the top).
void accumulateMillis(MappingState& st, std::string_view name, std::uint64_t ops,
                      std::uint64_t (&ms)[DiskMillis::kFields]) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  auto [it, fresh] = st.DiskClock.try_emplace(std::string(name));
  DiskMillis& d = it->second;
  if (fresh || ops < d.Ops) {
    d = DiskMillis{};
    std::copy(std::begin(ms), std::end(ms), std::begin(d.Total));
  } else {
    for (int i = 0; i < DiskMillis::kFields; ++i) {
      if (ms[i] >= d.Last[i]) {
        d.Total[i] += ms[i] - d.Last[i];
      } else if (d.Last[i] < kWrap && ms[i] < kWrap) {
        d.Total[i] += ms[i] + kWrap - d.Last[i];  // wrapped at 2^32
      }
      // a 64-bit field that went back: keep the total, follow from the new value
    }
  }
  d.Ops = ops;
  std::copy(std::begin(ms), std::end(ms), std::begin(d.Last));
  d.Seen = st.DiskReads;
  std::copy(std::begin(d.Total), std::end(d.Total), std::begin(ms));
}

// The lines of /proc/diskstats: major, minor, name, then the counters (missing ones 0).
// A line without the numbers or with a name that could not be a device is skipped.
void parseDiskLines(std::string_view text, std::vector<DiskLine>& lines) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    std::uint64_t major = 0, minor = 0;
    if (!NextU64(line, major) || !NextU64(line, minor)) {
      continue;
    }
    DiskLine d;
    d.Name = NextWord(line);
    if (d.Name.empty() || d.Name.find('/') != std::string_view::npos) {
      continue;
    }
    for (std::uint64_t& v : d.F) {
      if (!NextU64(line, v)) {
        v = 0;
      }
    }
    lines.push_back(d);
  }
}

// Reads the table; `records` gets one decoded record per disk.
int readDisks(const Roots& r, MappingState& st, std::vector<layouts::DevstatRecord>& records) {
  // Lists kept from read to read (per thread: the collector's, the variables walk's), so
  // an unchanged table costs no allocation.
  thread_local std::vector<std::string> block;
  thread_local std::vector<DiskLine> lines;
  thread_local std::vector<std::string_view> all;
  thread_local std::vector<std::string> names;
  thread_local std::string driver;
  records.clear();
  lines.clear();
  all.clear();
  std::size_t nNames = 0;
  const bool haveBlock = listBlock(r, st.Path, block);
  st.Path.assign(r.Proc).append("/diskstats");
  if (!st.Files.Read(st.Path, st.Scratch)) {
    return ENOENT;
  }
  ++st.DiskReads;
  parseDiskLines(st.Scratch, lines);
  // every name, sorted, to find partitions without /sys
  if (!haveBlock) {
    for (const DiskLine& d : lines) {
      all.push_back(d.Name);
    }
    std::sort(all.begin(), all.end());
  }

  for (const DiskLine& d : lines) {
    const std::uint64_t reads = d.F[0], rsect = d.F[2];
    const std::uint64_t writes = d.F[4], wsect = d.F[6];
    const std::uint64_t inflight = d.F[8];
    const std::uint64_t discards = d.F[11], dsect = d.F[13];
    const std::uint64_t flushes = d.F[15];
    const std::uint64_t ended = reads + writes + discards + flushes;
    if (ended == 0) {
      continue;  // before the look at /sys: hosts have dozens of unused loop devices
    }
    if (haveBlock) {
      if (!std::binary_search(block.begin(), block.end(), d.Name)) {
        continue;  // a partition
      }
      if (isStacked(r, st.Path, d.Name)) {
        continue;  // its I/O is counted by the disks under it
      }
    } else {
      // The disk of a partition sorts before it: look at the names before this one that
      // it starts with.
      const auto at = std::lower_bound(all.begin(), all.end(), d.Name);
      const bool partition = std::any_of(all.begin(), at, [&](std::string_view disk) {
        return isPartitionOf(d.Name, disk);
      });
      if (partition) {
        continue;
      }
    }
    std::uint64_t ms[DiskMillis::kFields] = {d.F[3], d.F[7], d.F[9], d.F[14], d.F[16]};
    accumulateMillis(st, d.Name, ended, ms);
    const auto [rms, wms, ioms, dms, fms] = ms;
    layouts::DevstatRecord rec;
    std::int32_t unit = 0;
    splitDiskName(d.Name, driver, unit);
    rec.SetName(driver);
    rec.UnitNumber = unit;
    rec.Allocated = 1;
    rec.DeviceNumber = static_cast<std::uint32_t>(records.size());
    rec.EndCount = static_cast<std::uint32_t>(ended);
    rec.StartCount = static_cast<std::uint32_t>(ended + inflight);
    rec.Bytes = {0, rsect * 512, wsect * 512, dsect * 512};
    rec.Operations = {flushes, reads, writes, discards};
    rec.Duration = {layouts::BintimeFromMillis(fms), layouts::BintimeFromMillis(rms),
                    layouts::BintimeFromMillis(wms), layouts::BintimeFromMillis(dms)};
    rec.BusyTime = layouts::BintimeFromMillis(ioms);
    rec.BlockSize = blockSize(r, st.Path, d.Name, st.Files);
    records.push_back(rec);
    if (nNames == names.size()) {
      names.emplace_back();
    }
    names[nNames++].assign(d.Name);
  }
  names.resize(nNames);
  // Devices gone from the table are forgotten, so the state stays as small as the table.
  std::erase_if(st.DiskClock, [&](const auto& e) { return e.second.Seen != st.DiskReads; });
  if (names != st.DiskNames || st.DevstatGeneration == 0) {
    st.DiskNames = names;
    ++st.DevstatGeneration;
  }
  return 0;
}

int devstatAll(const Roots& r, MappingState& st, Value& out) {
  thread_local std::vector<layouts::DevstatRecord> records;
  if (const int e = readDisks(r, st, records); e != 0) {
    return e;
  }
  out.clear();
  layouts::AppendLE(out, st.DevstatGeneration);  // as EncodeDevstatAll, into the kept value
  for (const layouts::DevstatRecord& rec : records) {
    layouts::AppendDevstat(rec, out);
  }
  return 0;
}

}  // namespace

void AddDiskstatsMappings(std::vector<Mapping>& out) {
  using namespace layouts;
  out.push_back({"kern.devstat.all", kCtlTypeOpaque | kCtlFlagRd | kCtlFlagMpsafe, "S,devstat",
                 devstatAll});
  out.push_back({"kern.devstat.numdevs", kCtlTypeInt | kCtlFlagRd, "I",
                 [](const Roots& r, MappingState& st, Value& v) {
                   std::vector<DevstatRecord> records;
                   if (const int e = readDisks(r, st, records); e != 0) {
                     return e;
                   }
                   PutHost(v, static_cast<std::int32_t>(records.size()));
                   return 0;
                 }});
  out.push_back({"kern.devstat.generation", kCtlTypeLong | kCtlFlagRd, "L",
                 [](const Roots& r, MappingState& st, Value& v) {
                   std::vector<DevstatRecord> records;
                   if (const int e = readDisks(r, st, records); e != 0) {
                     return e;
                   }
                   PutHost(v, static_cast<std::int64_t>(st.DevstatGeneration));
                   return 0;
                 }});
  out.push_back({"kern.devstat.version", kCtlTypeInt | kCtlFlagRd, "I",
                 [](const Roots&, MappingState&, Value& v) {
                   PutHost(v, std::int32_t{kDevstatVersion});
                   return 0;
                 }});
}

}  // namespace hux::sys::linuxemu
