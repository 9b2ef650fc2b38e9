#include "aggregator/binary_encoding.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

namespace hux::aggregator {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
std::uint64_t get(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

bool validType(std::uint8_t t) { return t == 'c' || t == 'd' || t == 'g' || t == 't'; }

}  // namespace

BinbufResult EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<std::uint8_t> buf) {
  BinbufResult r;
  std::size_t size = kBinaryHeaderSize;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxBinaryNameLength) {
      break;
    }
    std::size_t next = size + kBinaryRecordOverhead + o.Name.size();
    if (next > buf.size()) {
      break;
    }
    size = next;
    ++r.n;
  }
  if (r.n == 0) {
    return r;
  }
  std::uint8_t* p = buf.data();
  put16(p, static_cast<std::uint16_t>(size));
  put16(p + 2, static_cast<std::uint16_t>(r.n));
  put64(p + 4, obs[0].Host);
  put32(p + 12, obs[0].Timestamp);
  p += kBinaryHeaderSize;
  for (std::size_t i = 0; i < r.n; ++i) {
    const auto& o = obs[i];
    put64(p, std::bit_cast<std::uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<std::uint8_t>(o.Name.size());
    std::memcpy(p + kBinaryRecordOverhead, o.Name.data(), o.Name.size());
    p += kBinaryRecordOverhead + o.Name.size();
  }
  r.length = size;
  return r;
}

runtime::Result<std::vector<telemetry::Observation>> DecodeBinary(
    std::span<const std::uint8_t> d) {
  auto fail = [](const std::string& why) { return runtime::Error("binary datagram: " + why); };
  if (d.size() < kBinaryHeaderSize) {
    return fail("short header (" + std::to_string(d.size()) + " bytes)");
  }
  std::size_t total = get(d.data(), 2);
  std::size_t count = get(d.data() + 2, 2);
  if (total != d.size()) {
    return fail("length field says " + std::to_string(total) + " bytes, datagram has " +
                std::to_string(d.size()));
  }
  std::uint64_t host = get(d.data() + 4, 8);
  auto stamp = static_cast<ts::Ts>(get(d.data() + 12, 4));
  std::vector<telemetry::Observation> out;
  out.reserve(std::min<std::size_t>(count, d.size() / kBinaryRecordOverhead));
  std::size_t pos = kBinaryHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    std::string rec = "record " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (d.size() - pos < kBinaryRecordOverhead) {
      return fail(rec + ": truncated");
    }
    const std::uint8_t* p = d.data() + pos;
    std::size_t nameLen = p[9];
    if (d.size() - pos - kBinaryRecordOverhead < nameLen) {
      return fail(rec + ": name of " + std::to_string(nameLen) + " bytes runs past the end");
    }
    if (!validType(p[8])) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "0x%02x", p[8]);
      return fail(rec + ": unknown type " + hex);
    }
    telemetry::Observation o;
    o.Host = host;
    o.Timestamp = stamp;
    o.Value = std::bit_cast<double>(get(p, 8));
    o.Type = p[8];
    o.Name.assign(reinterpret_cast<const char*>(p + kBinaryRecordOverhead), nameLen);
    out.push_back(std::move(o));
    pos += kBinaryRecordOverhead + nameLen;
  }
  if (pos != d.size()) {
    return fail(std::to_string(d.size() - pos) + " bytes after the last record");
  }
  return out;
}

}  // namespace hux::aggregator
