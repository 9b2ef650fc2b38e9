// The profiler's reader of ELF symbol tables, on damaged and made-up images.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prof/symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t total = 0;
  for (const auto& sym : hux::prof::ReadFunctionSymbols({data, size})) {
    total += std::strlen(sym.name);  // every name must end inside the image
  }
  return total == static_cast<std::size_t>(-1);
}
