#include <limits.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "prof/machine.h"

namespace hux::prof {

bool SignalRegisters(const void* ucontext, std::uintptr_t& pc, std::uintptr_t& fp,
                     std::uintptr_t& sp) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  return true;
#else
  (void)ucontext;
  (void)pc;
  (void)fp;
  (void)sp;
  return false;
#endif
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);  // seam-ok: our own file
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace hux::prof
