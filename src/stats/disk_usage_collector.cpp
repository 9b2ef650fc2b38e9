#include "stats/disk_usage_collector.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "log/log.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "telemetry/scrub.h"
#include "text/format.h"

namespace hux::stats {

namespace {

struct TypeClass {
  std::string_view Type;
  FileSystemClass Class;
};

// Types by name, FreeBSD's (mount(8), the vfs list of lsvfs(1)) and Linux's
// (/proc/filesystems) side by side; any other type is taken for a disk file system.
constexpr std::array<TypeClass, 47> kTypes = {{
    // No space of their own: kernel interfaces, triggers, and views of other file
    // systems (nullfs, bind-style unionfs and overlay show space counted where it lives).
    {"autofs", FileSystemClass::kPseudo},  // asking one mounts it
    {"binfmt_misc", FileSystemClass::kPseudo},
    {"bpf", FileSystemClass::kPseudo},
    {"cgroup", FileSystemClass::kPseudo},
    {"cgroup2", FileSystemClass::kPseudo},
    {"configfs", FileSystemClass::kPseudo},
    {"debugfs", FileSystemClass::kPseudo},
    {"devfs", FileSystemClass::kPseudo},
    {"devpts", FileSystemClass::kPseudo},
    {"devtmpfs", FileSystemClass::kPseudo},
    {"efivarfs", FileSystemClass::kPseudo},
    {"fdescfs", FileSystemClass::kPseudo},
    {"fusectl", FileSystemClass::kPseudo},
    {"hugetlbfs", FileSystemClass::kPseudo},
    {"linprocfs", FileSystemClass::kPseudo},
    {"linsysfs", FileSystemClass::kPseudo},
    {"mqueue", FileSystemClass::kPseudo},
    {"mqueuefs", FileSystemClass::kPseudo},
    {"nsfs", FileSystemClass::kPseudo},
    {"nullfs", FileSystemClass::kPseudo},
    {"overlay", FileSystemClass::kPseudo},
    {"proc", FileSystemClass::kPseudo},
    {"procfs", FileSystemClass::kPseudo},
    {"pstore", FileSystemClass::kPseudo},
    {"rpc_pipefs", FileSystemClass::kPseudo},
    {"securityfs", FileSystemClass::kPseudo},
    {"selinuxfs", FileSystemClass::kPseudo},
    {"sysfs", FileSystemClass::kPseudo},
    {"tracefs", FileSystemClass::kPseudo},
    {"unionfs", FileSystemClass::kPseudo},
    // Memory: its use is the memory collector's.
    {"ramfs", FileSystemClass::kMemory},
    {"tmpfs", FileSystemClass::kMemory},
    // Read-only images: 0 bytes available by nature, so they would read as full.
    {"cd9660", FileSystemClass::kMedia},
    {"erofs", FileSystemClass::kMedia},
    {"iso9660", FileSystemClass::kMedia},
    {"squashfs", FileSystemClass::kMedia},
    {"udf", FileSystemClass::kMedia},
    // Served from elsewhere: a server that is gone makes every call on them hang.
    {"9p", FileSystemClass::kNetwork},
    {"ceph", FileSystemClass::kNetwork},
    {"cifs", FileSystemClass::kNetwork},
    {"fuse", FileSystemClass::kNetwork},  // also fuse.<subtype>, see fileSystemClass
    {"fuseblk", FileSystemClass::kNetwork},
    {"fusefs", FileSystemClass::kNetwork},
    {"nfs", FileSystemClass::kNetwork},
    {"nfs4", FileSystemClass::kNetwork},
    {"smb3", FileSystemClass::kNetwork},
    {"smbfs", FileSystemClass::kNetwork},
}};

// "fuse.sshfs" is a "fuse" file system: the part before the first dot.
std::string_view baseType(std::string_view type) { return type.substr(0, type.find('.')); }

bool isGone(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::vector<std::string> SplitDiskUsageList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (!item.empty()) {
      out.emplace_back(item);
    }
  }
  return out;
}

FileSystemClass fileSystemClass(std::string_view type) {
  for (std::string_view t : {type, baseType(type)}) {
    for (const TypeClass& c : kTypes) {
      if (c.Type == t) {
        return c.Class;
      }
    }
  }
  return FileSystemClass::kDisk;
}

namespace {

// diskUsageName(m) into `out` (replaced, its buffer reused).
void assignDiskUsageName(std::string& out, const sys::Mount& m) {
  std::string_view source = m.Device;
  if (source.empty() || source == m.Type || source == "none") {
    source = m.MountPoint;  // tmpfs and the like name no device: the place tells them apart
  } else if (source.rfind("/dev/", 0) == 0) {
    source.remove_prefix(5);
  }
  out.clear();
  telemetry::AppendScrubbedComponent(out, source);
  if (out.empty()) {
    out.push_back('_');
  }
}

}  // namespace

std::string diskUsageName(const sys::Mount& m) {
  std::string c;
  assignDiskUsageName(c, m);
  return c;
}

bool diskUsageWanted(const sys::Mount& m, const DiskUsageOptions& o) {
  std::string_view bare = m.Device;
  if (bare.rfind("/dev/", 0) == 0) {
    bare.remove_prefix(5);
  }
  for (const std::string& e : o.exclude) {
    if (!e.empty() && (e == m.MountPoint || e == m.Device || e == bare)) {
      return false;
    }
  }
  for (const std::string& t : o.includeTypes) {
    if (!t.empty() && (t == m.Type || t == baseType(m.Type))) {
      return true;
    }
  }
  return m.Local && fileSystemClass(m.Type) == FileSystemClass::kDisk;
}

bool addDiskUsagePoints(telemetry::Sample& s, const std::string& name,
                        const sys::FileSystemUsage& u) {
  if (u.Blocks == 0) {
    return false;
  }
  const double block = static_cast<double>(u.BlockSize);
  const double used = u.BlocksFree < u.Blocks ? static_cast<double>(u.Blocks - u.BlocksFree) : 0;
  const double avail = static_cast<double>(u.BlocksAvailable);
  // df(1)'s capacity is used / (used + available): the share an unprivileged user has
  // left is its complement. The superuser's reserve counts as neither; once root eats
  // into it (UFS), available goes negative and so does the share.
  const double percentFree = used + avail > 0 ? 100 * avail / (used + avail) : 0;
  // One name buffer per task, kept across ticks: the names cost no allocation.
  thread_local std::string metric;
  metric.assign("os.disk.").append(name).push_back('.');
  const std::size_t prefix = metric.size();
  auto add = [&](std::string_view suffix, double v) {
    metric.resize(prefix);
    metric.append(suffix);
    s.Add(metric, v, 'g');
  };
  add("percent_free", percentFree);
  add("fs_bytes_total", static_cast<double>(u.Blocks) * block);
  add("fs_bytes_free", static_cast<double>(u.BlocksFree) * block);
  add("fs_bytes_available", avail * block);
  add("fs_inodes_total", static_cast<double>(u.Files));
  add("fs_inodes_free", static_cast<double>(u.FilesFree));
  return true;
}

// --- BoundedUsage ---

struct BoundedUsage::Shared {
  std::mutex mu;
  std::set<std::string> hung;  // mount points whose call was given up on and still runs
  int helpers = 0;             // helper tasks alive
};

struct Reply {
  int err = 0;
  sys::FileSystemUsage usage;
};

// One helper task and what it shares with the caller. The caller writes `mount` only
// while the helper is idle (before the request, after the reply), and a helper that was
// given up on keeps its own, so requests and replies need no storage of their own.
struct BoundedUsage::Helper {
  runtime::Channel<int> requests{1};
  runtime::Channel<Reply> replies{1};
  sys::Mount mount;
};

BoundedUsage::BoundedUsage(sys::FileSystemLister& lister, runtime::Clock& clock,
                           runtime::Duration limit, int maxHung)
    : lister_(lister),
      clock_(clock),
      limit_(limit),
      maxHung_(maxHung),
      shared_(std::make_shared<Shared>()) {}

BoundedUsage::~BoundedUsage() {
  if (helper_) {
    helper_->requests.Close();
  }
}

int BoundedUsage::HelpersForTest() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->helpers;
}

