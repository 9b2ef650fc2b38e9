#include "sys/privileges.h"

#include <unistd.h>

namespace hux::sys {

bool HasPrivileges(unsigned requested, std::uint32_t effectiveUid) {
  return requested == 0 || effectiveUid == 0;
}

bool CurrentProcessHasPrivileges(unsigned requested) {
  return HasPrivileges(requested, static_cast<std::uint32_t>(geteuid()));
}

}  // namespace hux::sys
