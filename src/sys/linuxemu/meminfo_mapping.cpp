// /proc/meminfo and /proc/vmstat (proc(5)) in FreeBSD's terms.
//
// hw.pagesize (int, bytes): the page size (sysconf(_SC_PAGESIZE), or the injected one).
// hw.physmem  (u_long, bytes): MemTotal.
// vm.stats.vm.* (vm/vm_meter.c). The page counts are u_int ("IU", 4 bytes) in pages;
// meminfo's kB values become pages as kB * 1024 / page size:
//   v_page_count     = MemTotal           (pages the VM system manages)
//   v_free_count     = MemFree
//   v_active_count   = Active             (Active(anon) + Active(file))
//   v_inactive_count = Inactive
//   v_wire_count     = MemTotal - MemFree - Active - Inactive, at least 0: the pages that
//                      are neither free nor on a paging queue (kernel, slab, page tables,
//                      mlocked/unevictable), which is what FreeBSD wires
//   v_cache_count    = 0                  (FreeBSD keeps it as a dummy that reads 0)
// The swap counters are counter_u64_t, exported as uint64 ("QU", 8 bytes) in pages:
//   v_swappgsin  = pswpin of /proc/vmstat  (pages swapped in since boot)
//   v_swappgsout = pswpout
// There is no FreeBSD laundry queue on Linux: vm.stats.vm.v_laundry_count is absent.
// Each variable needs only its own keys (v_wire_count all four): a key that this kernel or
// container does not show makes its variables absent, not every figure.

#include <cerrno>
#include <optional>
#include <string>

#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

// The value of "<key>:" in a "Key: value [kB]" file, or false.
bool findField(std::string_view text, std::string_view key, std::uint64_t& v) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ':' || line[key.size()] == ' ')) {
      line.remove_prefix(key.size() + (line[key.size()] == ':' ? 1 : 0));
      return NextU64(line, v);
    }
  }
  return false;
}

// The kB values of /proc/meminfo the mappings use; absent keys are empty.
struct Meminfo {
  std::optional<std::uint64_t> Total, Free, Active, Inactive;
};

bool readMeminfo(const Roots& r, MappingState& st, Meminfo& m) {
  if (!st.Files.Read(r.Proc + "/meminfo", st.Scratch)) {
    return false;
  }
  auto field = [&](std::string_view key, std::optional<std::uint64_t>& out) {
    std::uint64_t v = 0;
    if (findField(st.Scratch, key, v)) {
      out = v;
    }
  };
  field("MemTotal", m.Total);
  field("MemFree", m.Free);
  field("Active", m.Active);
  field("Inactive", m.Inactive);
  return true;
}

std::uint32_t pages(const Roots& r, std::uint64_t kB) {
  return static_cast<std::uint32_t>(kB * 1024 / static_cast<std::uint64_t>(PageSizeOf(r)));
}

// A page count from `pick`, which gives the kB value or nothing when its keys are absent.
template <class Pick>
Producer pageCount(Pick pick) {
  return [pick](const Roots& r, MappingState& st, Value& out) {
    Meminfo m;
    if (!readMeminfo(r, st, m)) {
      return ENOENT;
    }
    const std::optional<std::uint64_t> kB = pick(m);
    if (!kB) {
      return ENOENT;
    }
    PutHost(out, pages(r, *kB));
    return 0;
  };
}

Producer vmstatCounter(std::string key) {
  return [key](const Roots& r, MappingState& st, Value& out) {
    std::uint64_t v = 0;
    if (!st.Files.Read(r.Proc + "/vmstat", st.Scratch) || !findField(st.Scratch, key, v)) {
      return ENOENT;
    }
    PutHost(out, v);
    return 0;
  };
}

}  // namespace

void AddMeminfoMappings(std::vector<Mapping>& out) {
  using namespace layouts;
  constexpr std::uint32_t kUint = kCtlTypeUint | kCtlFlagRd;
  constexpr std::uint32_t kU64 = kCtlTypeU64 | kCtlFlagRd | kCtlFlagMpsafe;
  out.push_back({"hw.pagesize", kCtlTypeInt | kCtlFlagRd, "I",
                 [](const Roots& r, MappingState&, Value& v) {
                   PutHost(v, static_cast<std::int32_t>(PageSizeOf(r)));
                   return 0;
                 }});
  out.push_back({"hw.physmem", kCtlTypeUlong | kCtlFlagRd, "LU",
                 [](const Roots& r, MappingState& st, Value& v) {
                   Meminfo m;
                   if (!readMeminfo(r, st, m) || !m.Total) {
                     return ENOENT;
                   }
                   PutHost(v, static_cast<std::uint64_t>(*m.Total * 1024));
                   return 0;
                 }});
  out.push_back({"vm.stats.vm.v_page_count", kUint, "IU",
                 pageCount([](const Meminfo& m) { return m.Total; })});
  out.push_back({"vm.stats.vm.v_free_count", kUint, "IU",
                 pageCount([](const Meminfo& m) { return m.Free; })});
  out.push_back({"vm.stats.vm.v_active_count", kUint, "IU",
                 pageCount([](const Meminfo& m) { return m.Active; })});
  out.push_back({"vm.stats.vm.v_inactive_count", kUint, "IU",
                 pageCount([](const Meminfo& m) { return m.Inactive; })});
  out.push_back({"vm.stats.vm.v_wire_count", kUint, "IU",
                 pageCount([](const Meminfo& m) -> std::optional<std::uint64_t> {
                   if (!m.Total || !m.Free || !m.Active || !m.Inactive) {
                     return std::nullopt;
                   }
                   const std::uint64_t used = *m.Free + *m.Active + *m.Inactive;
                   return *m.Total > used ? *m.Total - used : 0;
                 })});
  out.push_back({"vm.stats.vm.v_cache_count", kUint, "IU",
                 [](const Roots&, MappingState&, Value& v) {
                   PutHost(v, std::uint32_t{0});
                   return 0;
                 }});
  out.push_back({"vm.stats.vm.v_swappgsin", kU64, "QU", vmstatCounter("pswpin")});
  out.push_back({"vm.stats.vm.v_swappgsout", kU64, "QU", vmstatCounter("pswpout")});
}

}  // namespace hux::sys::linuxemu
