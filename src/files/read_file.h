#pragma once

// Reading a whole small file, bounded. Every file the agent reads whole (configuration and
// credential files, fault files of the other agents, Linux's counters, fixtures) comes from
// outside and may be anything: a FIFO that never gets a writer, a directory, a link planted
// in a shared directory, gigabytes. One reader, so each of those is handled once and every
// caller states how large its file may be.
//
//   files::FileRead r = files::ReadFileCapped(path, 1 << 20);
//   if (!r) { return r.Err(path); }   // "open /x: no such file or directory"
//   use(r.data);

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::files {

// The step a read failed at.
enum class ReadFailure {
  kNone,
  kOpen,        // open(2) failed: `errnum`
  kStat,        // fstat(2) failed: `errnum`
  kNotRegular,  // a FIFO, a directory, a device
  kRead,        // read(2) failed: `errnum`
  kTooLarge,    // more than `cap` bytes
};

// How a read went.
struct FileStatus {
  ReadFailure failure = ReadFailure::kNone;
  int errnum = 0;
  std::size_t cap = 0;

  bool Ok() const { return failure == ReadFailure::kNone; }
  explicit operator bool() const { return Ok(); }
  // The failure as the agent words it: "open PATH: no such file or directory",
  // "stat PATH: ...", "read PATH: not a regular file", "read PATH: larger than 65536 bytes".
  runtime::Error Err(std::string_view path) const;
};

struct FileRead : FileStatus {
  // The file's bytes; with kTooLarge its first `cap` bytes, for callers that take a prefix.
  std::string data;
};

// The whole regular file at `path` if it holds at most `cap` bytes. It is opened without
// blocking, so a FIFO or a device in its place cannot hold the caller in open(2); only a
// regular file is read (Linux's /proc and /sys files are regular files).
FileRead ReadFileCapped(const std::string& path, std::size_t cap);
// The same into `out`, reusing its storage: for readers that run every tick.
FileStatus ReadFileCapped(const std::string& path, std::size_t cap, std::string& out);

// The same for `name` in the directory `dirFd`, following no symbolic link in the last step:
// for directories that others write to.
FileRead ReadFileCappedAt(int dirFd, const std::string& name, std::size_t cap);

// The system's text for an errno value in the lower-case form of the agent's messages
// ("no such file or directory").
std::string ErrnoText(int err);

// "OP PATH: <errno text>", as the agent reports a failed file operation.
runtime::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace hux::files
