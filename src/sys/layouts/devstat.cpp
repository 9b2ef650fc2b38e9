#include "sys/layouts/devstat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hux::sys::layouts {

namespace {

constexpr double kTwoToMinus64 = 5.421010862427522e-20;

Bintime loadBintime(Bytes b, std::size_t at) {
  return Bintime{LoadLE<std::uint64_t>(b, at), LoadLE<std::uint64_t>(b, at + 8)};
}

void storeBintime(std::byte* p, const Bintime& t) {
  StoreLE(p, t.Sec);
  StoreLE(p + 8, t.Frac);
}

}  // namespace

double BintimeToMicros(const Bintime& b) {
  return (static_cast<double>(b.Sec) + static_cast<double>(b.Frac) * kTwoToMinus64) * 1e6;
}

Bintime BintimeFromMillis(std::uint64_t ms) {
  // frac = (ms % 1000) / 1000 * 2^64, exactly as FreeBSD's ms-to-bintime conversions do
  // it: 2^64 / 1000 = 18446744073709551.616.
  const std::uint64_t rem = ms % 1000;
  const std::uint64_t perMs = 18446744073709551ULL;  // floor(2^64 / 1000)
  return Bintime{ms / 1000, rem * perMs + (rem * 616) / 1000};
}

std::string_view DevstatRecord::Name() const {
  const auto end = std::find(DeviceName.begin(), DeviceName.end(), '\0');
  return std::string_view(DeviceName.data(), static_cast<std::size_t>(end - DeviceName.begin()));
}

void DevstatRecord::SetName(std::string_view name) {
  DeviceName.fill('\0');
  const std::size_t n = std::min(name.size(), kDevstatNameLen - 1);
  std::memcpy(DeviceName.data(), name.data(), n);
}

DevstatRecord DecodeDevstat(Bytes b) {
  DevstatRecord r;
  r.Sequence0 = LoadLE<std::uint32_t>(b, 0);
  r.Allocated = LoadLE<std::int32_t>(b, 4);
  r.StartCount = LoadLE<std::uint32_t>(b, 8);
  r.EndCount = LoadLE<std::uint32_t>(b, 12);
  r.BusyFrom = loadBintime(b, 16);
  r.DeviceNumber = LoadLE<std::uint32_t>(b, 40);
  std::memcpy(r.DeviceName.data(), b.data() + 44, kDevstatNameLen);
  r.UnitNumber = LoadLE<std::int32_t>(b, 60);
  for (std::size_t i = 0; i < kDevstatNTrans; ++i) {
    r.Bytes[i] = LoadLE<std::uint64_t>(b, 64 + 8 * i);
    r.Operations[i] = LoadLE<std::uint64_t>(b, 96 + 8 * i);
    r.Duration[i] = loadBintime(b, 128 + 16 * i);
  }
  r.BusyTime = loadBintime(b, 192);
  r.CreationTime = loadBintime(b, 208);
  r.BlockSize = LoadLE<std::uint32_t>(b, 224);
  for (std::size_t i = 0; i < 3; ++i) {
    r.TagTypes[i] = LoadLE<std::uint64_t>(b, 232 + 8 * i);
  }
  r.Flags = LoadLE<std::int32_t>(b, 256);
  r.DeviceType = LoadLE<std::int32_t>(b, 260);
  r.Priority = LoadLE<std::int32_t>(b, 264);
  r.Sequence1 = LoadLE<std::uint32_t>(b, 280);
  return r;
}

void AppendDevstat(const DevstatRecord& r, std::vector<std::byte>& out) {
  const std::size_t at = out.size();
  out.resize(at + kDevstatSize, std::byte{0});
  std::byte* p = out.data() + at;
  StoreLE(p + 0, r.Sequence0);
  StoreLE(p + 4, r.Allocated);
  StoreLE(p + 8, r.StartCount);
  StoreLE(p + 12, r.EndCount);
  storeBintime(p + 16, r.BusyFrom);
  // dev_links (32) and id (272) are kernel pointers; they leave the kernel as zeros here.
  StoreLE(p + 40, r.DeviceNumber);
  std::memcpy(p + 44, r.DeviceName.data(), kDevstatNameLen);
  StoreLE(p + 60, r.UnitNumber);
  for (std::size_t i = 0; i < kDevstatNTrans; ++i) {
    StoreLE(p + 64 + 8 * i, r.Bytes[i]);
    StoreLE(p + 96 + 8 * i, r.Operations[i]);
    storeBintime(p + 128 + 16 * i, r.Duration[i]);
  }
  storeBintime(p + 192, r.BusyTime);
  storeBintime(p + 208, r.CreationTime);
  StoreLE(p + 224, r.BlockSize);
  for (std::size_t i = 0; i < 3; ++i) {
    StoreLE(p + 232 + 8 * i, r.TagTypes[i]);
  }
  StoreLE(p + 256, r.Flags);
  StoreLE(p + 260, r.DeviceType);
  StoreLE(p + 264, r.Priority);
  StoreLE(p + 280, r.Sequence1);
}

DevstatTable::DevstatTable(Bytes value) : value_(value) {
  if (value.size() < kDevstatGenerationSize) {
    // Too short for the generation: no records. A 7-byte value is a generation whose top
    // byte was dropped.
    if (value.size() + 1 == kDevstatGenerationSize) {
      generation_ = LoadLEPadded<std::uint64_t>(value, 0);
    }
    return;
  }
  generation_ = LoadLE<std::uint64_t>(value, 0);
  const std::size_t body = value.size() - kDevstatGenerationSize;
  count_ = body / kDevstatSize;
  if (body % kDevstatSize == kDevstatSize - 1) {
    // The string form lost the record's trailing zero byte: rebuild the last record.
    const std::size_t start = kDevstatGenerationSize + count_ * kDevstatSize;
    std::memcpy(restored_.data(), value.data() + start, kDevstatSize - 1);
    restored_[kDevstatSize - 1] = std::byte{0};
    lastRestored_ = true;
    ++count_;
  }
}

DevstatRecord DevstatTable::At(std::size_t i) const {
  if (lastRestored_ && i + 1 == count_) {
    return DecodeDevstat(Bytes(restored_.data(), restored_.size()));
  }
  return DecodeDevstat(value_.subspan(kDevstatGenerationSize + i * kDevstatSize, kDevstatSize));
}

std::vector<std::byte> EncodeDevstatAll(std::uint64_t generation,
                                        std::span<const DevstatRecord> records) {
  std::vector<std::byte> out;
  out.reserve(kDevstatGenerationSize + records.size() * kDevstatSize);
  AppendLE(out, generation);
  for (const DevstatRecord& r : records) {
    AppendDevstat(r, out);
  }
  return out;
}

}  // namespace hux::sys::layouts
