#include "sys/allocator.h"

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
