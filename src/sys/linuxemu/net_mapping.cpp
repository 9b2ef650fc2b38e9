// /sys/class/net (Documentation/ABI/testing/sysfs-class-net*) in FreeBSD's terms.
//
// dev.<driver>.<unit>.mac_stats.<counter> (uint64, "QU"): FreeBSD's em(4)/igb(4) drivers
//   publish their MAC's hardware counters under these names. The emulated interface is
//   the Linux interface named <driver><unit> (the agent splits a name into its leading
//   letters and the rest: "eth0" is dev.eth.0, "enp0s3" dev.enp.0s3). Only interfaces of
//   a device have them, as on FreeBSD only hardware NIC drivers publish mac_stats: those
//   whose /sys/class/net/<name>/device link exists. Loopback, VLAN, bridge, bond, veth,
//   ifb, tun and WireGuard interfaces have no device; their traffic is already counted by
//   the NICs under them (or never leaves the host). A name of letters only (an interface
//   renamed to "dmz") has an empty unit: the agent asks for dev.dmz..mac_stats.<counter>,
//   which is served as it asks, and the tree lists it as dev.dmz.mac_stats.<counter>,
//   since a sysctl name has no empty components. The counters
//   follow the hardware registers that Linux's e1000/e1000e drivers map to the same
//   netdev statistics, from statistics/<file>:
//     good_octets_recvd  rx_bytes              good_octets_txd   tx_bytes
//     good_pkts_recvd    rx_packets            good_pkts_txd     tx_packets
//     total_pkts_recvd   rx_packets+rx_errors  total_pkts_txd    tx_packets
//     mcast_pkts_recvd   multicast             collision_count   collisions
//     recv_errs          rx_errors             crc_errs          rx_crc_errors
//     alignment_errs     rx_frame_errors       missed_packets    rx_missed_errors
//     recv_no_buff       rx_over_errors        excess_coll       tx_aborted_errors
//     late_coll          tx_window_errors
//   The rest (frame-size histograms, broadcast and transmitted multicast counts, flow
//   control, TSO, deferrals, single/multiple collisions, ...) Linux does not keep per
//   interface: absent.
// The interface list: the directories of /sys/class/net (the bonding driver puts a plain
//   file, bonding_masters, beside them), from <name>/{ifindex,flags,type,address,mtu,
//   operstate}, in ifindex order. Linux's IFF_* bits become FreeBSD's (net/if.h:
//   IFF_MULTICAST is 0x1000 on Linux, 0x8000 on FreeBSD); IFF_DRV_RUNNING is set when operstate is "up"
//   or "unknown" on an up interface (getifaddrs reports IFF_RUNNING the same way);
//   ARPHRD_ETHER becomes IFT_ETHER and ARPHRD_LOOPBACK IFT_LOOP.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

constexpr std::uint64_t kArphrdEther = 1;
constexpr std::uint64_t kArphrdLoopback = 772;

struct MacStat {
  std::string_view Counter;
  std::string_view File;
  std::string_view Plus;  // a second file added to the first, or empty
};

constexpr MacStat kMacStats[] = {
    {"alignment_errs", "rx_frame_errors", ""},
    {"collision_count", "collisions", ""},
    {"crc_errs", "rx_crc_errors", ""},
    {"excess_coll", "tx_aborted_errors", ""},
    {"good_octets_recvd", "rx_bytes", ""},
    {"good_octets_txd", "tx_bytes", ""},
    {"good_pkts_recvd", "rx_packets", ""},
    {"good_pkts_txd", "tx_packets", ""},
    {"late_coll", "tx_window_errors", ""},
    {"mcast_pkts_recvd", "multicast", ""},
    {"missed_packets", "rx_missed_errors", ""},
    {"recv_errs", "rx_errors", ""},
    {"recv_no_buff", "rx_over_errors", ""},
    {"total_pkts_recvd", "rx_packets", "rx_errors"},
    {"total_pkts_txd", "tx_packets", ""},
};

