#include "sys/sysctl_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sys/fixture/fixture_sysctl.h"

namespace hux::sys {
namespace {

std::vector<std::byte> bytes(std::string_view s) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.data()),
                                reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

std::vector<int> oidOf(fixture::FixtureSysctl& f, const std::string& name) {
  return f.TreeForTest().FindByName(name)->Oid;
}

TEST(SysctlRawBytesTest, ErrorTexts) {
  fixture::FixtureSysctl f;
  f.Set("kern.denied", bytes("x"));
  f.SetError("kern.denied", EPERM);
  f.Set("kern.flaky", bytes("x"));
  f.SetError("kern.flaky", 0, EIO);
  std::vector<int> denied = oidOf(f, "kern.denied");
  std::vector<int> flaky = oidOf(f, "kern.flaky");
  denied.push_back(77);  // an entry past n: printed, not used
  struct Case {
    const char* name;
    std::vector<int> mib;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"absent", {1, 4242}, 2, "C.sysctl(prep): no such file or directory"},
      {"probe fails", denied, denied.size() - 1,
       "C.sysctl(prep)[1 256 77]: -1, operation not permitted"},
      {"read fails", flaky, flaky.size(), "C.sysctl(execute)[1 257]: -1, input/output error"},
      {"n of 0", {1, 1}, 0, "C.sysctl(prep)[1 1]: -1, invalid argument"},
      {"n past the list", {1, 1}, 3, "C.sysctl(prep)[1 1]: -1, invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SysctlRawBytes(f, c.mib, c.n);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), c.want);
  }
}

TEST(SysctlRawBytesTest, ValuesAndTheStringForm) {
  fixture::FixtureSysctl f;
  f.Set("kern.empty", {});
  f.Set("kern.abz", bytes(std::string("ab\0", 3)));
  f.Set("kern.ab", bytes("ab"));
  f.Set("kern.abzz", bytes(std::string("ab\0\0", 4)));
  auto empty = SysctlRawBytes(f, oidOf(f, "kern.empty"), 2);
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());
  auto raw = SysctlRawBytes(f, oidOf(f, "kern.abz"), 2);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw->size(), 3u);
  EXPECT_EQ(Sysctl(f, oidOf(f, "kern.abz"), 2).Value(), "ab");
  EXPECT_EQ(Sysctl(f, oidOf(f, "kern.ab"), 2).Value(), "ab");
  EXPECT_EQ(Sysctl(f, oidOf(f, "kern.abzz"), 2).Value(), std::string("ab\0", 3));  // only one
  EXPECT_EQ(Sysctl(f, std::vector<int>{1, 4242}, 2).Err().Message(), "C.sysctl(prep): no such file or directory");
}

TEST(SysctlRawBytesTest, MetaQueriesThroughTheFixture) {
  fixture::FixtureSysctl f;
  f.SetInt("hw.ncpu", 4);
  f.SetString("kern.ostype", "FreeBSD");
  auto next = SysctlRawBytes(f, std::vector<int>{0, 2, 1}, 3);
  ASSERT_TRUE(next.Ok());
  ASSERT_EQ(next->size(), 8u);
  std::vector<int> mib{0, 1, 1, 1};
  EXPECT_EQ(Sysctl(f, mib, 4).Value(), "kern.ostype");
  EXPECT_EQ(Sysctl(f, std::vector<int>{1, 1}, 2).Value(), "FreeBSD");
}

// A table that gains records after every size probe, as the process table of a busy host
// does between sizing and reading. sysctl(3) answers ENOMEM when the value does not fit.
class GrowingSource final : public SysctlSource {
 public:
  GrowingSource(std::size_t size, std::size_t growth, int times)
      : value_(size, std::byte{1}), growth_(growth), times_(times) {}
  int Sysctl(std::span<const int>, void* out, std::size_t* outLen, int* err) override {
    if (out == nullptr) {
      *outLen = value_.size();
      if (times_-- > 0) {
        value_.resize(value_.size() + growth_, std::byte{2});
      }
      return 0;
    }
    if (*outLen < value_.size()) {
      *err = ENOMEM;
      return -1;
    }
    std::memcpy(out, value_.data(), value_.size());
    *outLen = value_.size();
    return 0;
  }
  int SysctlByName(const std::string&, void* out, std::size_t* outLen, int* err) override {
    return Sysctl({}, out, outLen, err);
  }

