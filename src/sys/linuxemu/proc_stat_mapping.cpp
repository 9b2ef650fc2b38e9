// /proc/stat (proc(5)) in FreeBSD's terms.
//
// kern.cp_times  (sys/resource.h, kern_clock.c: long[CPUSTATES] per CPU, "LU")
// kern.cp_time   (the same summed over CPUs)
//   Linux counts in USER_HZ (1/100 s, fixed for /proc/stat whatever CONFIG_HZ is); the
//   values are passed on in that unit, and kern.clockrate below says stathz = 100, so a
//   reader that converts ticks with stathz, or one that takes a tick as 10 ms, both get
//   real time. Per CPU line "cpuN user nice system idle iowait irq softirq steal ...":
//     CP_USER = user        (Linux's user already includes guest time)
//     CP_NICE = nice        (includes guest_nice)
//     CP_SYS  = system
//     CP_INTR = irq + softirq
//     CP_IDLE = idle + iowait (FreeBSD has no I/O-wait state: a waiting CPU is idle)
//   steal is left out: under a hypervisor FreeBSD's statclock does not tick while the
//   vCPU is descheduled, so stolen time never reaches its counters either.
//   CPU N takes place N. FreeBSD keeps a place for every CPU id up to mp_maxid, absent
//   ones zero, and CPUs do not leave; on Linux an offline CPU's line disappears, which
//   would make every sum over the places fall. So a CPU whose line is gone keeps its
//   place with the counters it last had, and places of ids never seen are zero.
// hw.ncpu        (int): the number of cpuN lines (the CPUs online now).
// kern.clockrate (struct clockinfo, "S,clockinfo"): hz 100, tick 10000 us, stathz 100,
//   profhz 100: the unit of the counters above.
// kern.boottime  (struct timeval, "S,timeval"): btime seconds, 0 microseconds.

#include <cerrno>
#include <charconv>
#include <string>

#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

constexpr std::int32_t kUserHz = 100;

// CPU ids beyond this are not taken (FreeBSD's MAXCPU is 1024 on amd64; Linux's NR_CPUS
// goes to 8192).
constexpr std::size_t kMaxCpuId = 8191;

// Reads the cpuN lines into st.Cpus (see the top); `online` gets their number. False when
// /proc/stat is unreadable.
bool readCpus(const Roots& r, MappingState& st, std::int32_t& online) {
  online = 0;
  if (!st.Files.Read(r.Proc + "/stat", st.Scratch)) {
    return false;
  }
  std::string_view rest = st.Scratch;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::string_view word = NextWord(line);  // cpuN
    std::size_t id = 0;
    auto [p, ec] = std::from_chars(word.data() + 3, word.data() + word.size(), id);
    if (ec != std::errc() || p != word.data() + word.size() || id > kMaxCpuId) {
      continue;
    }
    std::uint64_t f[8] = {};
    for (std::uint64_t& v : f) {
      if (!NextU64(line, v)) {
        v = 0;  // older kernels have fewer fields
      }
    }
    if (st.Cpus.size() <= id) {
      st.Cpus.resize(id + 1);
    }
    layouts::CpTime& c = st.Cpus[id];
    c.User = f[0];
    c.Nice = f[1];
    c.Sys = f[2];
    c.Idle = f[3] + f[4];
    c.Intr = f[5] + f[6];
    ++online;
  }
  return true;
}

int cpTimes(const Roots& r, MappingState& st, Value& out) {
  std::int32_t online = 0;
  if (!readCpus(r, st, online)) {
    return ENOENT;
  }
  if (online == 0) {
    return EIO;
  }
  layouts::AppendCpTimes(st.Cpus, out);
  return 0;
}

int cpTime(const Roots& r, MappingState& st, Value& out) {
  std::int32_t online = 0;
  if (!readCpus(r, st, online)) {
    return ENOENT;
  }
  if (online == 0) {
    return EIO;
  }
  layouts::CpTime sum;
  for (const layouts::CpTime& c : st.Cpus) {
    sum.User += c.User;
    sum.Nice += c.Nice;
    sum.Sys += c.Sys;
    sum.Intr += c.Intr;
    sum.Idle += c.Idle;
  }
  layouts::AppendCpTimes(std::span<const layouts::CpTime>(&sum, 1), out);
  return 0;
}

int ncpu(const Roots& r, MappingState& st, Value& out) {
  std::int32_t online = 0;
  if (!readCpus(r, st, online)) {
    return ENOENT;
  }
  if (online == 0) {
    return EIO;
  }
  PutHost(out, online);
  return 0;
}

int clockrate(const Roots&, MappingState&, Value& out) {
  out = layouts::EncodeClockinfo(
      layouts::Clockinfo{kUserHz, 1000000 / kUserHz, 0, kUserHz, kUserHz});
  return 0;
}

int boottime(const Roots& r, MappingState& st, Value& out) {
  if (!st.Files.Read(r.Proc + "/stat", st.Scratch)) {
    return ENOENT;
  }
  std::string_view rest = st.Scratch;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.rfind("btime ", 0) == 0) {
      NextWord(line);
      std::uint64_t sec = 0;
      if (!NextU64(line, sec)) {
        return EIO;
      }
      PutHost(out, static_cast<std::int64_t>(sec));
      PutHost(out, std::int64_t{0});
      return 0;
    }
  }
  return ENOENT;
}

}  // namespace

void AddProcStatMappings(std::vector<Mapping>& out) {
  using namespace layouts;
  out.push_back({"kern.cp_times", kCtlTypeLong | kCtlFlagRd | kCtlFlagMpsafe, "LU", cpTimes});
  out.push_back({"kern.cp_time", kCtlTypeLong | kCtlFlagRd | kCtlFlagMpsafe, "LU", cpTime});
  out.push_back({"hw.ncpu", kCtlTypeInt | kCtlFlagRd, "I", ncpu});
  out.push_back({"kern.clockrate", kCtlTypeOpaque | kCtlFlagRd, "S,clockinfo", clockrate});
  out.push_back({"kern.boottime", kCtlTypeOpaque | kCtlFlagRd, "S,timeval", boottime});
}

}  // namespace hux::sys::linuxemu
