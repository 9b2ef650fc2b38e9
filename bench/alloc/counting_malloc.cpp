#include "counting_malloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__GLIBC__)
// glibc's own implementations, under the names it exports for allocators that wrap it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

#endif

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

namespace hux::bench {
std::uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace hux::bench

#if defined(__GLIBC__)
namespace {
void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) {
  count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  count();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}
#endif  // other C libraries: nothing is counted, the counter reads 0
