#pragma once

// The shape of a FreeBSD sysctl MIB tree and its meta-queries, as the kernel's
// sysctl_sysctl_* handlers in kern/kern_sysctl.c answer them, so a tree walk written for
// FreeBSD runs unchanged over an emulated or fixture tree:
//   {0, 1, oid...}  name:   the dotted name, zero terminated
//   {0, 2, oid...}  next:   the next leaf after oid in numeric order (skipping leaves with
//                           CTLFLAG_SKIP), as ints; ENOENT past the last
//   {0, 4, oid...}  oidfmt: u_int kind (type in the low 4 bits, flags above), then the
//                           format string ("I", "IU", "L", "LU", "Q", "QU", "A", "N",
//                           "S,loadavg", ...), zero terminated
//   {0, 7, oid...}  next, not skipping CTLFLAG_SKIP leaves
// Values are not kept here: each leaf carries a tag that its owner maps to the value.
// Not thread-safe while being built; const use is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {

// Types and flags of sys/sysctl.h.
inline constexpr std::uint32_t kCtlTypeMask = 0xf;
inline constexpr std::uint32_t kCtlTypeNode = 1;
inline constexpr std::uint32_t kCtlTypeInt = 2;
inline constexpr std::uint32_t kCtlTypeString = 3;
inline constexpr std::uint32_t kCtlTypeS64 = 4;
inline constexpr std::uint32_t kCtlTypeOpaque = 5;  // also CTLTYPE_STRUCT
inline constexpr std::uint32_t kCtlTypeUint = 6;
inline constexpr std::uint32_t kCtlTypeLong = 7;
inline constexpr std::uint32_t kCtlTypeUlong = 8;
inline constexpr std::uint32_t kCtlTypeU64 = 9;
// The fixed-size integer types (FreeBSD 11 on): SYSCTL_U8, _U16, _S8, _S16, _S32, _U32.
inline constexpr std::uint32_t kCtlTypeU8 = 0xa;
inline constexpr std::uint32_t kCtlTypeU16 = 0xb;
inline constexpr std::uint32_t kCtlTypeS8 = 0xc;
inline constexpr std::uint32_t kCtlTypeS16 = 0xd;
inline constexpr std::uint32_t kCtlTypeS32 = 0xe;
inline constexpr std::uint32_t kCtlTypeU32 = 0xf;
inline constexpr std::uint32_t kCtlFlagRd = 0x80000000;
inline constexpr std::uint32_t kCtlFlagWr = 0x40000000;
inline constexpr std::uint32_t kCtlFlagSkip = 0x01000000;
inline constexpr std::uint32_t kCtlFlagMpsafe = 0x00040000;
// OID_AUTO numbers start here (CTL_AUTO_START).
inline constexpr int kCtlAutoStart = 0x100;
// The deepest OID the kernel accepts (CTL_MAXNAME).
inline constexpr std::size_t kCtlMaxName = 24;

// Top-level and well-known numbers of sys/sysctl.h, used for the names they stand for.
struct WellKnownOid {
  std::string_view Name;
  int Number;
};
std::span<const WellKnownOid> WellKnownOids();

// The sysctl(3) copy-out contract over an in-memory value: with `out` null, store the size
// in *outLen; otherwise copy min(size, *outLen) bytes, store the count copied, and fail
// with ENOMEM when the value did not fit. Returns 0 or -1 with *err set.
int SysctlCopyOut(Bytes value, void* out, std::size_t* outLen, int* err);

class SysctlTree {
 public:
  struct Leaf {
    std::vector<int> Oid;
    std::string Name;
    std::uint32_t Kind = 0;
    std::string Format;
    std::uint32_t Tag = 0;
  };

  // Adds the leaf `name` with its kind and format, creating the nodes above it. A component
  // gets its well-known number when the path has one, else the next automatic number under
  // its parent. Returns false (and adds nothing) for an empty or malformed name, a name
  // already present, a path through an existing leaf, or one deeper than kCtlMaxName.
  bool Add(std::string_view name, std::uint32_t kind, std::string_view format,
           std::uint32_t tag);

  const Leaf* FindByName(std::string_view name) const;
  const Leaf* FindByOid(std::span<const int> oid) const;
  std::size_t LeafCount() const { return leaves_.size(); }

  // Answers a meta-query ({0, q, oid...}) into `out` (replaced). Returns 0 or an errno
  // value: ENOENT for an unknown oid or past the end, EOPNOTSUPP for other queries.
  int Meta(std::span<const int> mib, std::vector<std::byte>& out) const;

 private:
  struct Node {
    std::string Name;             // this component
    std::string Path;             // dotted from the root
    std::vector<int> Oid;
    std::vector<std::pair<int, std::size_t>> Children;  // number -> node index, sorted
    int NextAuto = kCtlAutoStart;
    int LeafIndex = -1;
  };
  std::optional<std::size_t> nodeByOid(std::span<const int> oid) const;
  const Leaf* next(std::span<const int> oid, bool skip) const;

  std::vector<Node> nodes_{Node{}};  // nodes_[0] is the root
  std::vector<Leaf> leaves_;
  struct nameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // leaf name -> leaves_ index; looked up by view, so a lookup allocates nothing
  std::unordered_map<std::string, std::size_t, nameHash, std::equal_to<>> byName_;
  std::vector<std::size_t> order_;  // leaf indexes in numeric OID order
};

}  // namespace hux::sys::layouts
