#include "sys/layouts/kinfo_proc.h"

#include <algorithm>
#include <cstring>

namespace hux::sys::layouts {
namespace {

// amd64 is little-endian; the records are read and written in that order on every host
// so fixtures mean the same everywhere.
template <class T>
T load(std::span<const std::byte> rec, std::size_t off) {
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::make_unsigned_t<T>>(
        static_cast<std::make_unsigned_t<T>>(std::to_integer<unsigned char>(rec[off + i]))
        << (8 * i));
  }
  return static_cast<T>(v);
}

template <class T>
void store(std::span<std::byte> rec, std::size_t off, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    rec[off + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  }
}

Timeval loadTimeval(std::span<const std::byte> rec, std::size_t off) {
  return Timeval{load<std::int64_t>(rec, off), load<std::int64_t>(rec, off + 8)};
}

void storeTimeval(std::span<std::byte> rec, std::size_t off, const Timeval& tv) {
  store<std::int64_t>(rec, off, tv.sec);
  store<std::int64_t>(rec, off + 8, tv.usec);
}

static_assert(kOffRusage + kRusageSize <= kKinfoProcSize);
static_assert(kOffComm + kCommLen + 1 <= kKinfoProcSize);

}  // namespace

std::uint64_t Timeval::Micros() const {
  std::uint64_t s = sec > 0 ? static_cast<std::uint64_t>(sec) : 0;
  std::uint64_t u = usec > 0 ? static_cast<std::uint64_t>(usec) : 0;
  return s * 1000000u + u;
}

std::string_view KinfoProc::Comm() const {
  const char* end = std::find(comm.begin(), comm.end(), '\0');
  return std::string_view(comm.data(), static_cast<std::size_t>(end - comm.begin()));
}

void KinfoProc::SetComm(std::string_view name) {
  comm.fill('\0');
  std::size_t n = std::min(name.size(), kCommLen);
  std::memcpy(comm.data(), name.data(), n);
}

std::optional<std::int32_t> RecordStructSize(std::span<const std::byte> record) {
  if (record.size() < 4) {
    return std::nullopt;
  }
  return load<std::int32_t>(record, kOffStructsize);
}

std::optional<KinfoProc> DecodeKinfoProc(std::span<const std::byte> rec) {
  if (rec.size() < kKinfoProcSize) {
    return std::nullopt;
  }
  KinfoProc kp;
  kp.structsize = load<std::int32_t>(rec, kOffStructsize);
  if (kp.structsize != static_cast<std::int32_t>(kKinfoProcSize)) {
    return std::nullopt;
  }
  kp.pid = load<std::int32_t>(rec, kOffPid);
  kp.ppid = load<std::int32_t>(rec, kOffPpid);
  kp.pgid = load<std::int32_t>(rec, kOffPgid);
  kp.sid = load<std::int32_t>(rec, kOffSid);
  kp.uid = load<std::uint32_t>(rec, kOffUid);
  kp.ruid = load<std::uint32_t>(rec, kOffRuid);
  kp.rgid = load<std::uint32_t>(rec, kOffRgid);
  kp.size = load<std::uint64_t>(rec, kOffSize);
  kp.rssize = load<std::int64_t>(rec, kOffRssize);
  kp.runtime = load<std::uint64_t>(rec, kOffRuntime);
  kp.start = loadTimeval(rec, kOffStart);
  kp.stat = static_cast<char>(load<std::uint8_t>(rec, kOffStat));
  kp.nice = load<std::int8_t>(rec, kOffNice);
  // The kernel zero-terminates ki_comm; a record that does not is cut at COMMLEN so the
  // name never runs into the next field.
  for (std::size_t i = 0; i < kCommLen; ++i) {
    kp.comm[i] = static_cast<char>(load<std::uint8_t>(rec, kOffComm + i));
  }
  kp.comm[kCommLen] = '\0';
  kp.numthreads = load<std::int32_t>(rec, kOffNumthreads);
  kp.emuFdCount = load<std::int32_t>(rec, kOffEmuFdCount);
  const std::size_t ru = kOffRusage;
  kp.ruUtime = loadTimeval(rec, ru + kRuUtime);
  kp.ruStime = loadTimeval(rec, ru + kRuStime);
  kp.ruMaxrss = load<std::int64_t>(rec, ru + kRuMaxrss);
  kp.ruMinflt = load<std::int64_t>(rec, ru + kRuMinflt);
  kp.ruMajflt = load<std::int64_t>(rec, ru + kRuMajflt);
  kp.ruInblock = load<std::int64_t>(rec, ru + kRuInblock);
  kp.ruOublock = load<std::int64_t>(rec, ru + kRuOublock);
  kp.ruNvcsw = load<std::int64_t>(rec, ru + kRuNvcsw);
  kp.ruNivcsw = load<std::int64_t>(rec, ru + kRuNivcsw);
  return kp;
}

void EncodeKinfoProc(const KinfoProc& kp, std::span<std::byte> out) {
  std::span<std::byte> rec = out.first(kKinfoProcSize);
  std::fill(rec.begin(), rec.end(), std::byte{0});
  store<std::int32_t>(rec, kOffStructsize, kp.structsize);
  store<std::int32_t>(rec, kOffPid, kp.pid);
  store<std::int32_t>(rec, kOffPpid, kp.ppid);
  store<std::int32_t>(rec, kOffPgid, kp.pgid);
  store<std::int32_t>(rec, kOffSid, kp.sid);
  store<std::uint32_t>(rec, kOffUid, kp.uid);
  store<std::uint32_t>(rec, kOffRuid, kp.ruid);
  store<std::uint32_t>(rec, kOffRgid, kp.rgid);
  store<std::uint64_t>(rec, kOffSize, kp.size);
  store<std::int64_t>(rec, kOffRssize, kp.rssize);
  store<std::uint64_t>(rec, kOffRuntime, kp.runtime);
  storeTimeval(rec, kOffStart, kp.start);
  store<std::uint8_t>(rec, kOffStat, static_cast<std::uint8_t>(kp.stat));
  store<std::int8_t>(rec, kOffNice, kp.nice);
  std::string_view name = kp.Comm();
  for (std::size_t i = 0; i < name.size() && i < kCommLen; ++i) {
    store<std::uint8_t>(rec, kOffComm + i, static_cast<std::uint8_t>(name[i]));
  }
  store<std::int32_t>(rec, kOffNumthreads, kp.numthreads);
  store<std::int32_t>(rec, kOffEmuFdCount, kp.emuFdCount);
  const std::size_t ru = kOffRusage;
  storeTimeval(rec, ru + kRuUtime, kp.ruUtime);
  storeTimeval(rec, ru + kRuStime, kp.ruStime);
  store<std::int64_t>(rec, ru + kRuMaxrss, kp.ruMaxrss);
  store<std::int64_t>(rec, ru + kRuMinflt, kp.ruMinflt);
  store<std::int64_t>(rec, ru + kRuMajflt, kp.ruMajflt);
  store<std::int64_t>(rec, ru + kRuInblock, kp.ruInblock);
  store<std::int64_t>(rec, ru + kRuOublock, kp.ruOublock);
  store<std::int64_t>(rec, ru + kRuNvcsw, kp.ruNvcsw);
  store<std::int64_t>(rec, ru + kRuNivcsw, kp.ruNivcsw);
}

}  // namespace hux::sys::layouts
