// /proc/diskstats (Documentation/admin-guide/iostats.rst) in FreeBSD's terms.
//
// kern.devstat.all (sys/devicestat.h, devstat v6, "S,devstat"): the generation (long),
//   then one 288-byte struct devstat per disk. Disks are the entries of /sys/block
//   (whole devices; FreeBSD's devstat has no partitions), or every line when /sys/block
//   cannot be listed, leaving out devices that never did any I/O (unattached loop and
//   ram devices, like an unconfigured md(4) that has no devstat entry). Per line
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
//   The generation starts at 1 and grows by one whenever the list of disks changes.
// kern.devstat.numdevs (int), kern.devstat.generation (long), kern.devstat.version (int 6).

#include <dirent.h>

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
    driver = std::string(name.substr(0, digits));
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
      driver = std::string(prefix);
      unit = n - 1;
      return;
    }
  }
  driver = std::string(name);
  unit = 0;
}

// The names under /sys/block, or false when it cannot be listed.
bool listBlock(const Roots& r, std::vector<std::string>& names) {
  DIR* d = ::opendir((r.Sys + "/block").c_str());
  if (d == nullptr) {
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

struct DiskLine {
  std::string_view Name;
  std::uint64_t F[18] = {};  // the fields after the name; absent ones 0
};

std::uint32_t blockSize(const Roots& r, std::string_view name, FileCache& files) {
  std::string text;
  if (files.Read(r.Sys + "/block/" + std::string(name) + "/queue/logical_block_size", text, 64)) {
    std::string_view s = TrimRight(text);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && v > 0 && v <= (1u << 20)) {
      return static_cast<std::uint32_t>(v);
    }
  }
  return 512;
}

// Reads the table; `records` gets one decoded record per disk.
int readDisks(const Roots& r, MappingState& st, std::vector<layouts::DevstatRecord>& records) {
  std::vector<std::string> block;
  const bool haveBlock = listBlock(r, block);
  if (!st.Files.Read(r.Proc + "/diskstats", st.Scratch)) {
    return ENOENT;
  }
  std::vector<std::string> names;
  std::string_view rest = st.Scratch;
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
    if (haveBlock && !std::binary_search(block.begin(), block.end(), d.Name)) {
      continue;  // a partition
    }
    const std::uint64_t reads = d.F[0], rsect = d.F[2], rms = d.F[3];
    const std::uint64_t writes = d.F[4], wsect = d.F[6], wms = d.F[7];
    const std::uint64_t inflight = d.F[8], ioms = d.F[9];
    const std::uint64_t discards = d.F[11], dsect = d.F[13], dms = d.F[14];
    const std::uint64_t flushes = d.F[15], fms = d.F[16];
    if (reads + writes + discards + flushes == 0) {
      continue;
    }
    layouts::DevstatRecord rec;
    std::string driver;
    std::int32_t unit = 0;
    splitDiskName(d.Name, driver, unit);
    rec.SetName(driver);
    rec.UnitNumber = unit;
    rec.Allocated = 1;
    rec.DeviceNumber = static_cast<std::uint32_t>(records.size());
    const std::uint64_t ended = reads + writes + discards + flushes;
    rec.EndCount = static_cast<std::uint32_t>(ended);
    rec.StartCount = static_cast<std::uint32_t>(ended + inflight);
    rec.Bytes = {0, rsect * 512, wsect * 512, dsect * 512};
    rec.Operations = {flushes, reads, writes, discards};
    rec.Duration = {layouts::BintimeFromMillis(fms), layouts::BintimeFromMillis(rms),
                    layouts::BintimeFromMillis(wms), layouts::BintimeFromMillis(dms)};
    rec.BusyTime = layouts::BintimeFromMillis(ioms);
    rec.BlockSize = blockSize(r, d.Name, st.Files);
    records.push_back(rec);
    names.emplace_back(d.Name);
  }
  if (names != st.DiskNames || st.DevstatGeneration == 0) {
    st.DiskNames = std::move(names);
    ++st.DevstatGeneration;
  }
  return 0;
}

int devstatAll(const Roots& r, MappingState& st, Value& out) {
  std::vector<layouts::DevstatRecord> records;
  if (const int e = readDisks(r, st, records); e != 0) {
    return e;
  }
  out = layouts::EncodeDevstatAll(st.DevstatGeneration, records);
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
