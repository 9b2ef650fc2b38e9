#pragma once

#include <sys/stat.h>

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

// Sets the process's umask for the scope and restores the old one at its end.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a path (not following a link), or -1 when it cannot be read.
inline int ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Reads a whole file ("" if it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// The source tree root (HUX_SOURCE_DIR, set by CTest) and the build tree root.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace hux::testing
