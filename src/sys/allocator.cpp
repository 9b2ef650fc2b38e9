#include "sys/allocator.h"

// A C library header first: glibc's __GLIBC__, which the checks below read, is defined by
// its headers, not by the compiler. Without one the tuning compiles to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hux::sys {

void TuneAllocatorForFootprint() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace hux::sys
