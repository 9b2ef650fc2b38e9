#include "prof/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "prof/machine.h"
#include "text/text.h"

namespace hux::prof {

namespace {

struct Loaded {
  std::string path;
  std::uintptr_t bias = 0;
  std::vector<MappedObject> segments;
};

std::string hex(const unsigned char* p, std::size_t n) {
  return text::HexEncode({reinterpret_cast<const char*>(p), n});
}

// The GNU build-id out of a loaded note segment (ELF note: namesz, descsz, type, name,
// desc, each padded to 4 bytes).
std::string buildIdOf(const unsigned char* p, std::size_t size) {
  std::size_t at = 0;
  while (at + 12 <= size) {
    std::uint32_t nameSize, descSize, type;
    std::memcpy(&nameSize, p + at, 4);
    std::memcpy(&descSize, p + at + 4, 4);
    std::memcpy(&type, p + at + 8, 4);
    std::size_t name = at + 12;
    std::size_t desc = name + ((nameSize + 3) & ~3u);
    std::size_t next = desc + ((descSize + 3) & ~3u);
    if (next > size) {
      break;
    }
    if (type == 3 /* NT_GNU_BUILD_ID */ && nameSize == 4 && std::memcmp(p + name, "GNU", 4) == 0) {
      return hex(p + desc, descSize);
    }
    at = next;
  }
  return "";
}

int collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Loaded>*>(data);
  Loaded obj;
  obj.bias = info->dlpi_addr;
  obj.path = info->dlpi_name ? info->dlpi_name : "";
  if (out->empty() && obj.path.empty()) {
    obj.path = ExecutablePath();  // the program itself comes first, unnamed on Linux
  }
  std::string buildId;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_NOTE && buildId.empty()) {
      buildId = buildIdOf(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr),
                          ph.p_memsz);
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) {
      continue;
    }
    MappedObject seg;
    seg.start = info->dlpi_addr + ph.p_vaddr;
    seg.limit = seg.start + ph.p_memsz;
    seg.offset = ph.p_offset;
    seg.bias = info->dlpi_addr;
    seg.path = obj.path;
    seg.buildId = buildId;
    obj.segments.push_back(seg);
  }
  out->push_back(std::move(obj));
  return 0;
}

}  // namespace

std::vector<FunctionSymbol> ReadFunctionSymbols(std::span<const unsigned char> image) {
  std::vector<FunctionSymbol> entries;
  const unsigned char* file = image.data();
  const std::size_t fileSize = image.size();
  Elf64_Ehdr eh;
  if (fileSize < sizeof eh) {
    return entries;
  }
  std::memcpy(&eh, file, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shoff > fileSize ||
      eh.e_shnum > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr)) {
    return entries;
  }
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  auto inFile = [&](const Elf64_Shdr& sh) {
    return sh.sh_offset <= fileSize && sh.sh_size <= fileSize - sh.sh_offset;
  };
  for (std::uint32_t want :
       {static_cast<std::uint32_t>(SHT_SYMTAB), static_cast<std::uint32_t>(SHT_DYNSYM)}) {
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh = section(i);
      if (sh.sh_type != want || !inFile(sh) || sh.sh_link >= eh.e_shnum) {
        continue;
      }
      Elf64_Shdr strs = section(sh.sh_link);
      if (!inFile(strs) || strs.sh_size == 0 || file[strs.sh_offset + strs.sh_size - 1] != 0) {
        continue;  // names must end inside their table
      }
      const char* names = reinterpret_cast<const char*>(file + strs.sh_offset);
      for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, file + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
        int type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
            sym.st_value == 0 || sym.st_name >= strs.sh_size) {
          continue;
        }
        entries.push_back({sym.st_value, sym.st_size, names + sym.st_name});
      }
    }
    if (!entries.empty()) {
      break;  // the full table holds the dynamic symbols too
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const FunctionSymbol& x, const FunctionSymbol& y) { return x.value < y.value; });
  return entries;
}

// The function symbols of one mapped ELF file; the file stays mapped so the names are read
// in place.
// One object's function symbols, read from its file once for the life of the process: the
// addresses and sizes, and where each name lies in the file. The file stays open and the
// names are read from it when asked for, so what stays in memory is 24 bytes a function,
// not the symbol and string tables.
struct Symbolizer::SymbolTable {
  struct Entry {
    std::uintptr_t value = 0;
    std::uintptr_t size = 0;
    std::uint64_t nameAt = 0;  // file offset of the name
  };
  int fd = -1;
  std::vector<Entry> entries;

