#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hux::prof {

// The few protocol-buffer encodings a profile needs (varints, length-delimited fields,
// packed repeated integers), written straight into a byte string. Zero-valued scalar
// fields are left out, as proto3 does: readers take an absent field for 0.
class ProtoWriter {
 public:
  void Uint64(int field, std::uint64_t v) {
    if (v != 0) {
      tag(field, 0);
      varint(v);
    }
  }
  void Int64(int field, std::int64_t v) { Uint64(field, static_cast<std::uint64_t>(v)); }
  void Bool(int field, bool v) { Uint64(field, v ? 1 : 0); }
  // A double (wire type 1, eight bytes little-endian); 0.0 is left out like other zeros.
  void Double(int field, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    if (bits != 0) {
      tag(field, 1);
      for (int i = 0; i < 8; ++i) {
        out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      }
    }
  }
  // Written even when empty: string_table[0] must be "".
  void Bytes(int field, std::string_view b) {
    tag(field, 2);
    varint(b.size());
    out_.append(b);
  }
  void Message(int field, const ProtoWriter& m) { Bytes(field, m.out_); }
  void PackedUint64(int field, std::span<const std::uint64_t> vs);
  void PackedInt64(int field, std::span<const std::int64_t> vs);

  const std::string& Data() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void tag(int field, int wireType) {
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType));
  }
  void varint(std::uint64_t v) { appendVarint(out_, v); }
  static void appendVarint(std::string& s, std::uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
  }

  std::string out_;
};

}  // namespace hux::prof
