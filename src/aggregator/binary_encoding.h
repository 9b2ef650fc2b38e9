#pragma once

// The binary encoding: one datagram of a 16-byte header and one record per observation,
// all multi-byte fields big-endian.
//   header: u16 total length, u16 record count, u64 host, u32 time stamp (seconds)
//   record: u64 IEEE-754 bits of the value, u8 type letter, u8 name length, name bytes
// Host and time stamp are those of the first observation; every observation of a datagram
// comes from one sample, so they share them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"
#include "telemetry/sample.h"

namespace hux::aggregator {

// The datagram limit of both encodings.
inline constexpr std::size_t kMaxDatagramSize = 508;
inline constexpr std::size_t kBinaryHeaderSize = 16;
inline constexpr std::size_t kBinaryRecordOverhead = 10;
// The record's length field is one byte.
inline constexpr std::size_t kMaxBinaryNameLength = 255;

struct BinbufResult {
  std::size_t n = 0;       // observations encoded, from the front of the list
  std::size_t length = 0;  // datagram bytes written from the start of the buffer
};

// Encodes as many observations from the front of `obs` as fit into `buf` (whose size is the
// datagram limit). n = 0 means not even the first fits, and `buf` is left unchanged. A name
// longer than kMaxBinaryNameLength never fits (its length cannot be written), so the
// encoding stops before it: the result is never a corrupt datagram. Allocates nothing.
BinbufResult EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<std::uint8_t> buf);

// Parses one binary datagram. Checks the header's length against the datagram, the record
// count, every record's bounds and type letter, and that nothing trails the records.
runtime::Result<std::vector<telemetry::Observation>> DecodeBinary(
    std::span<const std::uint8_t> datagram);

}  // namespace hux::aggregator