BoundedUsage::Outcome BoundedUsage::Call(const sys::Mount& m, sys::FileSystemUsage& out, int& err) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->hung.count(m.MountPoint) != 0) {
      return Outcome::kHung;
    }
    if (!helper_) {
      if (static_cast<int>(shared_->hung.size()) >= maxHung_) {
        return Outcome::kNoRoom;
      }
      ++shared_->helpers;
    }
  }
  if (!helper_) {
    helper_ = std::make_shared<Helper>();
    // The task holds the lister (which outlives it: the platform's, or the test's) and its
    // own references to everything else, so a hung call can outlive this object.
    runtime::Go("GetDisksUsage.statfs", [&lister = lister_, helper = helper_, shared = shared_] {
      while (helper->requests.Recv()) {
        Reply r;
        r.err = lister.Usage(helper->mount, r.usage);
        std::lock_guard<std::mutex> lock(shared->mu);
        // Answered under the lock: the waiting side decides under it too
        // whether the answer came in time or the call is hung. The mount is read before
        // the reply goes out: once it has, the caller may set it for the next call.
        const bool givenUp = shared->hung.erase(helper->mount.MountPoint) != 0;
        (void)helper->replies.TrySend(std::move(r));
        if (givenUp) {
          break;  // given up on: a new helper has taken this one's place
        }
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      --shared->helpers;
    });
  }
  sys::Mount& asked = helper_->mount;  // the helper is idle: its mount is ours to set
  asked.Id = m.Id;
  asked.Device.assign(m.Device);
  asked.MountPoint.assign(m.MountPoint);
  asked.Type.assign(m.Type);
  asked.Local = m.Local;
  (void)helper_->requests.Send(1);  // room for one
  std::optional<Reply> got;
  runtime::Channel<Reply>& reply = helper_->replies;
  runtime::Select()
      .Recv(reply, [&](std::optional<Reply> r) { got = std::move(r); })
      .Deadline(clock_, clock_.Monotonic() + limit_, [] {})
      .Wait();
  if (!got) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    Reply late;
    if (reply.TryRecv(late) == runtime::RecvStatus::kReceived) {
      got = std::move(late);  // answered right at the deadline
    } else {
      shared_->hung.insert(m.MountPoint);
      helper_->requests.Close();
      helper_.reset();
      return Outcome::kTimedOut;
    }
  }
  err = got->err;
  if (err == 0) {
    out = got->usage;
  }
  return Outcome::kAnswered;
}

