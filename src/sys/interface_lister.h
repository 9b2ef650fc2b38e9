#pragma once

// The host's network interfaces, as getifaddrs(3) lists them on FreeBSD: one entry per
// interface (its AF_LINK address), in the kernel's order.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace hux::sys {

// Interface flags with FreeBSD's values (net/if.h); other backends translate theirs.
inline constexpr std::uint32_t kIffUp = 0x1;
inline constexpr std::uint32_t kIffBroadcast = 0x2;
inline constexpr std::uint32_t kIffDebug = 0x4;
inline constexpr std::uint32_t kIffLoopback = 0x8;
inline constexpr std::uint32_t kIffPointToPoint = 0x10;
inline constexpr std::uint32_t kIffDrvRunning = 0x40;
inline constexpr std::uint32_t kIffNoArp = 0x80;
inline constexpr std::uint32_t kIffPromisc = 0x100;
inline constexpr std::uint32_t kIffAllMulti = 0x200;
inline constexpr std::uint32_t kIffMulticast = 0x8000;

// Link types of net/if_types.h.
inline constexpr std::uint8_t kIftOther = 0x1;
inline constexpr std::uint8_t kIftEther = 0x6;
inline constexpr std::uint8_t kIftLoop = 0x18;

struct NetInterface {
  std::string Name;                        // "em0", "lo0"
  std::uint32_t Index = 0;                 // if_index, from 1
  std::uint32_t Flags = 0;                 // kIff* bits
  std::uint8_t LinkType = kIftOther;       // sdl_type
  std::vector<std::uint8_t> HardwareAddr;  // the link-level address; empty when none
  std::uint32_t Mtu = 0;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // Every interface of the host, once each, in index order. An error when the system
  // cannot list them. Thread-safe.
  virtual runtime::Result<std::vector<NetInterface>> List() = 0;
};

}  // namespace hux::sys
