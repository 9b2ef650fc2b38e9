// /proc/sys (proc(5), sysctl(8) on Linux) in FreeBSD's terms.
//
// kern.ostype, kern.osrelease, kern.version, kern.hostname (strings, "A", with their zero
//   byte): /proc/sys/kernel/{ostype,osrelease,version,hostname}. They tell the truth
//   about this host ("Linux", its release), not FreeBSD's values.
// The rest of /proc/sys joins the tree for the variables walk under Linux's own sysctl
//   names ("kernel.pid_max" for kernel/pid_max): readable files only, depth-first in
//   name order, at most `cap` of them. A file that holds one decimal integer is an int
//   ("I", 4 bytes) or, when it does not fit, an int64 ("Q", 8 bytes); any other content
//   is a string ("A") without its final newline. Values are read when asked for, so
//   they are current; the list of names is fixed when the tree is built.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "sys/linuxemu/mapping.h"
#include "sys/linuxemu/scan.h"

namespace hux::sys::linuxemu {

namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxValue = 4096;

Producer kernelString(std::string file) {
  return [file](const Roots& r, MappingState& st, Value& out) {
    if (!ReadSmallFile(r.Proc + "/sys/kernel/" + file, st.Scratch, kMaxValue)) {
      return ENOENT;
    }
    PutString(out, TrimRight(st.Scratch));
    return 0;
  };
}

std::uint32_t kindOf(std::string_view text, std::string& format) {
  std::int64_t v = 0;
  if (ParseI64(TrimRight(text), v)) {
    if (v >= INT_MIN && v <= INT_MAX) {
      format = "I";
      return layouts::kCtlTypeInt | layouts::kCtlFlagRd;
    }
    format = "Q";
    return layouts::kCtlTypeS64 | layouts::kCtlFlagRd;
  }
  format = "A";
  return layouts::kCtlTypeString | layouts::kCtlFlagRd;
}

void walk(const std::string& dir, const std::string& prefix, std::size_t depth,
          layouts::SysctlTree& tree, std::uint32_t firstTag,
          std::vector<std::pair<std::string, std::uint32_t>>& paths, std::size_t cap,
          std::string& scratch) {
  if (depth > kMaxDepth || paths.size() >= cap) {
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // Names with a dot cannot be told apart from the path in a dotted name.
    if (n != "." && n != ".." && n.find('.') == std::string::npos) {
      names.push_back(n);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (paths.size() >= cap) {
      return;
    }
    const std::string path = dir + "/" + n;
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) {
      continue;
    }
    const std::string name = prefix.empty() ? n : prefix + "." + n;
    if (S_ISDIR(sb.st_mode)) {
      walk(path, name, depth + 1, tree, firstTag, paths, cap, scratch);
      continue;
    }
    if (!S_ISREG(sb.st_mode) || (sb.st_mode & S_IRUSR) == 0 ||
        !ReadSmallFile(path, scratch, kMaxValue)) {
      continue;  // write-only controls (vm.drop_caches) and unreadable ones
    }
    std::string format;
    const std::uint32_t kind = kindOf(scratch, format);
    if (tree.Add(name, kind, format, firstTag + static_cast<std::uint32_t>(paths.size()))) {
      paths.emplace_back(path, kind);
    }
  }
}

}  // namespace

void AddKernelNameMappings(std::vector<Mapping>& out) {
  using namespace layouts;
  constexpr std::uint32_t kString = kCtlTypeString | kCtlFlagRd;
  out.push_back({"kern.ostype", kString, "A", kernelString("ostype")});
  out.push_back({"kern.osrelease", kString, "A", kernelString("osrelease")});
  out.push_back({"kern.version", kString, "A", kernelString("version")});
  out.push_back({"kern.hostname", kString, "A", kernelString("hostname")});
}

void AddProcSysTree(const Roots& r, layouts::SysctlTree& tree, std::uint32_t firstTag,
                    std::vector<std::pair<std::string, std::uint32_t>>& paths, std::size_t cap) {
  std::string scratch;
  walk(r.Proc + "/sys", "", 0, tree, firstTag, paths, cap, scratch);
}

int ProduceProcSys(const std::string& path, std::uint32_t kind, MappingState& st, Value& out) {
  if (!ReadSmallFile(path, st.Scratch, kMaxValue)) {
    return errno == EACCES || errno == EPERM ? EPERM : ENOENT;
  }
  const std::string_view text = TrimRight(st.Scratch);
  switch (kind & layouts::kCtlTypeMask) {
    case layouts::kCtlTypeInt:
    case layouts::kCtlTypeS64: {
      std::int64_t v = 0;
      if (!ParseI64(text, v)) {
        return EIO;  // changed its shape since the tree was built
      }
      if ((kind & layouts::kCtlTypeMask) == layouts::kCtlTypeInt) {
        if (v < INT_MIN || v > INT_MAX) {
          return EIO;
        }
        PutHost(out, static_cast<std::int32_t>(v));
      } else {
        PutHost(out, v);
      }
      return 0;
    }
    default:
      PutString(out, text);
      return 0;
  }
}

}  // namespace hux::sys::linuxemu
