#include "pprof_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

namespace hux::prof::testing {

bool HaveGo() {
  static const bool have = std::system("command -v go >/dev/null 2>&1") == 0;
  return have;
}

std::optional<std::string> Pprof(const std::string& args, const std::string& profile) {
  if (!HaveGo()) {
    return std::nullopt;
  }
  hux::testing::TempDir dir;
  std::string file = dir.WriteFile("profile.pb.gz", profile);
  std::string cmd = "cd " + dir.Str() + " && go tool pprof " + args + " " + file + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    ::pclose(p);
  }
  return out;
}

std::string ReadProfile(const runtime::Result<std::string>& written, const std::string& args) {
  EXPECT_TRUE(written.Ok()) << (written.Ok() ? "" : written.Err().Message());
  auto out = Pprof(args, written.Ok() ? *written : "");
  return out ? *out : "";
}

}  // namespace hux::prof::testing
