// A test program of its own: the arena count it checks depends on no other test having
// started threads before it.

#include "sys/allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hux::sys {
namespace {

#if defined(__GLIBC__)
// The number of arenas glibc reports (malloc_info's <heap nr=...> elements).
int arenas() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) {
    return -1;
  }
  malloc_info(0, f);
  std::fclose(f);
  const std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  for (std::size_t at = xml.find("<heap nr="); at != std::string::npos;
       at = xml.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}
#endif

// Tuned, threads that allocate share the main arena instead of each making its own (which
// would keep its free memory for good), and giving memory back leaves it working.
TEST(AllocatorTest, ThreadsShareOneArenaOnceTuned) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the tuning is for glibc's allocator";
#else
  TuneAllocatorForFootprint();
  void* kept[4] = {};
  for (void*& p : kept) {
    std::thread([&p] { p = std::malloc(4096); }).join();
  }
  EXPECT_EQ(arenas(), 1);
  for (void* p : kept) {
    std::free(p);
  }
  ReturnFreeMemory();
  void* again = std::malloc(64);
  EXPECT_NE(again, nullptr);
  std::free(again);
#endif
}

}  // namespace
}  // namespace hux::sys
