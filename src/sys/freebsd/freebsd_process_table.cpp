// The kernel's process table through kvm(3). Calls and copies only: the records are handed
// on exactly as libkvm returns them, and sys/layouts/kinfo_proc.h decodes them.

#include <fcntl.h>
#include <kvm.h>
#include <limits.h>
#include <paths.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/user.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "sys/layouts/kinfo_proc.h"
#include "sys/process_table.h"

static_assert(sizeof(struct kinfo_proc) == hux::sys::layouts::kKinfoProcSize);
static_assert(offsetof(struct kinfo_proc, ki_pid) == hux::sys::layouts::kOffPid);
static_assert(offsetof(struct kinfo_proc, ki_uid) == hux::sys::layouts::kOffUid);
static_assert(offsetof(struct kinfo_proc, ki_size) == hux::sys::layouts::kOffSize);
static_assert(offsetof(struct kinfo_proc, ki_rssize) == hux::sys::layouts::kOffRssize);
static_assert(offsetof(struct kinfo_proc, ki_runtime) == hux::sys::layouts::kOffRuntime);
static_assert(offsetof(struct kinfo_proc, ki_start) == hux::sys::layouts::kOffStart);
static_assert(offsetof(struct kinfo_proc, ki_comm) == hux::sys::layouts::kOffComm);
static_assert(offsetof(struct kinfo_proc, ki_numthreads) == hux::sys::layouts::kOffNumthreads);
static_assert(offsetof(struct kinfo_proc, ki_rusage) == hux::sys::layouts::kOffRusage);
static_assert(sizeof(struct rusage) == hux::sys::layouts::kRusageSize);
static_assert(offsetof(struct rusage, ru_stime) == hux::sys::layouts::kRuStime);
static_assert(offsetof(struct rusage, ru_inblock) == hux::sys::layouts::kRuInblock);
static_assert(offsetof(struct rusage, ru_oublock) == hux::sys::layouts::kRuOublock);
static_assert(COMMLEN == hux::sys::layouts::kCommLen);
static_assert(KERN_PROC_PROC == hux::sys::kKernProcProc);
static_assert(KERN_PROC_PID == hux::sys::kKernProcPid);
static_assert(KERN_PROC_ALL == hux::sys::kKernProcAll);

namespace hux::sys::freebsd {
namespace {

class FreebsdProcessTable final : public ProcessTable {
 public:
  ~FreebsdProcessTable() override { Close(); }

  // sys::ProcessTable
  bool Open(std::string* err) override {
    if (kd_ != nullptr) {
      return true;
    }
    char errbuf[_POSIX2_LINE_MAX] = {};
    kd_ = ::kvm_openfiles(nullptr, _PATH_DEVNULL, nullptr, O_RDONLY, errbuf);
    if (kd_ == nullptr && err != nullptr) {
      *err = errbuf;
    }
    return kd_ != nullptr;
  }

  std::span<const std::byte> GetProcs(int op, int arg, int* count) override {
    *count = 0;
    if (kd_ == nullptr) {
      return {};
    }
    int cnt = 0;
    struct kinfo_proc* kp = ::kvm_getprocs(kd_, op, arg, &cnt);
    if (kp == nullptr || cnt <= 0) {
      return {};
    }
    *count = cnt;
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(kp),
                                      static_cast<std::size_t>(cnt) * sizeof(*kp));
  }

  void Close() override {
    if (kd_ != nullptr) {
      ::kvm_close(kd_);
      kd_ = nullptr;
    }
  }

  std::size_t PageSize() override { return static_cast<std::size_t>(::getpagesize()); }

 private:
  kvm_t* kd_ = nullptr;
};

}  // namespace

std::unique_ptr<ProcessTable> NewProcessTable() { return std::make_unique<FreebsdProcessTable>(); }

}  // namespace hux::sys::freebsd
