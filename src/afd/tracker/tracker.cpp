#include "afd/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "afd/tracker/fault_file.h"
#include "files/read_file.h"
#include "log/log.h"
#include "robustly/robustly.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::afd::tracker {
namespace {

constexpr std::string_view kFaultSuffix = ".fault";

runtime::Error pathError(const char* op, const std::string& path, int err) {
  return files::PathError(op, path, err);
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  return text::JoinPath({dir, name});
}

runtime::WallTime mtimeOf(const struct stat& st) {
  // The clock's own resolution: nanoseconds with libstdc++, microseconds with libc++.
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Writes all of `data`, retrying short writes.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Go's %#v-like dump of a record for the debug lines.
std::string dumpEvent(const api::Event& e) {
  return text::Sprintf(
      "api.Event{Start:0x%x, UUID:%q, Host:0x%x, Type:%q, Category:%q, Group:%q, Metric:%q, "
      "Duration:%v, Level:%q, Score:%v, Digest:0x%x, Message:%q, Meta:%q, Action:%q, Alert:0x%x, "
      "Internal:%t, Resolved:%t}",
      e.Start, e.UUID, e.Host, e.Type, e.Category, e.Group, e.Metric, e.Duration, e.Level, e.Score,
      e.Digest, e.Message, e.Meta, e.Action, e.Alert, e.Internal, e.Resolved);
}


}  // namespace

runtime::Status ListFaultFiles(int dirFd, const std::string& dir, std::string_view skip,
                               std::size_t limit, std::vector<std::string>& names,
                               bool& complete) {
  const int dupFd = ::dup(dirFd);
  if (dupFd < 0) {
    return pathError("open", dir, errno);
  }
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dupFd);
    return pathError("open", dir, err);
  }
  complete = true;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name.size() < kFaultSuffix.size() || !name.ends_with(kFaultSuffix) ||
        (!skip.empty() && name.find(skip) != std::string_view::npos)) {
      continue;
    }
    if (names.size() >= limit) {
      complete = false;
      break;
    }
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0 && complete) {
    return pathError("readdirent", dir, err);
  }
  std::sort(names.begin(), names.end());
  return {};
}

runtime::Result<std::string> ReadFaultFile(int dirFd, const std::string& path,
                                           const std::string& name) {
  // Not through a link, never blocking on a FIFO: the directory is shared with other agents.
  files::FileRead file = files::ReadFileCappedAt(dirFd, name, kMaxFaultFileSize);
  if (file.failure == files::ReadFailure::kTooLarge) {
    return runtime::Error("read " + path + ": file too large for a fault file");
  }
  if (!file) {
    return file.Err(path);
  }
  return std::move(file.data);
}

Tracker::Tracker(runtime::Clock& clock, StartState startState, RobustRunner runRobustly)
    : clock_(clock),
      startState_(std::move(startState)),
      runRobustly_(std::move(runRobustly)),
      listingLog_("", [](const std::string&, const runtime::Error& e) {
        log::Warnln(e.Message());
      }),
      dirRemovalLog_("", [](const std::string&, const runtime::Error& e) {
        log::Warnln(e.Message());
      }) {}

void Tracker::recordFault(const api::Event& r, runtime::WallTime latest) {
  const runtime::WallTime start = runtime::WallTime(std::chrono::seconds(r.Start));
  if (start + Interlude < latest) {
    log::Debugf("fault is too old, ignoring: %s", dumpEvent(r));
    return;
  }
  log::Debugf("fault is recent (%v now:%v): %s", start, latest, dumpEvent(r));

  if (!SafeFileNameComponent(r.UUID)) {
    log::Warnf("fault %q has an identifier unfit for a file name; not written", r.UUID);
    return;
  }
  const std::string name = text::Sprintf(FaultFileName, r.UUID);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    log::Warnf("fault file name %q is not a plain name; not written", name);
    return;
  }
  const std::string tmpName = name + ".tmp";
  const std::string path = joinPath(NotifyDir, name);
  const std::string tmpPath = path + ".tmp";

  Fd dir(::open(NotifyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    log::Warnln(pathError("open", NotifyDir, errno).Message());
    return;
  }
  // Whatever sits under the temporary name (a leftover, or a link someone planted) is removed,
  // never written through: the file is always created fresh.
  if (::unlinkat(dir.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT) {
    log::Warnln(pathError("remove", tmpPath, errno).Message());
    return;
  }
  Fd fd(::openat(dir.get(), tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0640));
  if (fd.get() < 0) {
    log::Warnln(pathError("open", tmpPath, errno).Message());
    return;
  }
  ::fchmod(fd.get(), 0640);  // whatever the process's umask: the sibling agents read it
  auto text = EncodeFaultFile(r);
  if (!text.Ok()) {
    log::Warnln(text.Err().Message());
    return;
  }
  if (!writeAll(fd.get(), *text)) {
    log::Warnln(pathError("write", tmpPath, errno).Message());
    return;
  }
  if (::close(fd.release()) != 0) {
    log::Warnln(pathError("close", tmpPath, errno).Message());
    return;
  }
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
    log::Warnln(runtime::Error("rename " + tmpPath + " " + path + ": " + files::ErrnoText(errno)).Message());
  }
}

