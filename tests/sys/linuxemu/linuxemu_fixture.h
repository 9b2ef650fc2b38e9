#pragma once

// The Linux emulation's tests' helpers: the fixture trees, a variable's raw value and error,
// and the variables walk as the report does it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/layouts/sysctl_tree.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "sys/sysctl_access.h"
#include "temp_dir.h"

namespace hux::sys::linuxemu::fixture {

namespace fs = std::filesystem;
using layouts::Bytes;

inline Roots fixtureRoots() {
  const fs::path base = hux::testing::SourceDir() / "tests/fixtures/proc";
  return Roots{(base / "proc").string(), (base / "sys").string(), 4096};
}

// One of the trees of tests/fixtures/linuxemu (a subtree of it with `sub`).
inline fs::path caseDir(const std::string& name) {
  return hux::testing::SourceDir() / "tests/fixtures/linuxemu" / name;
}
inline Roots caseRoots(const fs::path& dir) {
  return Roots{(dir / "proc").string(), (dir / "sys").string(), 4096};
}

// Copies a fixture tree over `dst`, for cases that read a file twice.
inline void copyOver(const fs::path& src, const fs::path& dst) {
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The full value (not the by-name string form) of a variable.
inline std::vector<std::byte> raw(SysctlSource& s, const std::string& name, int* errOut = nullptr) {
  std::size_t len = 0;
  int err = 0;
  if (s.SysctlByName(name, nullptr, &len, &err) != 0) {
    if (errOut) {
      *errOut = err;
    }
    return {};
  }
  std::vector<std::byte> v(len);
  EXPECT_EQ(s.SysctlByName(name, v.data(), &len, &err), 0) << name;
  v.resize(len);
  if (errOut) {
    *errOut = 0;
  }
  return v;
}

template <class T>
T scalar(SysctlSource& s, const std::string& name) {
  const std::vector<std::byte> v = raw(s, name);
  EXPECT_EQ(v.size(), sizeof(T)) << name;
  T out{};
  std::memcpy(&out, v.data(), std::min(v.size(), sizeof(T)));
  return out;
}

inline int errnoOf(SysctlSource& s, const std::string& name) {
  int err = 0;
  raw(s, name, &err);
  return err;
}

class LinuxEmuFixtureTest : public ::testing::Test {
 protected:
  std::unique_ptr<SysctlSource> src = NewSysctlSource(fixtureRoots());
};

// The variables walk as the report does it: next, name, format, value, by number only.
inline std::map<std::string, std::string> walk(SysctlSource& s, int limit = 10000) {
  std::map<std::string, std::string> out;
  std::vector<int> oid{1};
  for (int i = 0; i < limit; ++i) {
    std::vector<int> q{0, 2};
    q.insert(q.end(), oid.begin(), oid.end());
    auto next = SysctlRawBytes(s, q, q.size());
    if (!next.Ok()) {
      break;
    }
    oid.assign(next->size() / 4, 0);
    std::memcpy(oid.data(), next->data(), oid.size() * 4);
    q = {0, 1};
    q.insert(q.end(), oid.begin(), oid.end());
    auto name = Sysctl(s, q, q.size());
    q[1] = 4;
    auto fmt = SysctlRawBytes(s, q, q.size());
    if (!name.Ok() || !fmt.Ok() || fmt->size() < 4) {
      continue;
    }
    std::uint32_t kind;
    std::memcpy(&kind, fmt->data(), 4);
    auto value = SysctlRawBytes(s, oid, oid.size());
    if (!value.Ok()) {
      continue;
    }
    const auto type = kind & layouts::kCtlTypeMask;
    if (type == layouts::kCtlTypeString) {
      out[*name] = std::string(reinterpret_cast<const char*>(value->data()),
                               value->empty() ? 0 : value->size() - 1);
    } else if (type == layouts::kCtlTypeInt && value->size() == 4) {
      std::int32_t v;
      std::memcpy(&v, value->data(), 4);
      out[*name] = std::to_string(v);
    } else if ((type == layouts::kCtlTypeS64 || type == layouts::kCtlTypeU64) &&
               value->size() == 8) {
      std::int64_t v;
      std::memcpy(&v, value->data(), 8);
      out[*name] = type == layouts::kCtlTypeU64 ? std::to_string(static_cast<std::uint64_t>(v))
                                                : std::to_string(v);
    } else {
      out[*name] = std::string("<").append(std::to_string(value->size())).append(" bytes>");
    }
  }
  return out;
}

}  // namespace hux::sys::linuxemu::fixture
