#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/frames.h"

namespace hux::prof {

// One executable segment of a loaded object (the program or a shared library), as a
// profile's mapping describes it.
struct MappedObject {
  std::uintptr_t start = 0;   // first address of the segment
  std::uintptr_t limit = 0;   // one past its last address
  std::uintptr_t offset = 0;  // file offset of `start`
  std::uintptr_t bias = 0;    // load address minus link address: file addresses are pc - bias
  std::string path;
  std::string buildId;  // hex of the GNU build-id note, "" when the object has none
};

// Names for code addresses of this process. Made once per profile: it lists the loaded
// objects when constructed (dl_iterate_phdr, which both Linux and FreeBSD have). Each
// object's ELF symbol table (the full table where the file has one, else the dynamic
// symbols) is read from its file the first time an address of any profile falls into it
// and kept for the life of the process as addresses and name offsets, some 24 bytes a
// function (the names are read from the file when asked for): later profiles read no
// table again.
class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The program's own segments first.
  const std::vector<MappedObject>& Objects() const { return objects_; }
  // The index in Objects() of the segment holding `pc`, -1 when none does.
  int ObjectOf(std::uintptr_t pc) const;

  struct Symbol {
    std::string name;        // demangled
    std::string systemName;  // as in the symbol table
  };
  // The function holding `pc`; empty names when it is unknown.
  Symbol FunctionAt(std::uintptr_t pc);

 private:
  struct SymbolTable;
  static std::shared_ptr<SymbolTable> tableOf(const MappedObject& object);
  std::vector<MappedObject> objects_;
  std::vector<std::shared_ptr<SymbolTable>> tables_;  // per object, shared by one file's segments
};

// A function symbol of an ELF file: its link-time address and size, its name in the image.
struct FunctionSymbol {
  std::uintptr_t value = 0;
  std::uintptr_t size = 0;
  const char* name = nullptr;
};
// The function symbols of an ELF64 image (its full symbol table, else its dynamic symbols),
// sorted by address, names pointing into `image`. The image is outside data: every offset
// and size is checked, and a damaged image gives fewer symbols or none.
std::vector<FunctionSymbol> ReadFunctionSymbols(std::span<const unsigned char> image);

// The address range of the program's own code (its executable segments), the code built
// with frame pointers.
runtime::CodeRange ProgramCode();

// A C++ symbol name in readable form; the name itself when it is not a mangled one.
std::string Demangle(const std::string& name);

}  // namespace hux::prof
