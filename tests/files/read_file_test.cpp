#include "files/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"

namespace hux::files {
namespace {

TEST(ReadFileCappedTest, WholeFilesUpToTheCap) {
  testing::TempDir dir;
  // Sizes around the first read's buffer and around the cap.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
    SCOPED_TRACE(size);
    std::string content(size, 'a');
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<char>('a' + i % 26);
    }
    const std::string path = dir.WriteFile("f", content);
    FileRead r = ReadFileCapped(path, size);
    ASSERT_TRUE(r.Ok()) << r.Err(path).Message();
    EXPECT_EQ(r.data, content);
    if (size > 0) {
      FileRead over = ReadFileCapped(path, size - 1);
      EXPECT_EQ(over.failure, ReadFailure::kTooLarge);
      EXPECT_EQ(over.data, content.substr(0, size - 1)) << "the prefix, for who wants one";
      EXPECT_EQ(over.Err(path).Message(),
                "read " + path + ": larger than " + std::to_string(size - 1) + " bytes");
    }
  }
}

TEST(ReadFileCappedTest, WhatIsNoFileToRead) {
  testing::TempDir dir;
  const std::string missing = dir.Str() + "/missing";
  FileRead r = ReadFileCapped(missing, 100);
  EXPECT_EQ(r.failure, ReadFailure::kOpen);
  EXPECT_EQ(r.Err(missing).Message(), "open " + missing + ": no such file or directory");

  FileRead d = ReadFileCapped(dir.Str(), 100);
  EXPECT_EQ(d.failure, ReadFailure::kNotRegular);
  EXPECT_EQ(d.Err(dir.Str()).Message(), "read " + dir.Str() + ": not a regular file");

  // A FIFO without a writer would hold a blocking open(2) for ever.
  const std::string fifo = dir.Str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileCapped(fifo, 100).failure, ReadFailure::kNotRegular);
}

// Linux's counter files claim a size of 0 (or 4096) whatever they hold.
TEST(ReadFileCappedTest, FilesThatDoNotKnowTheirSize) {
  const std::string path = "/proc/self/status";
  if (::access(path.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no " << path << " on this system";
  }
  FileRead r = ReadFileCapped(path, 1 << 20);
  ASSERT_TRUE(r.Ok()) << r.Err(path).Message();
  EXPECT_EQ(r.data.rfind("Name:", 0), 0u) << r.data;
  EXPECT_NE(r.data.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(r.data.back(), '\n');
  FileRead cut = ReadFileCapped(path, 5);
  EXPECT_EQ(cut.failure, ReadFailure::kTooLarge);
  EXPECT_EQ(cut.data, "Name:");
}

TEST(ReadFileCappedTest, IntoAReusedBuffer) {
  testing::TempDir dir;
  const std::string big = dir.WriteFile("big", std::string(10000, 'x'));
  const std::string small = dir.WriteFile("small", "up\n");
  std::string buf;
  ASSERT_TRUE(ReadFileCapped(big, 1 << 20, buf).Ok());
  EXPECT_EQ(buf, std::string(10000, 'x'));
  ASSERT_TRUE(ReadFileCapped(small, 1 << 20, buf).Ok());
  EXPECT_EQ(buf, "up\n");
  EXPECT_EQ(ReadFileCapped(dir.Str() + "/none", 1 << 20, buf).failure, ReadFailure::kOpen);
  EXPECT_EQ(buf, "") << "no leftover of an earlier read";
}

// In a directory that others write to, a planted link is not followed.
TEST(ReadFileCappedTest, AtADirectoryFollowsNoLink) {
  testing::TempDir dir;
  dir.WriteFile("real", "{}\n");
  ASSERT_EQ(::symlink((dir.Str() + "/real").c_str(), (dir.Str() + "/link").c_str()), 0);
  const int dirFd = ::open(dir.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  FileRead real = ReadFileCappedAt(dirFd, "real", 100);
  ASSERT_TRUE(real.Ok());
  EXPECT_EQ(real.data, "{}\n");
  FileRead link = ReadFileCappedAt(dirFd, "link", 100);
  EXPECT_EQ(link.failure, ReadFailure::kOpen);
  EXPECT_EQ(link.Err("d/link").Message(), "open d/link: " + ErrnoText(ELOOP));
  ::close(dirFd);
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathError("rename", "a", EACCES).Message(), "rename a: permission denied");
}

}  // namespace
}  // namespace hux::files
