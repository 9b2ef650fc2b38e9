#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "text/text.h"

namespace hux::locking {

namespace {

// The held lock file: written once, never closed.
int gLockFd = -1;

runtime::Error pathError(const char* op, const std::string& path, int err) {
  return runtime::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// mkdir -p with 0755; the first failing mkdir as "mkdir <path>: <reason>".
runtime::Status makeDirs(const std::string& dir) {
  std::string path = text::CleanPath(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    runtime::Status parent = makeDirs(path.substr(0, slash));
    if (!parent.Ok()) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (errno != EEXIST) {
      return pathError("mkdir", path, errno);
    }
    return {};
  }
  ::chmod(path.c_str(), 0755);  // a directory made here is 0755 whatever the umask
  return {};
}

// 0, or the errno of the failed lock.
int lockNoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

}  // namespace

runtime::Status LockFile_NoBlock(int fd) {
  if (int err = lockNoBlock(fd); err != 0) {
    return runtime::Error(std::strerror(err));
  }
  return {};
}

runtime::Status LockProcess(const std::string& dir, const std::string& name,
                            bool* heldElsewhere) {
  if (heldElsewhere != nullptr) {
    *heldElsewhere = false;
  }
  runtime::Status made = makeDirs(dir);
  if (!made.Ok()) {
    log::Fatalf("error creating locking directory (%s): %s", kDefaultLockDir, made.Err());
  }
  std::string path = text::JoinPath({dir, name});
  // A lock file made here is 0400 whatever the umask; an existing one keeps its mode.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0400);
  if (fd >= 0) {
    ::fchmod(fd, 0400);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), flags | O_CREAT, 0400);  // O_CREAT: a directory gives EISDIR
  }
  if (fd < 0) {
    return pathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return runtime::Error("open " + path + ": not a regular file");
  }
  if (int err = lockNoBlock(fd); err != 0) {
    ::close(fd);  // holds no lock; the caller ends the process anyway
    if (heldElsewhere != nullptr) {
      *heldElsewhere = err == EWOULDBLOCK;
    }
    return pathError("lock", path, err);
  }
  gLockFd = fd;
  return {};
}

bool IsSupervisorChild() {
  const char* marker = std::getenv("__HUX_SUPERVISOR");  // seam-ok: supervisor marker
  bool child = marker != nullptr && marker[0] != '\0';
  static std::once_flag once;
  std::call_once(once, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace hux::locking
