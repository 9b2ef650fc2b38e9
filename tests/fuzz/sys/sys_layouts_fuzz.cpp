// Feeds arbitrary bytes to the sysctl tree's meta-queries, the clock rate record and the
// fixture dump reader (the records the collectors read have targets of their own). The first
// byte picks the decoder. Nothing may crash, read out of bounds or throw.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sys/fixture/fixture_sysctl.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/sysctl_tree.h"

using namespace hux;
using sys::layouts::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Bytes b(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)sys::layouts::DecodeClockinfo(b);
      break;
    case 1: {
      // A small tree, then a meta-query made of the input's ints.
      sys::layouts::SysctlTree tree;
      tree.Add("kern.ostype", sys::layouts::kCtlTypeString, "A", 0);
      tree.Add("kern.devstat.all", sys::layouts::kCtlTypeOpaque, "S,devstat", 1);
      tree.Add("dev.em.0.mac_stats.crc_errs", sys::layouts::kCtlTypeU64, "QU", 2);
      std::vector<int> mib(b.size() / sizeof(int));
      if (!mib.empty()) {
        std::memcpy(mib.data(), b.data(), mib.size() * sizeof(int));
      }
      std::vector<std::byte> out;
      (void)tree.Meta(mib, out);
      (void)tree.FindByOid(mib);
      break;
    }
    case 2: {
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
        if (!out.empty()) {
          std::memcpy(oid.data() + 2, out.data(), out.size() / sizeof(int) * sizeof(int));
        }
      }
      break;
    }
    case 3: {
      sys::fixture::FixtureSysctl f;
      (void)f.LoadDump(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
  }
  return 0;
}
