#include "sys/linuxemu/linux_process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "sys/layouts/kinfo_proc.h"
#include "sys/linuxemu/mapping.h"

// Linux -> FreeBSD mapping of one process record (struct kinfo_proc, sys/user.h):
//
//   ki_pid, ki_ppid, ki_pgid, ki_sid   /proc/[pid]/stat fields 1, 4, 5, 6
//   ki_comm                            stat field 2, the text between the first '(' and the
//                                      LAST ')' (a name may hold blanks and parentheses);
//                                      Linux keeps 15 characters, FreeBSD 19, so it fits
//   ki_stat                            stat field 3: R -> SRUN; S, D, I, P, W -> SSLEEP;
//                                      T, t -> SSTOP; Z, X -> SZOMB
//   ki_nice, ki_numthreads             stat fields 19 and 20
//   ki_size                            stat field 23 vsize, bytes (FreeBSD: bytes too)
//   ki_rssize                          stat field 24 rss, pages of PageSize() (both count
//                                      pages; the page size is the platform's, which is
//                                      the host's on a live host)
//   ki_start                           boot time ("btime" of /proc/stat, epoch seconds) +
//                                      stat field 22 starttime / CLK_TCK, as a timeval
//   ki_rusage.ru_utime, ru_stime       stat fields 14 utime and 15 stime, CLK_TCK ticks
//                                      converted to a timeval
//   ki_runtime                         utime + stime in microseconds: FreeBSD's ki_runtime is
//                                      the process's whole run time (user and system)
//   ki_rusage.ru_minflt, ru_majflt     stat fields 10 and 12
//   (the status fields below are read only when full records are asked for; the tracker's
//   table, NewTrackerProcessTable, leaves them 0)
//   ki_rusage.ru_maxrss                /proc/[pid]/status "VmHWM:", kilobytes (both kB)
//   ki_uid, ki_ruid, ki_rgid           status "Uid:" effective and real, "Gid:" real
//   ki_rusage.ru_nvcsw, ru_nivcsw      status "voluntary_ctxt_switches:" and
//                                      "nonvoluntary_ctxt_switches:"
//   ki_rusage.ru_inblock, ru_oublock   /proc/[pid]/io "read_bytes:" and "write_bytes:"
//                                      divided by 512 (rounded down). FreeBSD counts block
//                                      operations, which its readers turn into bytes by
//                                      multiplying by 512, so this makes those readers get
//                                      the Linux byte counts back (to 512 bytes). The io
//                                      file is unreadable for processes of other users
//                                      without CAP_SYS_PTRACE, and absent without task I/O
//                                      accounting; both then stay 0.
//   (fd count, emulation only)         entries of /proc/[pid]/fd, in the last spare int
//                                      (layouts::kOffEmuFdCount), -1 when not counted
//
// A process that ends while it is read (its stat or status file answers ENOENT or ESRCH,
// or its stat file is cut short) is left out of the table. KERN_PROC_PROC is every /proc entry whose name
// is a number: those are the thread-group leaders, one per process, as FreeBSD gives.

namespace hux::sys::linuxemu {
namespace {

using layouts::KinfoProc;

// Big enough for /proc/[pid]/status (about 1.5 kB) with room for long Groups lines; a file
// longer than this is read in its first part, which holds every line we use.
constexpr std::size_t kFileBufSize = 8192;
// Records the table's buffer keeps room for however few processes there are.
constexpr std::size_t kKeptRecords = 512;

enum class ReadResult { kOk, kGone, kDenied };

// `path` is relative to the directory `dirFd`. The per-process files are made whole by
// the kernel on the first read when the buffer holds them, so a read that returned less
// than asked for is the end: stopping there saves the read that would return 0, one
// system call per file and process.
ReadResult readSmallFile(int dirFd, const char* path, char* buf, std::size_t cap,
                         std::size_t* len) {
  *len = 0;
  int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return (errno == EACCES || errno == EPERM) ? ReadResult::kDenied : ReadResult::kGone;
  }
  while (*len < cap) {
    ssize_t n = ::read(fd, buf + *len, cap - *len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int e = errno;
      ::close(fd);
      return (e == EACCES || e == EPERM) ? ReadResult::kDenied : ReadResult::kGone;
    }
    if (n == 0) {
      break;
    }
    const bool shortRead = static_cast<std::size_t>(n) < cap - *len;
    *len += static_cast<std::size_t>(n);
    if (shortRead) {
      break;
    }
  }
  ::close(fd);
  return ReadResult::kOk;
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p != s.data();
}

// The value text after "key" and `sep` on the line that starts with them, or empty.
// /proc/[pid]/status and io separate with ':', /proc/stat with a blank.
std::string_view lineValue(std::string_view text, std::string_view key, char sep = ':') {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == sep) {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

// The n-th blank-separated number of `s` (0-based).
template <class T>
bool nthNumber(std::string_view s, int n, T* out) {
  std::size_t pos = 0;
  for (int i = 0;; ++i) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
      ++pos;
    }
    if (pos >= s.size()) {
      return false;
    }
    std::size_t end = pos;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') {
      ++end;
    }
    if (i == n) {
      return parseNumber(s.substr(pos, end - pos), out);
    }
    pos = end;
  }
}

