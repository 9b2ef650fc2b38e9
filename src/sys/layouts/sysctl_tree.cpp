#include "sys/layouts/sysctl_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hux::sys::layouts {

namespace {

// sys/sysctl.h: CTL_KERN 1, CTL_VM 2, CTL_VFS 3, CTL_NET 4, CTL_DEBUG 5, CTL_HW 6,
// CTL_MACHDEP 7, CTL_USER 8, CTL_P1003_1B 9; KERN_OSTYPE 1, KERN_OSRELEASE 2,
// KERN_OSREV 3, KERN_VERSION 4, KERN_MAXVNODES 5, KERN_MAXPROC 6, KERN_MAXFILES 7,
// KERN_ARGMAX 8, KERN_SECURELVL 9, KERN_HOSTNAME 10, KERN_HOSTID 11, KERN_CLOCKRATE 12,
// KERN_BOOTTIME 21; HW_MACHINE 1, HW_MODEL 2, HW_NCPU 3, HW_BYTEORDER 4, HW_PHYSMEM 5,
// HW_USERMEM 6, HW_PAGESIZE 7; VM_LOADAVG 2 (vm/vm_param.h).
constexpr WellKnownOid kWellKnown[] = {
    {"kern", 1},           {"vm", 2},
    {"vfs", 3},            {"net", 4},
    {"debug", 5},          {"hw", 6},
    {"machdep", 7},        {"user", 8},
    {"p1003_1b", 9},       {"kern.ostype", 1},
    {"kern.osrelease", 2}, {"kern.osrevision", 3},
    {"kern.version", 4},   {"kern.maxvnodes", 5},
    {"kern.maxproc", 6},   {"kern.maxfiles", 7},
    {"kern.argmax", 8},    {"kern.securelevel", 9},
    {"kern.hostname", 10}, {"kern.hostid", 11},
    {"kern.clockrate", 12}, {"kern.boottime", 21},
    {"hw.machine", 1},     {"hw.model", 2},
    {"hw.ncpu", 3},        {"hw.byteorder", 4},
    {"hw.physmem", 5},     {"hw.usermem", 6},
    {"hw.pagesize", 7},    {"vm.loadavg", 2},
};

std::optional<int> wellKnownNumber(std::string_view path) {
  for (const WellKnownOid& w : kWellKnown) {
    if (w.Name == path) {
      return w.Number;
    }
  }
  return std::nullopt;
}

void appendInts(std::span<const int> v, std::vector<std::byte>& out) {
  for (int i : v) {
    AppendHost(out, i);
  }
}

void appendText(std::string_view s, std::vector<std::byte>& out) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
  out.push_back(std::byte{0});
}

}  // namespace

std::span<const WellKnownOid> WellKnownOids() { return kWellKnown; }

int SysctlCopyOut(Bytes value, void* out, std::size_t* outLen, int* err) {
  if (outLen == nullptr) {
    *err = EFAULT;
    return -1;
  }
  if (out == nullptr) {
    *outLen = value.size();
    return 0;
  }
  const std::size_t n = std::min(value.size(), *outLen);
  if (n != 0) {
    std::memcpy(out, value.data(), n);
  }
  *outLen = n;
  if (n < value.size()) {
    *err = ENOMEM;
    return -1;
  }
  return 0;
}