// --- DiskUsageCollector ---

DiskUsageCollector::DiskUsageCollector(sys::FileSystemLister& lister, runtime::Clock& clock,
                                       std::uint64_t hostId, DiskUsageOptions options,
                                       sys::ExpLoggerState::LogFn log, runtime::Duration limit)
    : lister_(lister),
      hostId_(hostId),
      options_(std::move(options)),
      limit_(limit),
      usage_(lister, clock, limit),
      listLog_(sys::NewExpLogger("getmntinfo:", log)),
      statLog_(sys::NewExpLogger("statfs:", log)),
      hangLog_(sys::NewExpLogger("statfs/hung:", log)) {}

void DiskUsageCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  // The list, the names and the set of names seen live in buffers kept across ticks, so
  // an unchanged mount table costs no allocation.
  if (!listLog_.VerifyNoError(t, lister_.MountsInto(mounts_))) {
    state.Error("");
    return;
  }
  telemetry::Sample s = recycler_.NewSample(hostId_, ts::FromTime(t));
  // One reading per name: the first mount of a device. Last tick's nodes are kept for this
  // tick's names.
  while (!seen_.empty()) {
    spareNames_.push_back(seen_.extract(seen_.begin()));
  }
  std::string hung;
  bool statFailed = false;
  std::string& name = name_;
  for (const sys::Mount& m : mounts_) {
    if (!diskUsageWanted(m, options_)) {
      continue;
    }
    assignDiskUsageName(name, m);
    if (seen_.count(name) != 0) {
      continue;
    }
    sys::FileSystemUsage u;
    int err = 0;
    switch (usage_.Call(m, u, err)) {
      case BoundedUsage::Outcome::kAnswered:
        break;
      case BoundedUsage::Outcome::kTimedOut:
        hangLog_.Error(t, runtime::Error(text::Sprintf(
                              "%s (%s): no answer within %v; not asked again until it answers",
                              m.MountPoint, m.Type, limit_)));
        [[fallthrough]];
      case BoundedUsage::Outcome::kHung:
      case BoundedUsage::Outcome::kNoRoom:
        hung = hung.empty() ? m.MountPoint : hung;
        continue;
    }
    if (err != 0 || u.Id != m.Id) {
      // Unmounted since the listing (its mount point gone, or now showing the file system
      // below it): nothing to say about it. Any other failure is worth a line.
      if (err != 0 && !isGone(err)) {
        statFailed = true;
        statLog_.Error(t,
                       runtime::Error(text::Sprintf("%s: %s", m.MountPoint, std::strerror(err))));
      }
      continue;
    }
    if (addDiskUsagePoints(s, name, u)) {
      if (spareNames_.empty()) {
        seen_.insert(name);
      } else {
        auto node = std::move(spareNames_.back());
        spareNames_.pop_back();
        node.value().assign(name);
        seen_.insert(std::move(node));
      }
    }
  }
  if (!statFailed) {
    statLog_.Reset();
  }
  if (hung.empty()) {
    hangLog_.Reset();
  }
  if (s.GetNumMetrics() != 0) {
    out.Send(std::move(s));
  }
  if (!hung.empty()) {
    state.Warn(hung + " does not answer");
  } else {
    state.Ok();
  }
}

void GetDisksUsage(sys::FileSystemLister& lister, runtime::Clock& clock, SampleChannel& out,
                   std::uint64_t hostId, const DiskUsageOptions& options,
                   polytick::TickChannel& ticks, checkin::State& state) {
  DiskUsageCollector c(lister, clock, hostId, options);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