char mapState(char linuxState) {
  switch (linuxState) {
    case 'R':
      return layouts::kStatRun;
    case 'T':
    case 't':
      return layouts::kStatStop;
    case 'Z':
    case 'X':
      return layouts::kStatZomb;
    default:  // S, D, I (idle kernel thread), P, W, K
      return layouts::kStatSleep;
  }
}

layouts::Timeval ticksToTimeval(std::uint64_t ticks, std::uint64_t hz) {
  return layouts::Timeval{static_cast<std::int64_t>(ticks / hz),
                          static_cast<std::int64_t>((ticks % hz) * 1000000 / hz)};
}

class LinuxProcessTable final : public sys::ProcessTable {
 public:
  LinuxProcessTable(std::string procRoot, bool countFds, bool readStatus, long pageSize = 0)
      : root_(std::move(procRoot)), countFds_(countFds), readStatus_(readStatus),
        buf_(kFileBufSize) {
    long hz = ::sysconf(_SC_CLK_TCK);
    hz_ = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
    long page = pageSize > 0 ? pageSize : ::sysconf(_SC_PAGESIZE);
    pageSize_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
  }

  ~LinuxProcessTable() override { Close(); }

  // sys::ProcessTable
  bool Open(std::string* err) override {
    if (dir_ != nullptr) {
      return true;
    }
    dir_ = ::opendir(root_.c_str());
    if (dir_ == nullptr) {
      if (err != nullptr) {
        *err = root_ + ": " + std::strerror(errno);
      }
      return false;
    }
    bootTime_ = readBootTime();
    return true;
  }

  std::span<const std::byte> GetProcs(int op, int arg, int* count) override {
    *count = 0;
    if (dir_ == nullptr) {
      return {};
    }
    std::size_t n = 0;
    if (op == kKernProcPid) {
      if (arg > 0 && readOne(arg, slot(n))) {
        ++n;
      }
    } else if (op == kKernProcProc || op == kKernProcAll) {
      // KERN_PROC_ALL would list threads on FreeBSD; here it gives processes, which is
      // all the emulation offers.
      forEachPid([&](int pid) {
        if (readOne(pid, slot(n))) {
          ++n;
        }
        return true;
      });
    } else {
      return {};
    }
    // Room for a burst of processes that has ended goes back (the records are rebuilt on
    // every read, so nothing is kept but the buffer).
    const std::size_t used = n * layouts::kKinfoProcSize;
    if (records_.size() > kKeptRecords * layouts::kKinfoProcSize && used * 4 < records_.size()) {
      std::vector<std::byte> smaller(std::max(used * 2, kKeptRecords * layouts::kKinfoProcSize));
      std::memcpy(smaller.data(), records_.data(), used);
      records_.swap(smaller);
    }
    *count = static_cast<int>(n);
    return std::span<const std::byte>(records_.data(), n * layouts::kKinfoProcSize);
  }

  // One record at a time, built in the same room: the emulation's memory does not grow
  // with the number of processes.
  std::size_t StreamProcs(int op, int arg, sys::ProcessRecordSink& sink) override {
    if (dir_ == nullptr) {
      return 0;
    }
    std::span<std::byte> rec(one_.data(), one_.size());
    if (op == kKernProcPid) {
      if (arg > 0 && readOne(arg, rec)) {
        sink.Record(rec);
        return 1;
      }
      return 0;
    }
    if (op != kKernProcProc && op != kKernProcAll) {
      return 0;
    }
    std::size_t n = 0;
    forEachPid([&](int pid) {
      if (!readOne(pid, rec)) {
        return true;
      }
      ++n;
      return sink.Record(rec);
    });
    return n;
  }

