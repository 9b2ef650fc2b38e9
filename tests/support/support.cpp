#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "golden.h"
#include "peers.h"
#include "temp_dir.h"

namespace hux::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hux-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() {
  const char* s = std::getenv("HUX_SOURCE_DIR");
  return s ? s : HUX_DEFAULT_SOURCE_DIR;
}

std::filesystem::path BinaryDir() {
  const char* s = std::getenv("HUX_BINARY_DIR");
  return s ? s : HUX_DEFAULT_BINARY_DIR;
}

std::string CompareGolden(const std::string& name, const std::string& actual) {
  auto path = SourceDir() / "tests" / "fixtures" / "golden" / name;
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return "";
  }
  if (!std::filesystem::exists(path)) {
    return "golden file missing: " + path.string() + " (run with UPDATE_GOLDEN=1)";
  }
  std::string want = ReadFile(path);
  if (want == actual) {
    return "";
  }
  size_t i = 0;
  while (i < want.size() && i < actual.size() && want[i] == actual[i]) {
    ++i;
  }
  size_t line = 1 + static_cast<size_t>(std::count(want.begin(), want.begin() + static_cast<long>(i), '\n'));
  return name + " differs at byte " + std::to_string(i) + " (line " + std::to_string(line) +
         "): want " + std::to_string(want.size()) + " bytes, got " +
         std::to_string(actual.size());
}

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string MissingPeer(const std::string& install, const std::string& why) {
  return std::string(PeersRequired() ? "missing test peer (CI=true: every peer must be there): "
                                     : "missing test peer, test skipped: ") +
         why + "; install " + install + " (scripts/setup.sh installs every test peer)";
}

const std::string& Python3() {
  static const std::string path = HUX_PYTHON3;
  return path;
}

}  // namespace hux::testing
