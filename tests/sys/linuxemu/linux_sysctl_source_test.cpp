// The sysctl source over /proc and /sys: files it may not read, or that are missing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "linuxemu_fixture.h"
#include "sys/interface_lister.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST(LinuxEmuTest, WriteOnlyAndMissingFiles) {
  hux::testing::TempDir dir;
  fs::create_directories(dir.Path() / "proc/sys/vm");
  dir.WriteFile("proc/sys/vm/swappiness", "60\n");
  const std::string dropCaches = dir.WriteFile("proc/sys/vm/drop_caches", "");
  ::chmod(dropCaches.c_str(), 0200);
  dir.WriteFile("proc/loadavg", "garbage\n");
  dir.WriteFile("proc/stat", "intr 1 2 3\nbtime 5\n");
  auto src =
      NewSysctlSource(Roots{(dir.Path() / "proc").string(), (dir.Path() / "sys").string(), 4096});
  const auto vars = walk(*src);
  EXPECT_EQ(vars.count("vm.swappiness"), 1u);
  EXPECT_EQ(vars.count("vm.drop_caches"), 0u);
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {
      {"vm.loadavg", EIO},
      {"kern.cp_times", EIO},
      {"hw.ncpu", EIO},
      {"kern.devstat.all", ENOENT},
      {"vm.stats.vm.v_page_count", ENOENT},
      {"vm.stats.vm.v_swappgsin", ENOENT},
      {"kern.ostype", ENOENT},
      {"no.such.thing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errnoOf(*src, c.name), c.err);
  }
  EXPECT_FALSE(NewInterfaceLister(Roots{dir.Str(), dir.Str(), 0})->List().Ok());
}

}  // namespace
}  // namespace hux::sys::linuxemu
