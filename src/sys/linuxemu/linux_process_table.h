#pragma once

// This Linux host's processes in the shape of FreeBSD's kvm(3) process table: one
// `struct kinfo_proc` record (sys/user.h, amd64 layout) per process, built from
// <procRoot>/[pid]/stat, status and io. The mapping of every field is documented in
// linux_process_table.cpp where it is made.

#include <memory>
#include <string>

#include "sys/process_table.h"

namespace hux::sys::linuxemu {

// `procRoot` is the procfs mount ("/proc" on a live host, a fixture tree in tests).
// With countFileDescriptors, the number of entries of <procRoot>/[pid]/fd is read too
// and stored in the record (see kinfo_proc.h: FreeBSD's record has no such field, so it
// goes into spare room); that costs a directory read per process.
std::unique_ptr<sys::ProcessTable> NewProcessTable(std::string procRoot = "/proc");
std::unique_ptr<sys::ProcessTable> NewProcessTable(std::string procRoot,
                                                   bool countFileDescriptors);

// What the process tracker reads: the stat and io files only. /proc/[pid]/status is the
// most expensive of the three for the kernel to produce (about half of a table read with
// thousands of processes), and its fields (ki_uid, ki_ruid, ki_rgid, ru_maxrss, the
// context switches) stay 0 here.
// `pageSize` is the page size in bytes that the tree's rss counts stand for (the platform's,
// so that PageSize() agrees with hw.pagesize); 0 means this host's.
std::unique_ptr<sys::ProcessTable> NewTrackerProcessTable(std::string procRoot = "/proc",
                                                          long pageSize = 0);

}  // namespace hux::sys::linuxemu
