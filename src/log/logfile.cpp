#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "text/text.h"

namespace hux::log {

namespace {

runtime::Error sysError(const std::string& op, const std::string& path, int err) {
  return runtime::Error(op + " " + path + ": " + std::strerror(err));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "20240506.0708" or "20240506.0708.12": ^\d{8}\.\d{4}(?:\.\d+)?$
std::optional<BackupInfo> parseBackupSuffix(std::string_view rest) {
  if (rest.size() < 13 || !allDigits(rest.substr(0, 8)) || rest[8] != '.' ||
      !allDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo b;
  b.ts = std::string(rest.substr(0, 13));
  if (rest.size() == 13) {
    return b;
  }
  if (rest[13] != '.' || !allDigits(rest.substr(14))) {
    return std::nullopt;
  }
  std::string_view counter = rest.substr(14);
  auto r = std::from_chars(counter.data(), counter.data() + counter.size(), b.index);
  if (r.ec != std::errc() || r.ptr != counter.data() + counter.size()) {
    return std::nullopt;  // a counter that does not read as an integer drops the entry
  }
  return b;
}

std::string stampOf(runtime::WallTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d.%H%M", &tm);
  return buf;
}

}  // namespace

Logfile::Logfile(std::string fileName, const LogfileOptions& options, runtime::Clock& clock)
    : fileName_(std::move(fileName)), opts_(options), clock_(clock) {}

Logfile::~Logfile() { closeFile(); }

runtime::Result<std::unique_ptr<Logfile>> Logfile::New(const std::string& fileName,
                                                       const LogfileOptions& options,
                                                       runtime::Clock& clock) {
  std::unique_ptr<Logfile> f(new Logfile(fileName, options, clock));
  runtime::Status st = f->check(0);
  if (!st.Ok()) {
    return st.Err();
  }
  return f;
}

void Logfile::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

runtime::Status Logfile::Close() {
  if (fd_ < 0) {
    return runtime::Error("close " + fileName_ + ": file already closed");
  }
  closeFile();
  return {};
}

runtime::Status Logfile::check(size_t pending) {
  if (fd_ >= 0) {
    struct stat now {};
    if (::stat(fileName_.c_str(), &now) != 0 || now.st_dev != stat_.st_dev ||
        now.st_ino != stat_.st_ino) {
      closeFile();  // moved or removed: open a new file at the path below
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(now.st_size) + static_cast<int64_t>(pending) > opts_.MaxSize) {
      closeFile();
      rotate(clock_.Now());
    }
  }
  if (fd_ < 0) {
    // The log directory is writable by the sibling agents (their fault files), so whatever
    // is at the path may have been planted: never follow a link (a root agent would append
    // to its target, or create it), never wait in the open (a FIFO), and write only into a
    // regular file.
    // A file this call creates gets 0640 whatever the process's umask; an existing one keeps
    // the mode its owner gave it.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    int fd = ::open(fileName_.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(fileName_.c_str(), flags | O_CREAT | O_EXCL, 0640);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) {
        fd = ::open(fileName_.c_str(), flags);
      }
    }
    if (fd < 0) {
      return sysError("open", fileName_, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return sysError("stat", fileName_, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return runtime::Error("open " + fileName_ + ": not a regular file");
    }
    // A hard link is no safer than a symbolic one: where the system lets anyone link to a
    // file they do not own (FreeBSD's default), a link planted at the path would make the
    // agent append to any file of that file system. The log file is this process's alone:
    // one link, its own user.
    if (st.st_nlink > 1) {
      ::close(fd);
      return runtime::Error("open " + fileName_ + ": file has " + std::to_string(st.st_nlink) +
                            " links");
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return runtime::Error("open " + fileName_ + ": owned by user " + std::to_string(st.st_uid) +
                            ", not by this process's user " + std::to_string(::geteuid()));
    }
    if (created) {
      ::fchmod(fd, 0640);
    }
    ::fcntl(fd, F_SETFL, O_APPEND);  // writes block again (O_NONBLOCK was for the open only)
    stat_ = st;
    fd_ = fd;
    // After every open, so the captured outputs follow the file through rotations.
    if (opts_.CaptureStderr) {
      ::dup2(fd_, 2);
    }
    if (opts_.CaptureStdout) {
      ::dup2(fd_, 1);
    }
  }
  return {};
}

runtime::Result<size_t> Logfile::Write(std::string_view bytes) {
  runtime::Status st = check(bytes.size());
  if (!st.Ok()) {
    return st.Err();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("write", fileName_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string Logfile::BackupName(const BackupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index != 0) {
    name.append(".").append(std::to_string(b.index));
  }
  return name;
}

std::vector<BackupInfo> Logfile::ListBackups() const {
  std::vector<BackupInfo> out;
  size_t slash = fileName_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : fileName_.substr(0, slash);
  if (dir.empty()) {
    dir.assign(1, '/');
  }
  std::string prefix = (slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1)) + ".";
  // A directory scan with a literal prefix match instead of a shell pattern, so a file
  // name with wildcard characters in it cannot match other files.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    if (auto b = parseBackupSuffix(name.substr(prefix.size()))) {
      out.push_back(*b);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) {
      return a.ts > b.ts;
    }
    return a.index > b.index;
  });
  return out;
}

void Logfile::rotate(runtime::WallTime now) {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    std::vector<BackupInfo> backups = ListBackups();
    auto keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (backups.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < backups.size(); ++i) {
        ::unlink(BackupName(backups[i]).c_str());  // errors ignored
      }
      backups.resize(keep);
    }
    listed = std::move(backups);
  }
  std::string stamp = stampOf(now);
  if (!lastBackup_.has_value()) {
    std::vector<BackupInfo> backups = listed.has_value() ? *listed : ListBackups();
    lastBackup_ = backups.empty() ? BackupInfo{} : backups.front();
  }
  if (stamp == lastBackup_->ts) {
    lastBackup_->index++;
  } else {
    lastBackup_ = BackupInfo{stamp, 0};
  }
  // After the clock stepped back, this minute may already have backups that are not the
  // newest: count on past them instead of renaming onto one.
  struct stat taken {};
  while (::lstat(BackupName(*lastBackup_).c_str(), &taken) == 0) {
    lastBackup_->index++;
  }
  std::string target = BackupName(*lastBackup_);
  ::rename(fileName_.c_str(), target.c_str());  // on failure the next open appends
}

}  // namespace hux::log
