#pragma once

// FreeBSD's process record, `struct kinfo_proc` of sys/user.h, as kvm_getprocs(3) and the
// kern.proc sysctls return it on amd64 (FreeBSD 11 to 14: KINFO_PROC_SIZE 1088 bytes).
// Only the fields this agent reads or the emulation fills are named here, each with its
// byte offset in the amd64 layout, its C type and its unit. Every other byte is zero in
// the records we encode.
//
// Decode and encode are pure and little-endian (amd64), compiled and tested everywhere;
// the FreeBSD backend checks sizeof(struct kinfo_proc) == kKinfoProcSize against the real
// header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hux::sys::layouts {

// KINFO_PROC_SIZE for amd64 (sys/user.h). Also the stride of kvm_getprocs' array.
inline constexpr std::size_t kKinfoProcSize = 1088;

// COMMLEN (sys/user.h): ki_comm holds at most 19 characters and a terminating zero.
inline constexpr std::size_t kCommLen = 19;

// Byte offsets in struct kinfo_proc (amd64). Pointers, long, vm_size_t and segsz_t are 8
// bytes; pid_t, uid_t, int are 4; sigset_t is 16; struct timeval is {time_t tv_sec;
// suseconds_t tv_usec;}, 8 + 8.
inline constexpr std::size_t kOffStructsize = 0;  // int ki_structsize: bytes the kernel filled
inline constexpr std::size_t kOffPid = 72;        // pid_t ki_pid
inline constexpr std::size_t kOffPpid = 76;       // pid_t ki_ppid
inline constexpr std::size_t kOffPgid = 80;       // pid_t ki_pgid
inline constexpr std::size_t kOffSid = 88;        // pid_t ki_sid
inline constexpr std::size_t kOffUid = 168;       // uid_t ki_uid, effective user
inline constexpr std::size_t kOffRuid = 172;      // uid_t ki_ruid, real user
inline constexpr std::size_t kOffRgid = 180;      // gid_t ki_rgid, real group
inline constexpr std::size_t kOffSize = 256;      // vm_size_t ki_size: virtual size, bytes
inline constexpr std::size_t kOffRssize = 264;    // segsz_t ki_rssize: resident set, pages
inline constexpr std::size_t kOffRuntime = 328;   // uint64_t ki_runtime: run time, microseconds
inline constexpr std::size_t kOffStart = 336;     // struct timeval ki_start: start, epoch time
inline constexpr std::size_t kOffStat = 388;      // char ki_stat: SRUN 2, SSLEEP 3, SSTOP 4, SZOMB 5
inline constexpr std::size_t kOffNice = 389;      // signed char ki_nice
inline constexpr std::size_t kOffComm = 447;      // char ki_comm[COMMLEN + 1]
inline constexpr std::size_t kOffSpareInts = 552; // int ki_spareints[2] (KI_NSPARE_INT)
inline constexpr std::size_t kOffNumthreads = 596;  // int ki_numthreads
inline constexpr std::size_t kOffRusage = 608;    // struct rusage ki_rusage (144 bytes)

// Offsets inside struct rusage (sys/resource.h, amd64): two timevals, then 14 longs.
inline constexpr std::size_t kRuUtime = 0;     // struct timeval ru_utime: user time
inline constexpr std::size_t kRuStime = 16;    // struct timeval ru_stime: system time
inline constexpr std::size_t kRuMaxrss = 32;   // long ru_maxrss: kilobytes
inline constexpr std::size_t kRuMinflt = 64;   // long ru_minflt
inline constexpr std::size_t kRuMajflt = 72;   // long ru_majflt
inline constexpr std::size_t kRuInblock = 88;  // long ru_inblock: block input operations
inline constexpr std::size_t kRuOublock = 96;  // long ru_oublock: block output operations
inline constexpr std::size_t kRuNvcsw = 128;   // long ru_nvcsw: voluntary context switches
inline constexpr std::size_t kRuNivcsw = 136;  // long ru_nivcsw: involuntary context switches
inline constexpr std::size_t kRusageSize = 144;

// Where the Linux emulation stores a process's open descriptor count, which FreeBSD's
// record does not carry: the last of ki_spareints, as sys/user.h asks new ints to be taken
// from the end of that array. -1 when not counted. Never read on FreeBSD.
inline constexpr std::size_t kOffEmuFdCount = kOffSpareInts + 4;

// FreeBSD's ki_stat values (sys/proc.h).
inline constexpr char kStatIdle = 1;   // SIDL
inline constexpr char kStatRun = 2;    // SRUN
inline constexpr char kStatSleep = 3;  // SSLEEP
inline constexpr char kStatStop = 4;   // SSTOP
inline constexpr char kStatZomb = 5;   // SZOMB
inline constexpr char kStatWait = 6;   // SWAIT
inline constexpr char kStatLock = 7;   // SLOCK

struct Timeval {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  bool operator==(const Timeval&) const = default;
  // Seconds and microseconds as one count of microseconds; negative parts count as 0.
  std::uint64_t Micros() const;
};

// The fields named above, decoded. Text fields are cut at their first zero byte.
struct KinfoProc {
  std::int32_t structsize = static_cast<std::int32_t>(kKinfoProcSize);
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int32_t sid = 0;
  std::uint32_t uid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  std::uint64_t size = 0;    // bytes
  std::int64_t rssize = 0;   // pages
  std::uint64_t runtime = 0; // microseconds
  Timeval start;
  char stat = 0;
  std::int8_t nice = 0;
  std::array<char, kCommLen + 1> comm{};  // always zero-terminated
  std::int32_t numthreads = 0;
  std::int32_t emuFdCount = -1;
  Timeval ruUtime;
  Timeval ruStime;
  std::int64_t ruMaxrss = 0;
  std::int64_t ruMinflt = 0;
  std::int64_t ruMajflt = 0;
  std::int64_t ruInblock = 0;
  std::int64_t ruOublock = 0;
  std::int64_t ruNvcsw = 0;
  std::int64_t ruNivcsw = 0;

  std::string_view Comm() const;
  // Stores `name` in comm, cut to kCommLen characters (as the kernel does with p_comm).
  void SetComm(std::string_view name);
};

// The record's ki_structsize, or nullopt when fewer than 4 bytes are given.
std::optional<std::int32_t> RecordStructSize(std::span<const std::byte> record);

// Decodes one record. Fails (nullopt) when `record` is shorter than kKinfoProcSize or its
// ki_structsize is not kKinfoProcSize: a record of another layout cannot be read safely.
std::optional<KinfoProc> DecodeKinfoProc(std::span<const std::byte> record);

// Writes `kp` into `out` (at least kKinfoProcSize bytes) in the amd64 layout; bytes of
// fields not named here are set to zero. ki_structsize is written as kp.structsize, so a
// test can build a record of a foreign layout.
void EncodeKinfoProc(const KinfoProc& kp, std::span<std::byte> out);

}  // namespace hux::sys::layouts
