// /proc/self/mountinfo in getmntinfo's shape, and statvfs through the mount it names.

#include "sys/linuxemu/mountinfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sys/file_system_lister.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "temp_dir.h"

namespace hux::sys::linuxemu {
namespace {

std::string readCase(const std::string& name) {
  std::ifstream f(hux::testing::SourceDir() / "tests/fixtures/linuxemu" / name /
                  "proc/self/mountinfo");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(MountinfoTest, ParsesThisHostsLinesWithEscapesAndOptionalFields) {
  // Captured here in a private mount namespace: a tmpfs whose source and mount point need
  // escapes, a bind mount of a directory, a tmpfs of source "none"; then shared and slave
  // propagation tags.
  const std::vector<MountinfoEntry> plain = ParseMountinfo(readCase("mountinfo"));
  ASSERT_EQ(plain.size(), 22u);
  EXPECT_EQ(plain[0].Id, 52u);
  EXPECT_EQ(plain[0].ParentId, 51u);
  EXPECT_EQ(plain[0].MountPoint, "/");
  EXPECT_EQ(plain[0].Type, "ext4");
  EXPECT_EQ(plain[0].Source, "/dev/vda");
  EXPECT_EQ(plain[0].Root, "/");
  EXPECT_EQ(plain[19].MountPoint, "/tmp/fsc/mi/with space");
  EXPECT_EQ(plain[19].Source, "my\\src");
  EXPECT_EQ(plain[20].Root, "/tmp/fsc/mi/src/sub");
  EXPECT_EQ(plain[20].Source, "/dev/vda");
  EXPECT_EQ(plain[21].Source, "none");

  const std::vector<MountinfoEntry> shared = ParseMountinfo(readCase("mountinfo-shared"));
  ASSERT_EQ(shared.size(), 11u);
  EXPECT_EQ(shared[9].MountPoint, "/tmp/fsc/mi/sh");  // "shared:1 -"
  EXPECT_EQ(shared[9].Type, "tmpfs");
  EXPECT_EQ(shared[10].MountPoint, "/tmp/fsc/mi/sl");  // "master:1 -"
  EXPECT_EQ(shared[10].Source, "shared_src");
}

TEST(MountinfoTest, LeavesOutLinesWithoutTheFields) {
  const char* text =
      "52 51 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "53 52 0:1 / /x rw shared:1\n"  // no separator
      "54 52 0:2 / /y rw - tmpfs\n"   // no source
      "garbage\n"
      "\n"
      "55 52 0:3 / /a\\134b\\04 rw - tmpfs t\\0 rw\n";  // a cut escape stays as it is
  const std::vector<MountinfoEntry> e = ParseMountinfo(text);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].MountPoint, "/");
  EXPECT_EQ(e[1].MountPoint, "/a\\b\\04");
  EXPECT_EQ(e[1].Source, "t\\0");
}

TEST(MountinfoTest, ListsThisHostAndReadsItsRootLikeStatvfs) {
  auto lister = NewFileSystemLister();
  auto mounts = lister->Mounts();
  ASSERT_TRUE(mounts.Ok()) << mounts.Err().Message();
  const Mount* root = nullptr;
  for (const Mount& m : *mounts) {
    if (m.MountPoint == "/") {
      root = &m;  // the last one on "/" is the one a path reaches
    }
  }
  ASSERT_NE(root, nullptr);
  FileSystemUsage u;
  ASSERT_EQ(lister->Usage(*root, u), 0);
  EXPECT_EQ(u.Id, root->Id);
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  EXPECT_EQ(u.BlockSize, v.f_frsize);
  EXPECT_EQ(u.Blocks, v.f_blocks);
  EXPECT_EQ(u.Files, v.f_files);
  // Free space moves while other work writes: within 1 GiB.
  EXPECT_NEAR(static_cast<double>(u.BlocksAvailable) * u.BlockSize,
              static_cast<double>(v.f_bavail) * v.f_frsize, 1 << 30);

  hux::testing::TempDir dir;
  Mount gone = *root;
  gone.MountPoint = (dir.Path() / "not-there").string();
  EXPECT_EQ(lister->Usage(gone, u), ENOENT);
}

// Listing into a kept vector gives what a fresh listing gives, whatever the vector held
// before: more mounts, longer names, another table.
TEST(MountinfoTest, ListingIntoAKeptListReplacesItsContent) {
  auto sameAs = [](const std::vector<Mount>& a, const std::vector<Mount>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Id, b[i].Id) << i;
      EXPECT_EQ(a[i].Device, b[i].Device) << i;
      EXPECT_EQ(a[i].MountPoint, b[i].MountPoint) << i;
      EXPECT_EQ(a[i].Type, b[i].Type) << i;
      EXPECT_EQ(a[i].Local, b[i].Local) << i;
    }
  };
  std::vector<Mount> kept(
      40, Mount{99, std::string(300, 'd'), std::string(300, 'p'), std::string(300, 't'), false});
  for (const char* name : {"mountinfo", "mountinfo-shared", "mountinfo"}) {
    Roots roots;
    roots.Proc = (hux::testing::SourceDir() / "tests/fixtures/linuxemu" / name / "proc").string();
    auto lister = NewFileSystemLister(roots);
    auto fresh = lister->Mounts();
    ASSERT_TRUE(fresh.Ok());
    ASSERT_FALSE(fresh->empty());
    ASSERT_TRUE(lister->MountsInto(kept).Ok());
    sameAs(kept, *fresh);
  }
  Roots none;
  none.Proc = "/nonexistent-proc";
  EXPECT_FALSE(NewFileSystemLister(none)->MountsInto(kept).Ok());
}

// What Usage says of a file system unmounted after the listing: its mount point, still
// there, now leads to the file system below, whose id differs from the listed one.
TEST(MountinfoTest, AnUnmountedFileSystemAnswersWithAnotherId) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  hux::testing::TempDir dir;
  const std::string point = (dir.Path() / "m").string();
  ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Private: nothing mounted here propagates back to the host's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    if (::mount("hux_gone", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    auto lister = NewFileSystemLister();
    auto mounts = lister->Mounts();
    const Mount* m = nullptr;
    for (const Mount& x : mounts.Value()) {
      if (x.MountPoint == point) {
        m = &x;
      }
    }
    FileSystemUsage before, after;
    if (m == nullptr || m->Device != "hux_gone" || m->Type != "tmpfs" ||
        lister->Usage(*m, before) != 0 || before.Id != m->Id || before.Blocks != 16) {
      ::_exit(1);
    }
    if (::umount(point.c_str()) != 0 || lister->Usage(*m, after) != 0 || after.Id == m->Id) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hux::sys::linuxemu