 private:
  std::vector<std::byte> value_;
  std::size_t growth_;
  int times_;
};

TEST(SysctlRawBytesTest, ValueThatGrowsAfterTheProbe) {
  const std::vector<int> mib{1, 14, 1};
  GrowingSource some(1000, 100, 1000);  // within the room left for growth
  auto r = SysctlRawBytes(some, mib, mib.size());
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->size(), 1100u);
  GrowingSource much(1000, 5000, 1);  // past it: probed again
  r = SysctlRawBytes(much, mib, mib.size());
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->size(), 6000u);
  GrowingSource runaway(1000, 1 << 20, 1000);  // never fits: an error, not a loop
  r = SysctlRawBytes(runaway, mib, mib.size());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "C.sysctl(execute)[1 14 1]: -1, cannot allocate memory");
  // The by-name reader of the collectors, from a buffer too small for the first reading.
  GrowingSource byName(1000, 100, 1000);
  SysctlReader reader(byName, 4);
  auto v = reader.Read("kern.proc.all");
  ASSERT_TRUE(v.Ok()) << v.Err().Message();
  EXPECT_EQ(v->size(), 1100u);
  GrowingSource endless(1000, 1 << 20, 1000);
  SysctlReader loser(endless, 4);
  EXPECT_EQ(loser.Read("kern.proc.all").Err().Message(), "cannot allocate memory");
}

TEST(SysctlReaderTest, StringFormGrowthAndErrors) {
  fixture::FixtureSysctl f;
  std::vector<std::byte> big(5000, std::byte{7});
  big.push_back(std::byte{0});
  f.Set("kern.big", big);
  f.SetSequence("kern.grows", {std::vector<std::byte>(10, std::byte{1}),
                               std::vector<std::byte>(900, std::byte{2})});
  f.Set("kern.denied", bytes("x"));
  f.SetError("kern.denied", EPERM);
  SysctlReader r(f, 4);
  auto v = r.Read("kern.big");
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(v->size(), 5000u);  // the trailing zero is dropped
  EXPECT_EQ(r.Read("kern.grows")->size(), 10u);
  f.NextSnapshot();
  EXPECT_EQ(r.Read("kern.grows")->size(), 900u);
  auto missing = r.Read("kern.nothing");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(), "no such file or directory");
  EXPECT_EQ(r.LastErrno(), ENOENT);
  EXPECT_EQ(r.Read("kern.denied").Err().Message(), "operation not permitted");
  EXPECT_EQ(SysctlByName(f, "kern.grows").Value().size(), 900u);
}

// A source whose reads of one variable answer EBUSY the first `busy` times, as FreeBSD's
// kern.devstat.all does when a device comes or goes while the table is copied out.
class BusySource final : public SysctlSource {
 public:
  BusySource(SysctlSource& inner, std::string name, int busy)
      : inner_(inner), name_(std::move(name)), busy_(busy) {}
  int Sysctl(std::span<const int> mib, void* out, std::size_t* outLen, int* err) override {
    return inner_.Sysctl(mib, out, outLen, err);
  }
  int SysctlByName(const std::string& name, void* out, std::size_t* outLen, int* err) override {
    if (name == name_ && out != nullptr && busy_ > 0) {
      --busy_;
      *err = EBUSY;
      return -1;
    }
    return inner_.SysctlByName(name, out, outLen, err);
  }

 private:
  SysctlSource& inner_;
  std::string name_;
  int busy_;
};

TEST(SysctlReaderTest, BusyIsRetriedLikeAValueThatGrew) {
  fixture::FixtureSysctl f;
  f.Set("kern.devstat.all", bytes("table"));
  BusySource once(f, "kern.devstat.all", 1);
  SysctlReader r(once);
  auto v = r.Read("kern.devstat.all");
  ASSERT_TRUE(v.Ok()) << v.Err().Message();
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ(r.LastErrno(), 0);

  BusySource always(f, "kern.devstat.all", 1000);  // a bounded number of tries, then the error
  SysctlReader stuck(always);
  auto busy = stuck.Read("kern.devstat.all");
  ASSERT_FALSE(busy.Ok());
  EXPECT_EQ(busy.Err().Message(), "device busy");
  EXPECT_EQ(stuck.LastErrno(), EBUSY);
}

TEST(ErrnoTextTest, LowerCaseTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENOMEM), "cannot allocate memory");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace hux::sys
