#pragma once

// Fixed-width loads and stores on byte spans. FreeBSD's records are laid out in the
// host's byte order; amd64 and arm64 are little-endian, and the layouts below state the
// byte order explicitly so that a decoder fed on a big-endian build still reads what a
// little-endian kernel wrote.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace hux::sys::layouts {

using Bytes = std::span<const std::byte>;

template <class T>
T byteSwap(T v) {
  static_assert(std::is_integral_v<T>);
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  std::make_unsigned_t<T> r = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    r = static_cast<std::make_unsigned_t<T>>((r << 8) | (u & 0xff));
    u = static_cast<std::make_unsigned_t<T>>(u >> 8);
  }
  return static_cast<T>(r);
}

// Little-endian load of a T at `offset`; the caller has checked the bounds.
template <class T>
T LoadLE(Bytes b, std::size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    v = byteSwap(v);
  }
  return v;
}

// Little-endian load that reads missing bytes past the end of `b` as zero.
template <class T>
T LoadLEPadded(Bytes b, std::size_t offset) {
  if (offset + sizeof(T) <= b.size()) {
    return LoadLE<T>(b, offset);
  }
  std::byte tmp[sizeof(T)] = {};
  if (offset < b.size()) {
    std::memcpy(tmp, b.data() + offset, b.size() - offset);
  }
  return LoadLE<T>(Bytes(tmp, sizeof(T)), 0);
}

// Host-order load (for the scalar variables that sysctl returns as the kernel holds them).
template <class T>
T LoadHost(Bytes b, std::size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// Host-order load of the first sizeof(T) bytes, missing bytes read as zero.
template <class T>
T LoadHostPadded(Bytes b) {
  std::byte tmp[sizeof(T)] = {};
  std::memcpy(tmp, b.data(), b.size() < sizeof(T) ? b.size() : sizeof(T));
  return LoadHost<T>(Bytes(tmp, sizeof(T)), 0);
}

template <class T>
void StoreLE(std::byte* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    v = byteSwap(v);
  }
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
void AppendLE(std::vector<std::byte>& out, T v) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  StoreLE(out.data() + at, v);
}

template <class T>
void AppendHost(std::vector<std::byte>& out, T v) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

inline Bytes AsBytes(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

}  // namespace hux::sys::layouts
