#include <sys/param.h>
#include <sys/auxv.h>
#include <sys/ucontext.h>

#include "prof/machine.h"

namespace hux::prof {

bool SignalRegisters(const void* ucontext, std::uintptr_t& pc, std::uintptr_t& fp,
                     std::uintptr_t& sp) {
  // amd64 mcontext_t, machine/ucontext.h.
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  pc = static_cast<std::uintptr_t>(uc->uc_mcontext.mc_rip);
  fp = static_cast<std::uintptr_t>(uc->uc_mcontext.mc_rbp);
  sp = static_cast<std::uintptr_t>(uc->uc_mcontext.mc_rsp);
  return true;
}

std::string ExecutablePath() {
  char buf[MAXPATHLEN];
  // The kernel hands every process its own path in the auxiliary vector (elf_aux_info(3)).
  if (elf_aux_info(AT_EXECPATH, buf, sizeof buf) != 0) {
    return "";
  }
  return buf;
}

}  // namespace hux::prof
