#pragma once

// Keeps a second copy of the agent for the same host from running: an exclusive,
// non-blocking advisory lock on a file named after the agent and the host id, held (open)
// until the process ends. The system drops the lock when the process dies, so a crash never
// leaves a stale lock; the file itself stays.

#include <string>

#include "runtime/result.h"

namespace hux::locking {

// Named in the message when the lock directory cannot be created.
inline constexpr const char* kDefaultLockDir = "/var/lock/pellmoss";

// Creates `dir` (0755, with parents; on failure a fatal log line, status 1), opens
// dir/name read-only (created 0400) and locks it. Returns the open or lock error, naming
// the file and the system's reason; `heldElsewhere`, when given, tells whether the error is
// the one that means another instance is running: the lock is held by another process.
//
// The lock directory may be writable by others, so the file is opened without following a
// symbolic link (a planted link would make a root agent create or lock the link's target),
// without waiting (a FIFO there would block the open for ever), and refused unless it is a
// regular file.
runtime::Status LockProcess(const std::string& dir, const std::string& name,
                            bool* heldElsewhere = nullptr);

// Puts `fd` in blocking mode and takes an exclusive whole-file lock without waiting; the
// system's error if the lock is held elsewhere.
runtime::Status LockFile_NoBlock(int fd);  // NOLINT: the suite's name

// Whether the suite's supervisor started this process ("__HUX_SUPERVISOR" non-empty). The
// first call logs "IsSupervisorChild true|false" at DEBUG.
bool IsSupervisorChild();

}  // namespace hux::locking
