// /proc/loadavg (proc(5)) in FreeBSD's terms.
//
// vm.loadavg (struct loadavg of sys/resource.h, "S,loadavg"): the first three fields,
//   the 1, 5 and 15 minute averages as decimal fractions, become fixpt_t values in units
//   of 1/FSCALE (FSCALE 2048, sys/param.h), rounded to the nearest; fscale = 2048.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

#include "sys/layouts/loadavg.h"
#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"
#include "text/decimal.h"

namespace hux::sys::linuxemu {

namespace {

int loadavg(const Roots& r, MappingState& st, Value& out) {
  if (!st.Files.Read(r.Proc + "/loadavg", st.Scratch, 4096)) {
    return ENOENT;
  }
  std::string_view rest = st.Scratch;
  layouts::Loadavg l;
  l.Fscale = layouts::kFscale;
  for (std::uint32_t& v : l.Ldavg) {
    std::string_view w = NextWord(rest);
    double d = 0;
    auto [p, ec] = text::FromChars(w.data(), w.data() + w.size(), d);
    if (w.empty() || ec != std::errc() || p != w.data() + w.size() || !(d >= 0) || d > 2e6) {
      return EIO;
    }
    v = static_cast<std::uint32_t>(std::lround(d * static_cast<double>(layouts::kFscale)));
  }
  out.clear();
  layouts::AppendLoadavg(out, l);
  return 0;
}

}  // namespace

void AddLoadavgMappings(std::vector<Mapping>& out) {
  out.push_back({"vm.loadavg", layouts::kCtlTypeOpaque | layouts::kCtlFlagRd | layouts::kCtlFlagMpsafe,
                 "S,loadavg", loadavg});
}

}  // namespace hux::sys::linuxemu
