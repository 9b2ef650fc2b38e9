#pragma once

// The kernel's process table, in FreeBSD's terms on every backend: the three calls of
// kvm(3) that a process lister makes (kvm_openfiles, kvm_getprocs, kvm_close), with the
// records in the byte layout of FreeBSD's `struct kinfo_proc` (sys/user.h). The layout,
// its size and the offsets of the fields we read live in sys/layouts/kinfo_proc.h.
// (Owned by the ps subsystem.)

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "sys/layouts/kinfo_proc.h"

namespace hux::sys {

// kvm_getprocs(3) selectors (sys/sysctl.h, KERN_PROC_*).
inline constexpr int kKernProcAll = 0;   // every process and every thread of it
inline constexpr int kKernProcPid = 1;   // the process whose id is `arg`
inline constexpr int kKernProcProc = 8;  // every process, one record per process

// Receives the records of ProcessTable::StreamProcs one at a time.
class ProcessRecordSink {
 public:
  virtual ~ProcessRecordSink() = default;
  // One record of layouts::kKinfoProcSize bytes, valid only during the call. Returns
  // whether to go on.
  virtual bool Record(std::span<const std::byte> record) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // As kvm_openfiles(NULL, "/dev/null", NULL, O_RDONLY, errbuf): prepares a read of the
  // live kernel (no executable, no core, no swap file). Returns false, with a reason in
  // *err when err is not null, when the table cannot be read at all. Opening an open table
  // is allowed and leaves it open.
  virtual bool Open(std::string* err) = 0;

  // As kvm_getprocs(kd, op, arg, &cnt) after a successful Open: the records of the
  // selected processes in the kernel's order, `*count` of them, back to back with a stride
  // of layouts::kKinfoProcSize bytes; each record's ki_structsize says how many bytes the
  // kernel filled. The bytes are owned by the table and stay valid until the next GetProcs
  // or Close. On failure (not open, selector not supported, read error) returns an empty
  // span and sets *count to 0. Processes that end while the table is read are left out.
  // Backends support at least kKernProcProc. Not thread-safe: one reader at a time.
  virtual std::span<const std::byte> GetProcs(int op, int arg, int* count) = 0;
  // The records GetProcs would return, in the same order, handed to `sink` one at a time;
  // returns how many were handed over. A backend that builds its records instead of
  // reading the kernel's array (the Linux one) then needs the room of one record rather
  // than the whole table's. By default, GetProcs and a walk over its whole records.
  virtual std::size_t StreamProcs(int op, int arg, ProcessRecordSink& sink);

  // As kvm_close(3): ends the read; the last records become invalid. Backends may keep
  // their buffers for the next Open, so a reader that polls never reallocates. Closing a
  // closed table does nothing.
  virtual void Close() = 0;

  // The size in bytes of the pages that ki_rssize counts (getpagesize(3); "hw.pagesize").
  virtual std::size_t PageSize() = 0;
};
using ProcessTablePtr = std::unique_ptr<ProcessTable>;

inline std::size_t ProcessTable::StreamProcs(int op, int arg, ProcessRecordSink& sink) {
  constexpr std::size_t kStride = layouts::kKinfoProcSize;
  int count = 0;
  std::span<const std::byte> bytes = GetProcs(op, arg, &count);
  // Only whole records are read, however many the count claims.
  const std::size_t n =
      count > 0 ? std::min(static_cast<std::size_t>(count), bytes.size() / kStride) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!sink.Record(bytes.subspan(i * kStride, kStride))) {
      return i + 1;
    }
  }
  return n;
}

namespace freebsd {
// The real kvm(3) table (sys/freebsd/freebsd_process_table.cpp; built on FreeBSD only).
std::unique_ptr<ProcessTable> NewProcessTable();
}  // namespace freebsd

}  // namespace hux::sys