  void Close() override {
    if (dir_ != nullptr) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
  }

  std::size_t PageSize() override { return pageSize_; }

 private:
  // Calls f(pid) for each process directory of /proc, from the start, until f returns false.
  template <class F>
  void forEachPid(F&& f) {
    ::rewinddir(dir_);
    while (dirent* de = ::readdir(dir_)) {
      int pid = 0;
      std::string_view name(de->d_name);
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) {
        continue;
      }
      if (!f(pid)) {
        return;
      }
    }
  }

  // The record at index i, growing the buffer (kept across reads) when needed.
  std::span<std::byte> slot(std::size_t i) {
    std::size_t need = (i + 1) * layouts::kKinfoProcSize;
    if (records_.size() < need) {
      records_.resize(std::max(need, records_.size() * 2));
    }
    return std::span<std::byte>(records_.data() + i * layouts::kKinfoProcSize,
                                layouts::kKinfoProcSize);
  }

  // /proc/stat is read whole: "btime" follows a line per CPU and the "intr" line, with a
  // count per interrupt source; on a host with many CPUs and devices both run to tens of
  // kilobytes.
  std::int64_t readBootTime() {
    std::string text;
    if (!ReadSmallFile(root_ + "/stat", text)) {
      return 0;
    }
    std::int64_t bt = 0;
    if (!parseNumber(lineValue(text, "btime", ' '), &bt)) {
      return 0;
    }
    return bt;
  }


  const char* pidPath(int pid, const char* file) {
    std::snprintf(path_, sizeof(path_), "%s/%d/%s", root_.c_str(), pid, file);
    return path_;
  }
  // The same, relative to the open /proc directory: the kernel then walks two components
  // instead of the whole path.
  const char* pidRelPath(int pid, const char* file) {
    std::snprintf(path_, sizeof(path_), "%d/%s", pid, file);
    return path_;
  }

  // Fills `out` with the record of `pid`; false when the process is gone or its stat file
  // cannot be understood.
  bool readOne(int pid, std::span<std::byte> out) {
    KinfoProc kp;
    std::size_t len = 0;
    const int proc = ::dirfd(dir_);
    if (readSmallFile(proc, pidRelPath(pid, "stat"), buf_.data(), buf_.size(), &len) !=
        ReadResult::kOk) {
      return false;
    }
    if (!parseStat(std::string_view(buf_.data(), len), pid, &kp)) {
      return false;
    }
    if (readStatus_) {
      switch (readSmallFile(proc, pidRelPath(pid, "status"), buf_.data(), buf_.size(), &len)) {
        case ReadResult::kGone:
          return false;
        case ReadResult::kDenied:
          break;
        case ReadResult::kOk:
          parseStatus(std::string_view(buf_.data(), len), &kp);
          break;
      }
    }
    // No io file at all is a kernel without task I/O accounting, not a process that
    // went away (stat and status said it was there): the counters stay 0.
    if (readSmallFile(proc, pidRelPath(pid, "io"), buf_.data(), buf_.size(), &len) ==
        ReadResult::kOk) {
      parseIo(std::string_view(buf_.data(), len), &kp);
    }
    if (countFds_) {
      kp.emuFdCount = countFds(pid);
    }
    layouts::EncodeKinfoProc(kp, out);
    return true;
  }

  bool parseStat(std::string_view s, int pid, KinfoProc* kp) {
    std::size_t open = s.find('(');
    std::size_t close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return false;
    }
    int statPid = 0;
    if (!parseNumber(s.substr(0, open), &statPid) || statPid != pid) {
      return false;
    }
    kp->pid = pid;
    kp->SetComm(s.substr(open + 1, close - open - 1));
    // Fields from 3 on, renumbered from 0: state=0, ppid=1, pgrp=2, session=3, minflt=7,
    // majflt=9, utime=11, stime=12, nice=16, num_threads=17, starttime=19, vsize=20, rss=21.
    std::string_view rest = s.substr(close + 1);
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      return false;
    }
    kp->stat = mapState(rest.front());
    // The fields up to rss split once (a walk per field would read the line a dozen times
    // over for every process, every second).
    std::array<std::string_view, 22> f;
    std::size_t nf = 0;
    for (std::size_t pos = 0; nf < f.size();) {
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) {
        ++pos;
      }
      if (pos >= rest.size()) {
        break;
      }
      std::size_t end = pos;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') {
        ++end;
      }
      f[nf++] = rest.substr(pos, end - pos);
      pos = end;
    }
    auto field = [&](std::size_t i, auto* out) { return i < nf && parseNumber(f[i], out); };
    std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0;
    std::int64_t rss = 0, minflt = 0, majflt = 0, nice = 0;
    if (!field(1, &kp->ppid) || !field(11, &utime) || !field(12, &stime) ||
        !field(19, &start) || !field(20, &vsize) || !field(21, &rss)) {
      return false;  // cut short: the process went away while the file was made
    }
    (void)field(2, &kp->pgid);
    (void)field(3, &kp->sid);
    (void)field(7, &minflt);
    (void)field(9, &majflt);
    (void)field(16, &nice);
    (void)field(17, &kp->numthreads);
    kp->ruMinflt = minflt;
    kp->ruMajflt = majflt;
    kp->nice = static_cast<std::int8_t>(nice);
    kp->size = vsize;
    kp->rssize = rss < 0 ? 0 : rss;
    kp->ruUtime = ticksToTimeval(utime, hz_);
    kp->ruStime = ticksToTimeval(stime, hz_);
    kp->runtime = kp->ruUtime.Micros() + kp->ruStime.Micros();
    layouts::Timeval since = ticksToTimeval(start, hz_);
    kp->start = layouts::Timeval{bootTime_ + since.sec, since.usec};
    return true;
  }

  static void parseStatus(std::string_view s, KinfoProc* kp) {
    std::string_view uid = lineValue(s, "Uid");
    (void)nthNumber(uid, 0, &kp->ruid);
    (void)nthNumber(uid, 1, &kp->uid);
    (void)nthNumber(lineValue(s, "Gid"), 0, &kp->rgid);
    (void)parseNumber(lineValue(s, "VmHWM"), &kp->ruMaxrss);
    (void)parseNumber(lineValue(s, "voluntary_ctxt_switches"), &kp->ruNvcsw);
    (void)parseNumber(lineValue(s, "nonvoluntary_ctxt_switches"), &kp->ruNivcsw);
  }

  static void parseIo(std::string_view s, KinfoProc* kp) {
    std::uint64_t rd = 0, wr = 0;
    if (parseNumber(lineValue(s, "read_bytes"), &rd)) {
      kp->ruInblock = static_cast<std::int64_t>(rd / 512);
    }
    if (parseNumber(lineValue(s, "write_bytes"), &wr)) {
      kp->ruOublock = static_cast<std::int64_t>(wr / 512);
    }
  }

  int countFds(int pid) {
    DIR* d = ::opendir(pidPath(pid, "fd"));
    if (d == nullptr) {
      return -1;
    }
    int n = 0;
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] != '.') {
        ++n;
      }
    }
    ::closedir(d);
    return n;
  }

  std::string root_;
  bool countFds_;
  bool readStatus_;
  std::uint64_t hz_ = 100;
  std::size_t pageSize_ = 4096;
  std::int64_t bootTime_ = 0;
  DIR* dir_ = nullptr;
  std::vector<char> buf_;
  std::vector<std::byte> records_;
  std::array<std::byte, layouts::kKinfoProcSize> one_{};
  char path_[4096] = {};
};

}  // namespace

std::unique_ptr<sys::ProcessTable> NewProcessTable(std::string procRoot) {
  return std::make_unique<LinuxProcessTable>(std::move(procRoot), false, true);
}

std::unique_ptr<sys::ProcessTable> NewTrackerProcessTable(std::string procRoot, long pageSize) {
  return std::make_unique<LinuxProcessTable>(std::move(procRoot), false, false, pageSize);
}

std::unique_ptr<sys::ProcessTable> NewProcessTable(std::string procRoot,
                                                   bool countFileDescriptors) {
  return std::make_unique<LinuxProcessTable>(std::move(procRoot), countFileDescriptors, true);
}

}  // namespace hux::sys::linuxemu
