#pragma once

// The rotating log file behind log::UseLogfile: appends to one file, renames it to a
// time-stamped backup (name.YYYYMMDD.HHMM in UTC, then .1, .2 ... within one minute)
// before a write would take it past MaxSize, keeps at most MaxBackups backups, reopens the
// path when an outside tool has moved or removed the file, and can point the process's
// standard error and output at the file so whatever is written there lands in the log.
//
// Not thread-safe: the log's line writer serialises all calls.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::log {

struct BackupInfo {
  std::string ts;  // YYYYMMDD.HHMM
  int index = 0;   // collision counter; 0 = none
  bool operator==(const BackupInfo&) const = default;
};

class Logfile {
 public:
  // Creates the writer and opens the file at once; the error of that first open.
  static runtime::Result<std::unique_ptr<Logfile>> New(const std::string& fileName,
                                                       const LogfileOptions& options,
                                                       runtime::Clock& clock);
  ~Logfile();
  Logfile(const Logfile&) = delete;
  Logfile& operator=(const Logfile&) = delete;

  // Checks the file (reopen after a move, rotation) and appends `bytes`.
  runtime::Result<size_t> Write(std::string_view bytes);
  // Closes the open file; an error when none is open.
  runtime::Status Close();

  // The backups of the live file, newest first (stamp descending, then counter).
  std::vector<BackupInfo> ListBackups() const;
  // The file name of a backup.
  std::string BackupName(const BackupInfo& b) const;

 private:
  Logfile(std::string fileName, const LogfileOptions& options, runtime::Clock& clock);
  runtime::Status check(size_t pending);
  void rotate(runtime::WallTime now);
  void closeFile();

  std::string fileName_;
  int fd_ = -1;
  struct stat stat_ {};
  LogfileOptions opts_;
  std::optional<BackupInfo> lastBackup_;
  runtime::Clock& clock_;
};

}  // namespace hux::log
