#pragma once

// "kern.devstat.all": the kernel's device statistics table, sys/devicestat.h
// (DEVSTAT_VERSION 6), little-endian on amd64:
//   long generation;             // bumped when devices come or go
//   struct devstat records[];    // 288 bytes each, one per device
//
// struct devstat (offsets in bytes):
//     0 u_int    sequence0          updated before the record is changed
//     4 int      allocated
//     8 u_int    start_count        transactions started
//    12 u_int    end_count          transactions completed
//    16 bintime  busy_from          busy since (or last completion), binuptime
//    32 STAILQ_ENTRY dev_links      a kernel pointer, meaningless outside it
//    40 u_int32  device_number      devstat's own index
//    44 char     device_name[16]    driver name, zero padded (DEVSTAT_NAME_LEN)
//    60 int      unit_number
//    64 u_int64  bytes[4]           per transaction kind, DEVSTAT_N_TRANS_FLAGS order:
//    96 u_int64  operations[4]        NO_DATA, READ, WRITE, FREE
//   128 bintime  duration[4]
//   192 bintime  busy_time          total time the device had transactions outstanding
//   208 bintime  creation_time
//   224 u_int32  block_size
//   232 u_int64  tag_types[3]       simple, ordered, head-of-queue tags
//   256 int      flags              devstat_support_flags
//   260 int      device_type        devstat_type_flags
//   264 int      priority           devstat_priority
//   272 void*    id
//   280 u_int    sequence1          equals sequence0 when the record is consistent
//   284 (padding to 288)
// struct bintime (sys/_bintime.h): time_t sec; uint64_t frac (units of 2^-64 s).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {

inline constexpr std::size_t kDevstatSize = 288;
inline constexpr std::size_t kDevstatGenerationSize = 8;
inline constexpr std::size_t kDevstatNameLen = 16;
inline constexpr int kDevstatVersion = 6;

// Transaction kinds, devstat_trans_flags order.
enum DevstatTrans : std::size_t {
  kDevstatNoData = 0,
  kDevstatRead = 1,
  kDevstatWrite = 2,
  kDevstatFree = 3,
  kDevstatNTrans = 4,
};

struct Bintime {
  std::uint64_t Sec = 0;
  std::uint64_t Frac = 0;  // units of 2^-64 s
  bool operator==(const Bintime&) const = default;
};

// (Sec + Frac * 2^-64) * 1e6, in double precision.
double BintimeToMicros(const Bintime& b);
// Whole milliseconds as a bintime (the fraction rounded to the nearest 2^-64 s).
Bintime BintimeFromMillis(std::uint64_t ms);

struct DevstatRecord {
  std::uint32_t Sequence0 = 0;
  std::int32_t Allocated = 0;
  std::uint32_t StartCount = 0;
  std::uint32_t EndCount = 0;
  Bintime BusyFrom;
  std::uint32_t DeviceNumber = 0;
  std::array<char, kDevstatNameLen> DeviceName{};  // zero padded
  std::int32_t UnitNumber = 0;
  std::array<std::uint64_t, kDevstatNTrans> Bytes{};
  std::array<std::uint64_t, kDevstatNTrans> Operations{};
  std::array<Bintime, kDevstatNTrans> Duration{};
  Bintime BusyTime;
  Bintime CreationTime;
  std::uint32_t BlockSize = 0;
  std::array<std::uint64_t, 3> TagTypes{};
  std::int32_t Flags = 0;
  std::int32_t DeviceType = 0;
  std::int32_t Priority = 0;
  std::uint32_t Sequence1 = 0;
  bool operator==(const DevstatRecord&) const = default;

  // The driver name up to its first zero byte.
  std::string_view Name() const;
  // Stores `name`, cut to 15 bytes so the field keeps its terminating zero.
  void SetName(std::string_view name);
};

// Decodes one record from the first kDevstatSize bytes of `record` (the caller checks the
// length).
DevstatRecord DecodeDevstat(Bytes record);
void AppendDevstat(const DevstatRecord& r, std::vector<std::byte>& out);

// The table as "kern.devstat.all" returns it. Decoding restores a dropped trailing zero
// byte (a length of 8 + 288k - 1), then takes (length - 8) / 288 complete records and
// ignores a shorter remainder; a value shorter than the generation has no records.
// The table refers to `value`, which must outlive it.
class DevstatTable {
 public:
  explicit DevstatTable(Bytes value);
  std::size_t Count() const { return count_; }
  // The i-th record, i < Count().
  DevstatRecord At(std::size_t i) const;
  std::uint64_t Generation() const { return generation_; }

 private:
  Bytes value_;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
  // The record whose last byte was dropped, rebuilt with it.
  std::array<std::byte, kDevstatSize> restored_{};
  bool lastRestored_ = false;
};

std::vector<std::byte> EncodeDevstatAll(std::uint64_t generation,
                                        std::span<const DevstatRecord> records);

}  // namespace hux::sys::layouts
