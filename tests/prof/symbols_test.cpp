// The symbols of this program and of the C library, and images damaged on purpose.

#include "prof/symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pprof_reader.h"
#include "prof/machine.h"
#include "temp_dir.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadProfile;

TEST(ElfSymbolsTest, OwnFileAndTheCLibraryAndDamagedImages) {
  std::string image = hux::testing::ReadFile(ExecutablePath());
  ASSERT_GT(image.size(), 4096u);
  auto span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  auto syms = ReadFunctionSymbols(span(image));
  EXPECT_TRUE(std::any_of(syms.begin(), syms.end(), [](const FunctionSymbol& f) {
    return std::strstr(f.name, "stackHere") != nullptr;
  }));
  EXPECT_TRUE(std::is_sorted(syms.begin(), syms.end(),
                             [](const auto& a, const auto& b) { return a.value < b.value; }));
  // The section headers sit at the end of the file: a cut image names nothing, and a
  // header pointing past the end is refused.
  EXPECT_TRUE(ReadFunctionSymbols(span(image.substr(0, image.size() / 2))).empty());
  std::string bad = image;
  std::uint64_t past = bad.size();
  std::memcpy(bad.data() + 0x28, &past, sizeof past);  // e_shoff
  EXPECT_TRUE(ReadFunctionSymbols(span(bad)).empty());
  EXPECT_TRUE(ReadFunctionSymbols({}).empty());

  // A system library's exported function, from its dynamic symbols.
  Symbolizer symbols;
  auto pid = reinterpret_cast<std::uintptr_t>(&::getpid);
  EXPECT_NE(symbols.FunctionAt(pid).name.find("getpid"), std::string::npos)
      << symbols.FunctionAt(pid).name;
}

}  // namespace
}  // namespace hux::prof