  explicit SymbolTable(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    struct stat st{};
    void* map = MAP_FAILED;
    std::size_t mapSize = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      mapSize = static_cast<std::size_t>(st.st_size);
      map = ::mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (map == MAP_FAILED) {
      return;
    }
    const auto* image = static_cast<const unsigned char*>(map);
    const std::vector<FunctionSymbol> read = ReadFunctionSymbols({image, mapSize});
    entries.reserve(read.size());
    for (const FunctionSymbol& f : read) {
      entries.push_back(Entry{f.value, f.size,
                              static_cast<std::uint64_t>(
                                  reinterpret_cast<const unsigned char*>(f.name) - image)});
    }
    ::munmap(map, mapSize);
  }
  ~SymbolTable() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // The name of the function holding `addr`, "" when none does.
  std::string lookup(std::uintptr_t addr) const {
    auto it = std::upper_bound(entries.begin(), entries.end(), addr,
                               [](std::uintptr_t x, const Entry& e) { return x < e.value; });
    // Several symbols may share an address (aliases); any of them names the function.
    while (it != entries.begin()) {
      --it;
      if (addr < it->value + std::max<std::uintptr_t>(it->size, 1)) {
        return nameAt(it->nameAt);
      }
      if (it->size != 0) {
        break;
      }
    }
    return {};
  }

 private:
  // The zero-terminated name at `at` (ReadFunctionSymbols checked that it ends in the file).
  std::string nameAt(std::uint64_t at) const {
    std::string name;
    char buf[256];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at + name.size()));
      if (n <= 0) {
        return name;
      }
      const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
      if (end != nullptr) {
        name.append(buf, static_cast<std::size_t>(end - buf));
        return name;
      }
      name.append(buf, static_cast<std::size_t>(n));
      if (name.size() > (1u << 16)) {
        return name;  // no name is that long: a damaged file
      }
    }
  }
};

// The tables of every object a profile has looked into, kept for the life of the process:
// loaded objects stay what they were, so one reading serves every later profile.
std::shared_ptr<Symbolizer::SymbolTable> Symbolizer::tableOf(const MappedObject& object) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<SymbolTable>> tables;
  const std::string key = object.path + '\0' + object.buildId;
  std::lock_guard<std::mutex> lock(mu);
  auto& table = tables[key];
  if (!table) {
    table = std::make_shared<SymbolTable>(object.path);
  }
  return table;
}

Symbolizer::Symbolizer() {
  std::vector<Loaded> loaded;
  dl_iterate_phdr(collect, &loaded);
  for (auto& obj : loaded) {
    for (auto& seg : obj.segments) {
      objects_.push_back(std::move(seg));
    }
  }
  tables_.resize(objects_.size());
}

Symbolizer::~Symbolizer() = default;

int Symbolizer::ObjectOf(std::uintptr_t pc) const {
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (pc >= objects_[i].start && pc < objects_[i].limit) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

Symbolizer::Symbol Symbolizer::FunctionAt(std::uintptr_t pc) {
  int i = ObjectOf(pc);
  if (i < 0) {
    return {};
  }
  auto& table = tables_[static_cast<std::size_t>(i)];
  if (!table) {
    table = tableOf(objects_[static_cast<std::size_t>(i)]);
  }
  std::string name = table->lookup(pc - objects_[static_cast<std::size_t>(i)].bias);
  if (name.empty()) {
    return {};
  }
  return Symbol{Demangle(name), name};
}

runtime::CodeRange ProgramCode() {
  runtime::CodeRange code;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* c = static_cast<runtime::CodeRange*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
            std::uintptr_t hi = lo + ph.p_memsz;
            c->lo = c->lo == 0 ? lo : std::min(c->lo, lo);
            c->hi = std::max(c->hi, hi);
          }
        }
        return 1;  // the program is listed first
      },
      &code);
  return code;
}

std::string Demangle(const std::string& name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    return name;
  }
  std::string out(readable);
  std::free(readable);
  return out;
}

}  // namespace hux::prof
