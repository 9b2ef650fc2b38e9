#pragma once

#include <filesystem>
#include <string>

namespace hux::testing {

// A fresh directory under the system temp dir, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Writes `content` to Path()/name and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file ("" if it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// The source tree root (HUX_SOURCE_DIR, set by CTest) and the build tree root.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace hux::testing
