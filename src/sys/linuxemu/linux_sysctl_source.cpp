#include "sys/linuxemu/linux_sysctl_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "files/read_file.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/linuxemu/mapping.h"

namespace hux::sys::linuxemu {

bool ReadSmallFile(const std::string& path, std::string& out, std::size_t cap) {
  const files::FileStatus st = files::ReadFileCapped(path, cap, out);
  return st.Ok() || st.failure == files::ReadFailure::kTooLarge;  // a prefix will do
}

FileCache::~FileCache() { closeAll(); }

void FileCache::closeAll() {
  for (auto& [path, fd] : fds_) {
    ::close(fd);
  }
  fds_.clear();
}

bool FileCache::Read(const std::string& path, std::string& out, std::size_t cap) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = fds_.find(path);
    if (it == fds_.end()) {
      if (fds_.size() >= kMaxOpen) {
        closeAll();
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      it = fds_.emplace(path, fd).first;
    }
    out.clear();
    char buf[4096];
    bool ok = true;
    off_t at = 0;
    while (out.size() < cap) {
      const ssize_t n = ::pread(it->second, buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        ok = false;
        break;
      }
      if (n == 0) {
        break;
      }
      at += n;
      out.append(buf, std::min(static_cast<std::size_t>(n), cap - out.size()));
    }
    if (ok) {
      return true;
    }
    ::close(it->second);  // stale: the file went away; try a fresh open
    fds_.erase(it);
  }
  return false;
}

long PageSizeOf(const Roots& r) {
  if (r.PageSize > 0) {
    return r.PageSize;
  }
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? p : 4096;
}

void PutString(Value& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
  out.push_back(std::byte{0});
}

namespace {

// /proc/sys contributes at most this many variables to the tree, so a host with many
// interfaces (net.ipv4.conf.<if>.*, net.ipv6.conf.<if>.*) keeps a bounded tree.
constexpr std::size_t kProcSysCap = 4000;

class LinuxSysctl final : public SysctlSource {
 public:
  explicit LinuxSysctl(Roots roots) : roots_(std::move(roots)) {
    AddProcStatMappings(mappings_);
    AddLoadavgMappings(mappings_);
    AddMeminfoMappings(mappings_);
    AddDiskstatsMappings(mappings_);
    AddKernelNameMappings(mappings_);
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
      byName_.emplace(mappings_[i].Name, i);
    }
  }

  // sys::SysctlSource
  int Sysctl(std::span<const int> mib, void* out, std::size_t* outLen, int* err) override {
    std::lock_guard<std::mutex> lock(mu_);
    buildTreeLocked();
    if (!mib.empty() && mib[0] == 0) {
      const int e = tree_.Meta(mib, value_);
      return finish(e, out, outLen, err);
    }
    const layouts::SysctlTree::Leaf* l = tree_.FindByOid(mib);
    if (l == nullptr) {
      *err = ENOENT;
      return -1;
    }
    return finish(produceTagLocked(l->Tag), out, outLen, err);
  }

  int SysctlByName(const std::string& name, void* out, std::size_t* outLen, int* err) override {
    std::lock_guard<std::mutex> lock(mu_);
    value_.clear();
    if (auto it = byName_.find(name); it != byName_.end()) {
      return finish(mappings_[it->second].Produce(roots_, st_, value_), out, outLen, err);
    }
    if (name.rfind("dev.", 0) == 0 && name.find(".mac_stats.") != std::string::npos) {
      return finish(ProduceMacStat(roots_, name, st_, value_), out, outLen, err);
    }
    buildTreeLocked();
    const layouts::SysctlTree::Leaf* l = tree_.FindByName(name);
    if (l == nullptr) {
      *err = ENOENT;
      return -1;
    }
    return finish(produceTagLocked(l->Tag), out, outLen, err);
  }

 private:
  int finish(int e, void* out, std::size_t* outLen, int* err) {
    if (e != 0) {
      *err = e;
      return -1;
    }
    return layouts::SysctlCopyOut(layouts::Bytes(value_.data(), value_.size()), out, outLen, err);
  }

  int produceTagLocked(std::uint32_t tag) {
    value_.clear();
    if (tag < macBase_) {
      return mappings_[tag].Produce(roots_, st_, value_);
    }
    if (tag < procBase_) {
      return ProduceMacStat(roots_, macNames_[tag - macBase_], st_, value_);
    }
    const auto& [path, kind] = procSys_[tag - procBase_];
    return ProduceProcSys(path, kind, st_, value_);
  }

  // The tree is built on the first query by number (the variables walk, once per run):
  // FreeBSD's own variables first, so they get the well-known numbers, then the
  // interfaces' mac_stats, then /proc/sys.
  void buildTreeLocked() {
    if (treeBuilt_) {
      return;
    }
    treeBuilt_ = true;
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
      tree_.Add(mappings_[i].Name, mappings_[i].Kind, mappings_[i].Format,
                static_cast<std::uint32_t>(i));
    }
    macBase_ = static_cast<std::uint32_t>(mappings_.size());
    for (std::string& n : MacStatNames(roots_)) {
      if (tree_.Add(n, layouts::kCtlTypeU64 | layouts::kCtlFlagRd, "QU",
                    macBase_ + static_cast<std::uint32_t>(macNames_.size()))) {
        macNames_.push_back(std::move(n));
      }
    }
    procBase_ = macBase_ + static_cast<std::uint32_t>(macNames_.size());
    AddProcSysTree(roots_, tree_, procBase_, procSys_, kProcSysCap);
  }

  const Roots roots_;
  std::mutex mu_;
  MappingState st_;
  std::vector<Mapping> mappings_;
  std::unordered_map<std::string, std::size_t> byName_;
  bool treeBuilt_ = false;
  layouts::SysctlTree tree_;
  std::vector<std::string> macNames_;
  std::vector<std::pair<std::string, std::uint32_t>> procSys_;
  std::uint32_t macBase_ = 0;
  std::uint32_t procBase_ = 0;
  Value value_;
};

}  // namespace

std::unique_ptr<SysctlSource> NewSysctlSource(Roots roots) {
  return std::make_unique<LinuxSysctl>(std::move(roots));
}

}  // namespace hux::sys::linuxemu
