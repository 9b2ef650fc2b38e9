// /proc/self/mountinfo text of any shape: every entry the parser keeps has its fields, no
// more entries than lines, and an escape never grows a field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/linuxemu/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  const auto entries = hux::sys::linuxemu::ParseMountinfo(text);
  if (entries.size() > lines) {
    std::abort();
  }
  for (const auto& e : entries) {
    if (e.Root.empty() || e.MountPoint.empty() || e.Type.empty() || e.Source.empty() ||
        e.MountPoint.size() > size || e.Source.size() > size) {
      std::abort();
    }
  }
  return 0;
}
