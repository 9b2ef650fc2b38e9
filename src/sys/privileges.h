#pragma once

// What the agent may do beyond an ordinary user: reading every process's records and the
// kernel's protected state needs the superuser.

#include <cstdint>

namespace hux::sys {

inline constexpr unsigned kPrivAdministrator = 1;    // administration of the host
inline constexpr unsigned kPrivDebugProtected = 4;   // debugging of protected processes

// True when nothing is requested; otherwise only when the effective user id is 0.
bool HasPrivileges(unsigned requested, std::uint32_t effectiveUid);
// HasPrivileges for this process.
bool CurrentProcessHasPrivileges(unsigned requested);

}  // namespace hux::sys
