// Feeds arbitrary bytes to every decoder of kernel values: the layouts, the sysctl tree's
// meta-queries and the fixture dump reader. (The collectors' parsers sit on these
// decoders; they link the logger, which clang 14 cannot build with libstdc++ 12's
// <source_location>, so they are covered by the sanitizer run of the unit tests.) The first byte
// picks the decoder. Nothing may crash, read out of bounds or throw.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sys/fixture/fixture_sysctl.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/layouts/devstat.h"
#include "sys/layouts/loadavg.h"
#include "sys/layouts/sysctl_tree.h"

using namespace hux;
using sys::layouts::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Bytes b(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      (void)sys::layouts::SumCpTimes(b);
      for (std::size_t i = 0; i < sys::layouts::CpTimesCount(b); ++i) {
        (void)sys::layouts::CpTimeAt(b, i);
      }
      break;
    }
    case 1: {
      const sys::layouts::DevstatTable t(b);
      for (std::size_t i = 0; i < t.Count(); ++i) {
        (void)t.At(i).Name();
      }
      break;
    }
    case 2:
      (void)sys::layouts::DecodeLoadavg(b);
      (void)sys::layouts::DecodeClockinfo(b);
      break;
    case 3: {
      std::vector<std::byte> one;
      if (b.size() >= sys::layouts::kDevstatSize) {
        sys::layouts::AppendDevstat(sys::layouts::DecodeDevstat(b), one);
      }
      break;
    }
    case 4: {
      // A small tree, then a meta-query made of the input's ints.
      sys::layouts::SysctlTree tree;
      tree.Add("kern.ostype", sys::layouts::kCtlTypeString, "A", 0);
      tree.Add("kern.devstat.all", sys::layouts::kCtlTypeOpaque, "S,devstat", 1);
      tree.Add("dev.em.0.mac_stats.crc_errs", sys::layouts::kCtlTypeU64, "QU", 2);
      std::vector<int> mib(b.size() / sizeof(int));
      if (!mib.empty()) {  // memcpy must not see the null data() of an empty vector
        std::memcpy(mib.data(), b.data(), mib.size() * sizeof(int));
      }
      std::vector<std::byte> out;
      (void)tree.Meta(mib, out);
      (void)tree.FindByOid(mib);
      break;
    }
    case 5: {
      // Names made of the input.
      sys::layouts::SysctlTree tree;
      std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
      for (std::size_t start = 0; start < s.size();) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
          nl = s.size();
        }
        tree.Add(s.substr(start, nl - start), sys::layouts::kCtlTypeInt, "I", 0);
        start = nl + 1;
      }
      std::vector<std::byte> out;
      std::vector<int> oid{0, 2, 0};
      for (int i = 0; i < 1000 && tree.Meta(oid, out) == 0; ++i) {
        oid.resize(2 + out.size() / sizeof(int));
        std::memcpy(oid.data() + 2, out.data(), out.size());
      }
      break;
    }
    case 6: {
      sys::fixture::FixtureSysctl f;
      (void)f.LoadDump(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
  }
  return 0;
}
