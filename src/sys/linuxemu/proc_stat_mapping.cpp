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
//   CPUs are listed in the order of their cpuN lines (offline CPUs have none).
// hw.ncpu        (int): the number of cpuN lines.
// kern.clockrate (struct clockinfo, "S,clockinfo"): hz 100, tick 10000 us, stathz 100,
//   profhz 100: the unit of the counters above.
// kern.boottime  (struct timeval, "S,timeval"): btime seconds, 0 microseconds.

#include <cerrno>
#include <string>

#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

constexpr std::int32_t kUserHz = 100;

// Calls fn(CpTime) for each cpuN line; returns false when /proc/stat is unreadable.
template <class Fn>
bool forEachCpu(const Roots& r, MappingState& st, Fn fn) {
  if (!st.Files.Read(r.Proc + "/stat", st.Scratch)) {
    return false;
  }
  std::string_view rest = st.Scratch;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
      continue;
    }
    NextWord(line);  // cpuN
    std::uint64_t f[8] = {};
    for (std::uint64_t& v : f) {
      if (!NextU64(line, v)) {
        v = 0;  // older kernels have fewer fields
      }
    }
    layouts::CpTime c;
    c.User = f[0];
    c.Nice = f[1];
    c.Sys = f[2];
    c.Idle = f[3] + f[4];
    c.Intr = f[5] + f[6];
    fn(c);
  }
  return true;
}

int cpTimes(const Roots& r, MappingState& st, Value& out) {
  bool any = false;
  if (!forEachCpu(r, st, [&](const layouts::CpTime& c) {
        layouts::AppendCpTimes(std::span<const layouts::CpTime>(&c, 1), out);
        any = true;
      })) {
    return ENOENT;
  }
  return any ? 0 : EIO;
}

int cpTime(const Roots& r, MappingState& st, Value& out) {
  layouts::CpTime sum;
  bool any = false;
  if (!forEachCpu(r, st, [&](const layouts::CpTime& c) {
        sum.User += c.User;
        sum.Nice += c.Nice;
        sum.Sys += c.Sys;
        sum.Intr += c.Intr;
        sum.Idle += c.Idle;
        any = true;
      })) {
    return ENOENT;
  }
  if (!any) {
    return EIO;
  }
  layouts::AppendCpTimes(std::span<const layouts::CpTime>(&sum, 1), out);
  return 0;
}

int ncpu(const Roots& r, MappingState& st, Value& out) {
  std::int32_t n = 0;
  if (!forEachCpu(r, st, [&](const layouts::CpTime&) { ++n; })) {
    return ENOENT;
  }
  if (n == 0) {
    return EIO;
  }
  PutHost(out, n);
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