bool SysctlTree::Add(std::string_view name, std::uint32_t kind, std::string_view format,
                     std::uint32_t tag) {
  if (name.empty() || byName_.count(name) != 0) {
    return false;
  }
  // Split and validate before creating anything.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) {
      return false;
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() > kCtlMaxName) {
    return false;
  }
  std::size_t cur = 0;
  for (std::size_t depth = 0; depth < parts.size(); ++depth) {
    if (nodes_[cur].LeafIndex >= 0) {
      return false;  // a path through a leaf
    }
    std::size_t found = nodes_.size();
    for (const auto& [num, idx] : nodes_[cur].Children) {
      if (nodes_[idx].Name == parts[depth]) {
        found = idx;
        break;
      }
    }
    if (found == nodes_.size()) {
      {
        Node n;
        n.Name = std::string(parts[depth]);
        n.Path = cur == 0 ? n.Name : nodes_[cur].Path + "." + n.Name;
        std::optional<int> number = wellKnownNumber(n.Path);
        if (number) {
          for (const auto& [num, idx] : nodes_[cur].Children) {
            if (num == *number) {
              number.reset();  // taken: fall back to an automatic number
              break;
            }
          }
        }
        const int num = number ? *number : nodes_[cur].NextAuto++;
        n.Oid = nodes_[cur].Oid;
        n.Oid.push_back(num);
        nodes_.push_back(std::move(n));
        auto& kids = nodes_[cur].Children;
        kids.insert(std::upper_bound(kids.begin(), kids.end(), std::make_pair(num, std::size_t{0}),
                                     [](const auto& a, const auto& b) { return a.first < b.first; }),
                    {num, found});
      }
    } else if (depth + 1 == parts.size()) {
      return false;  // the name is an existing node
    }
    cur = found;
  }
  Leaf leaf;
  leaf.Oid = nodes_[cur].Oid;
  leaf.Name = std::string(name);
  leaf.Kind = kind;
  leaf.Format = std::string(format);
  leaf.Tag = tag;
  nodes_[cur].LeafIndex = static_cast<int>(leaves_.size());
  byName_.emplace(leaf.Name, leaves_.size());
  const auto pos = std::upper_bound(order_.begin(), order_.end(), leaf.Oid,
                                    [this](const std::vector<int>& key, std::size_t idx) {
                                      return key < leaves_[idx].Oid;
                                    });
  order_.insert(pos, leaves_.size());
  leaves_.push_back(std::move(leaf));
  return true;
}

const SysctlTree::Leaf* SysctlTree::FindByName(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &leaves_[it->second];
}

std::optional<std::size_t> SysctlTree::nodeByOid(std::span<const int> oid) const {
  std::size_t cur = 0;
  for (int num : oid) {
    const auto& kids = nodes_[cur].Children;
    auto it = std::lower_bound(kids.begin(), kids.end(), num,
                               [](const auto& a, int n) { return a.first < n; });
    if (it == kids.end() || it->first != num) {
      return std::nullopt;
    }
    cur = it->second;
  }
  return cur;
}

const SysctlTree::Leaf* SysctlTree::FindByOid(std::span<const int> oid) const {
  std::optional<std::size_t> n = nodeByOid(oid);
  if (!n || nodes_[*n].LeafIndex < 0) {
    return nullptr;
  }
  return &leaves_[static_cast<std::size_t>(nodes_[*n].LeafIndex)];
}

const SysctlTree::Leaf* SysctlTree::next(std::span<const int> oid, bool skip) const {
  auto it = std::upper_bound(order_.begin(), order_.end(), oid,
                             [this](std::span<const int> key, std::size_t idx) {
                               const auto& o = leaves_[idx].Oid;
                               return std::lexicographical_compare(key.begin(), key.end(),
                                                                   o.begin(), o.end());
                             });
  for (; it != order_.end(); ++it) {
    const Leaf& l = leaves_[*it];
    if (!skip || (l.Kind & kCtlFlagSkip) == 0) {
      return &l;
    }
  }
  return nullptr;
}

int SysctlTree::Meta(std::span<const int> mib, std::vector<std::byte>& out) const {
  out.clear();
  if (mib.size() < 2 || mib[0] != 0) {
    return ENOENT;
  }
  const std::span<const int> oid = mib.subspan(2);
  switch (mib[1]) {
    case 1: {  // name
      std::optional<std::size_t> n = nodeByOid(oid);
      if (!n || *n == 0) {
        return ENOENT;
      }
      appendText(nodes_[*n].Path, out);
      return 0;
    }
    case 2:    // next
    case 7: {  // next, not skipping
      const Leaf* l = next(oid, mib[1] == 2);
      if (l == nullptr) {
        return ENOENT;
      }
      appendInts(l->Oid, out);
      return 0;
    }
    case 4: {  // oidfmt
      std::optional<std::size_t> n = nodeByOid(oid);
      if (!n || *n == 0) {
        return ENOENT;
      }
      const Node& node = nodes_[*n];
      if (node.LeafIndex >= 0) {
        const Leaf& l = leaves_[static_cast<std::size_t>(node.LeafIndex)];
        AppendHost(out, l.Kind);
        appendText(l.Format, out);
      } else {
        AppendHost(out, kCtlTypeNode | kCtlFlagRd);
        appendText("N", out);
      }
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

}  // namespace hux::sys::layouts