void Tracker::recordFaults(polytick::TickChannel& ticks, runtime::Channel<api::Event>& faults,
                           checkin::State& state) {
  runtime::WallTime last{};
  while (true) {
    bool closed = false;
    std::optional<runtime::WallTime> tick;
    std::optional<api::Event> record;
    runtime::Select()
        .Recv(ticks,
              [&](std::optional<runtime::WallTime> t) {
                closed = !t;
                tick = t;
              })
        .Recv(faults,
              [&](std::optional<api::Event> r) {
                closed = !r;
                record = std::move(r);
              })
        .Wait();
    if (closed) {
      return;
    }
    if (tick) {
      last = *tick;
      state.Ok();
    }
    if (record) {
      recordFault(*record, last);
    }
  }
}

void Tracker::scanOnce(runtime::WallTime now, runtime::Channel<api::Event>& acks,
                       checkin::State& state) {
  Fd dir(::open(NotifyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  bool complete = true;
  runtime::Status listed = dir.get() < 0 ? runtime::Status(pathError("open", NotifyDir, errno))
                                         : ListFaultFiles(dir.get(), NotifyDir, AgentName,
                                                          kMaxFaultFilesPerTick, names, complete);
  // A missing or unreadable directory stays so for a while (until someone creates it):
  // logged with back-off like every repeated failure, while the check-in state shows it
  // at every tick.
  if (!listingLog_.VerifyNoError(now, listed)) {
    state.Error("");
    return;
  }
  state.Ok();

  // Files that went away (another agent deleted them) are forgotten, so the memory of seen
  // names is bounded by what the directory holds now.
  if (complete) {
    const std::set<std::string> present(names.begin(), names.end());
    for (auto it = FaultsSeen.begin(); it != FaultsSeen.end();) {
      it = present.count(it->first) ? std::next(it) : FaultsSeen.erase(it);
    }
  }

  for (const std::string& name : names) {
    // The names are chosen by whoever may write the directory: every line shows them quoted,
    // so that a line end or a terminal escape in one cannot forge or garble log lines.
    const std::string path = text::Quote(joinPath(NotifyDir, name));
    auto seen = FaultsSeen.find(name);
    if (seen != FaultsSeen.end()) {
      if (now - seen->second > kDeleteAfter) {
        if (removeEntry(dir.get(), name, path, now)) {
          FaultsSeen.erase(seen);
        }
      }
      continue;
    }
    if (FaultsSeen.size() >= kMaxFaultsSeen) {
      continue;
    }
    FaultsSeen[name] = now;

    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log::Warnln(pathError("stat", path, errno).Message());
      continue;
    }
    if (S_ISDIR(st.st_mode) || mtimeOf(st) < now - Interlude) {
      continue;  // a directory is no fault, a stale file is old news: both only cleaned up
    }
    auto data = ReadFaultFile(dir.get(), path, name);
    if (!data.Ok()) {
      log::Warnln(data.Err().Message());
      continue;
    }
    auto record = DecodeFaultFile(*data);
    if (!record.Ok()) {
      log::Warnf("Couldn't unmarshall JSON for fault file %q: %v", name, record.Err().Message());
      continue;
    }
    if (acks.TrySend(std::move(record).Value()) == runtime::SendStatus::kSent) {
      log::Printf("acknowledged fault %q", name);
    } else {
      log::Debugln("couldn't send fault notification to channel");
      FaultsSeen.erase(name);
    }
  }
}

bool Tracker::removeEntry(int dirFd, const std::string& name, const std::string& shownPath,
                          runtime::WallTime now) {
  // unlinkat removes a link itself, never its target.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
    return true;
  }
  const int err = errno;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    log::Debugln(pathError("remove", shownPath, err).Message());
    return true;  // gone, or considered anew at the next sighting
  }
  // A directory under a fault file's name: removed when empty. One that holds something
  // stays; it is kept as seen, so it is neither read nor reported at every tick, and the
  // failure to remove it is logged with back-off.
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) {
    return true;
  }
  dirRemovalLog_.Error(now, pathError("remove", shownPath, errno));
  return false;
}

void Tracker::detectFaults(polytick::TickChannel& ticks, runtime::Channel<api::Event>& acks,
                           checkin::State& state) {
  while (std::optional<runtime::WallTime> now = ticks.Recv()) {
    scanOnce(*now, acks, state);
  }
}

void Tracker::Start(polytick::SubscriberPtr recorderSubs, polytick::SubscriberPtr watcherSubs,
                    runtime::Channel<api::Event>& faults, runtime::Channel<api::Event>& acks) {
  subs_ = watcherSubs;
  auto run = [this](const std::function<void()>& loop) {
    if (runRobustly_) {
      runRobustly_(loop);
    } else {
      robustly::Run(clock_, loop);
    }
  };
  runtime::Go("tracker.recordFaults", [this, run, recorderSubs, watcherSubs, &faults] {
    checkin::StatePtr state = startState_("tracker.recordFaults");
    run([&] { recordFaults(recorderSubs->C(), faults, *state); });
    watcherSubs->Nuke();
    recorderSubs->Unsubscribe();
    state->Exit();
    recorderDone_.Close();
  });
  runtime::Go("tracker.detectFaults", [this, run, recorderSubs, watcherSubs, &acks] {
    checkin::StatePtr state = startState_("tracker.detectFaults");
    run([&] { detectFaults(watcherSubs->C(), acks, *state); });
    recorderSubs->Nuke();
    watcherSubs->Unsubscribe();
    state->Exit();
    watcherDone_.Close();
  });
}

void Tracker::Wait() {
  recorderDone_.Wait();
  watcherDone_.Wait();
}

}  // namespace hux::afd::tracker