bool validIfName(std::string_view n) {
  return !n.empty() && n.size() < 64 && n != "." && n != ".." &&
         n.find('/') == std::string_view::npos;
}

bool readNumber(const std::string& path, std::string& scratch, std::uint64_t& v, int base = 10,
                FileCache* cache = nullptr) {
  if (!(cache != nullptr ? cache->Read(path, scratch, 128) : ReadSmallFile(path, scratch, 128))) {
    return false;
  }
  std::string_view s = TrimRight(scratch);
  if (base == 16 && s.rfind("0x", 0) == 0) {
    s.remove_prefix(2);
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Whether the interface belongs to a device (a NIC): it has a `device` link.
bool hasDevice(const Roots& r, const std::string& ifname) {
  struct stat st {};
  return ::lstat((r.Sys + "/class/net/" + ifname + "/device").c_str(), &st) == 0;
}

std::vector<std::string> listNet(const Roots& r) {
  std::vector<std::string> names;
  const std::string base = r.Sys + "/class/net/";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    // Interfaces are directories (symbolic links to them on a live host).
    if (e->d_name[0] != '.' && validIfName(e->d_name) &&
        ::stat((base + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "eth0" -> "eth.0", "dmz" -> "dmz": the agent's driver "." unit form, as a name of the tree.
std::string treePath(std::string_view ifname) {
  std::size_t i = 0;
  while (i < ifname.size() && isLetter(ifname[i])) {
    ++i;
  }
  if (i == ifname.size()) {
    return std::string(ifname);
  }
  return std::string(ifname.substr(0, i)) + "." + std::string(ifname.substr(i));
}

class SysfsInterfaces final : public InterfaceLister {
 public:
  explicit SysfsInterfaces(Roots r) : roots_(std::move(r)) {}

  runtime::Result<std::vector<NetInterface>> List() override {
    const std::string base = roots_.Sys + "/class/net";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) {
      return runtime::Error("route ip+net: no such file or directory");
    }
    ::closedir(d);
    std::vector<NetInterface> out;
    std::string scratch;
    for (const std::string& name : listNet(roots_)) {
      const std::string dir = base + "/" + name + "/";
      NetInterface i;
      i.Name = name;
      std::uint64_t v = 0;
      if (readNumber(dir + "ifindex", scratch, v)) {
        i.Index = static_cast<std::uint32_t>(v);
      }
      std::uint64_t lflags = 0;
      readNumber(dir + "flags", scratch, lflags, 16);
      i.Flags = translateFlags(lflags);
      std::string oper;
      if (ReadSmallFile(dir + "operstate", oper, 64)) {
        const std::string_view o = TrimRight(oper);
        if ((i.Flags & kIffUp) != 0 && (o == "up" || o == "unknown")) {
          i.Flags |= kIffDrvRunning;
        }
      }
      std::uint64_t type = 0;
      if (readNumber(dir + "type", scratch, type)) {
        i.LinkType = type == kArphrdEther ? kIftEther : type == kArphrdLoopback ? kIftLoop : kIftOther;
      }
      if (readNumber(dir + "mtu", scratch, v)) {
        i.Mtu = static_cast<std::uint32_t>(v);
      }
      std::string addr;
      if (ReadSmallFile(dir + "address", addr, 128)) {
        i.HardwareAddr = parseMac(TrimRight(addr));
      }
      out.push_back(std::move(i));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
    return out;
  }

 private:
  static std::uint32_t translateFlags(std::uint64_t l) {
    // Linux include/uapi/linux/if.h -> FreeBSD net/if.h.
    struct Bit {
      std::uint64_t Linux;
      std::uint32_t FreeBSD;
    };
    constexpr Bit kBits[] = {{0x1, kIffUp},          {0x2, kIffBroadcast}, {0x4, kIffDebug},
                             {0x8, kIffLoopback},    {0x10, kIffPointToPoint},
                             {0x40, kIffDrvRunning}, {0x80, kIffNoArp},    {0x100, kIffPromisc},
                             {0x200, kIffAllMulti},  {0x1000, kIffMulticast}};
    std::uint32_t f = 0;
    for (const Bit& b : kBits) {
      if ((l & b.Linux) != 0) {
        f |= b.FreeBSD;
      }
    }
    return f;
  }

  static std::vector<std::uint8_t> parseMac(std::string_view s) {
    std::vector<std::uint8_t> out;
    while (s.size() >= 2) {
      std::uint8_t b = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + 2, b, 16);
      if (ec != std::errc() || p != s.data() + 2) {
        return {};
      }
      out.push_back(b);
      s.remove_prefix(2);
      if (!s.empty()) {
        if (s[0] != ':') {
          return {};
        }
        s.remove_prefix(1);
      }
    }
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
      return {};  // loopback and tunnels show 00:00:00:00:00:00
    }
    return out;
  }

  Roots roots_;
};

}  // namespace

int ProduceMacStat(const Roots& r, std::string_view name, MappingState& st, Value& out) {
  constexpr std::string_view kDev = "dev.";
  constexpr std::string_view kMac = ".mac_stats.";
  if (name.substr(0, kDev.size()) != kDev) {
    return ENOENT;
  }
  const std::size_t mac = name.find(kMac);
  if (mac == std::string_view::npos) {
    return ENOENT;
  }
  // "eth.0"; "dmz." as the agent asks for a name of letters only, "dmz" as the tree has it
  const std::string_view path = name.substr(kDev.size(), mac - kDev.size());
  const std::string_view counter = name.substr(mac + kMac.size());
  std::size_t letters = 0;
  while (letters < path.size() && isLetter(path[letters])) {
    ++letters;
  }
  std::string ifname;
  if (letters == path.size()) {
    ifname = std::string(path);
  } else if (path[letters] == '.') {
    ifname = std::string(path.substr(0, letters)) + std::string(path.substr(letters + 1));
  } else {
    return ENOENT;
  }
  if (!validIfName(ifname)) {
    return ENOENT;
  }
  const auto* m = std::find_if(std::begin(kMacStats), std::end(kMacStats),
                               [&](const MacStat& s) { return s.Counter == counter; });
  if (m == std::end(kMacStats)) {
    return ENOENT;
  }
  auto nic = st.Hardware.find(ifname);
  if (nic == st.Hardware.end()) {
    if (st.Hardware.size() > 1024) {
      st.Hardware.clear();
    }
    nic = st.Hardware.emplace(ifname, hasDevice(r, ifname)).first;
  }
  if (!nic->second) {
    return ENOENT;
  }
  std::string& file = st.Path;  // reused: a read allocates nothing once the files are open
  file.assign(r.Sys).append("/class/net/").append(ifname).append("/statistics/");
  const std::size_t dir = file.size();
  file.append(m->File);
  std::uint64_t v = 0;
  if (!readNumber(file, st.Scratch, v, 10, &st.Files)) {
    st.Hardware.erase(ifname);  // gone, or not what it was: look again next time
    return ENOENT;
  }
  if (!m->Plus.empty()) {
    std::uint64_t w = 0;
    file.resize(dir);
    file.append(m->Plus);
    if (readNumber(file, st.Scratch, w, 10, &st.Files)) {
      v += w;
    }
  }
  PutHost(out, v);
  return 0;
}

std::vector<std::string> MacStatNames(const Roots& r) {
  std::vector<std::string> names;
  for (const std::string& ifname : listNet(r)) {
    if (!hasDevice(r, ifname)) {
      continue;
    }
    const std::string prefix = "dev." + treePath(ifname) + ".mac_stats.";
    for (const MacStat& m : kMacStats) {
      names.push_back(prefix + std::string(m.Counter));
    }
  }
  return names;
}

std::unique_ptr<InterfaceLister> NewInterfaceLister(Roots roots) {
  return std::make_unique<SysfsInterfaces>(std::move(roots));
}

}  // namespace hux::sys::linuxemu
