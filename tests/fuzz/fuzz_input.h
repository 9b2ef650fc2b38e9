#pragma once

// Splits one fuzz input into the pieces a target needs (a selector byte, lengths, texts),
// so every byte of it steers the parser and a short input still reaches it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hux::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  // The next byte, 0 past the end.
  std::uint8_t Byte() { return Empty() ? 0 : static_cast<std::uint8_t>(data_[pos_++]); }
  // The next little-endian integer of sizeof(T) bytes, zero-filled past the end.
  template <class T>
  T Int() {
    unsigned char b[sizeof(T)] = {};
    for (auto& c : b) {
      c = Byte();
    }
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  // Up to n of the next bytes.
  std::string_view Take(std::size_t n) {
    const std::size_t k = n < size_ - pos_ ? n : size_ - pos_;
    std::string_view s(data_ + pos_, k);
    pos_ += k;
    return s;
  }
  // The text up to the next `sep` (consumed), or the rest.
  std::string_view Until(char sep) {
    std::string_view rest = Rest();
    const std::size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += at + 1;
    return rest.substr(0, at);
  }
  // Everything not yet taken (not consumed).
  std::string_view Rest() const {
    return Empty() ? std::string_view() : std::string_view(data_ + pos_, size_ - pos_);
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace hux::fuzz
