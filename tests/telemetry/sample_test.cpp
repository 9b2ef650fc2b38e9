#include "telemetry/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace hux::telemetry {
namespace {

TEST(SampleTest, AddGetHasAndCount) {
  Sample s = NewSample(7, 1700000000);
  EXPECT_EQ(s.GetNumMetrics(), 0);
  EXPECT_EQ(s.Get("a.b"), Specimen{});
  s.Add("a.b", 1, 'g');
  s.Add(Specimen{"a.b", 2, 'd'});  // replaces
  s.Add("c", 3, 'c');
  EXPECT_TRUE(s.Has("a.b"));
  EXPECT_FALSE(s.Has("a"));
  EXPECT_EQ(s.GetNumMetrics(), 2);
  EXPECT_EQ(s.Get("a.b"), (Specimen{"a.b", 2, 'd'}));
}

TEST(SampleTest, ObservationsCarryHostAndTime) {
  Sample empty = NewSample(1, 2);
  EXPECT_TRUE(empty.GetObservations().empty());

  Sample s = NewSample(42, 1234);
  s.Add("x.one", 1.5, 'g');
  s.Add("x.two", 2, 'd');
  s.Add("x.three", 3, 't');
  std::vector<Observation> obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  std::map<std::string, Observation> byName;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1234u);
    EXPECT_EQ(o.Rate, 0);
    byName[o.Name] = o;
  }
  EXPECT_EQ(byName["x.one"].Value, 1.5);
  EXPECT_EQ(byName["x.one"].Type, 'g');
  EXPECT_EQ(byName["x.three"].Type, 't');

  // Filling a used vector from a smaller sample leaves exactly that sample's entries.
  std::vector<Observation> reused = obs;
  reused[0].Rate = 9;
  Sample small = NewSample(5, 6);
  small.Add("only", 0, 'c');
  small.FillObservations(reused);
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0].Name, "only");
  EXPECT_EQ(reused[0].Host, 5u);
  EXPECT_EQ(reused[0].Timestamp, 6u);
  EXPECT_EQ(reused[0].Rate, 0);
}

TEST(SampleTest, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* substring;
  };
  const Case cases[] = {
      {"os.disk.%.tput", "os.disk.ada0.tput", true, "ada0"},
      {"os.disk.%.tput", "os.disk..tput", true, ""},
      {"os.disk.%.tput", "os.disk.ada0.tput.x", false, ""},
      {"os.disk.%.tput", "os.disk.ada0", false, ""},
      {"os.disk.%.tput", "os.disk.ada0.bytes", false, ""},
      {"os.disk.%", "os.disk.", false, ""},
      {"os.disk.%", "os.disk.da1", true, "da1"},
      {"a.%.%", "a.b.c", true, "c"},
      {"exact.name", "exact.name", true, ""},
      {"exact.name", "exact.nam", false, ""},
      {"", "", true, ""},
      {"%", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    std::string sub = "untouched";
    EXPECT_EQ(IsMatch(c.pattern, c.name, &sub), c.match);
    if (c.match) {
      EXPECT_EQ(sub, c.substring);
    }
  }
}

TEST(SampleTest, GetMatchesFindsEveryDevice) {
  Sample s = NewSample(1, 1);
  s.Add("os.disk.ada0.tput", 10, 'd');
  s.Add("os.disk.da1.tput", 20, 'd');
  s.Add("os.disk.da1.percent_free", 30, 'g');
  s.Add("os.cpu.user", 1, 'g');
  auto m = s.GetMatches("os.disk.%.tput");
  std::sort(m.begin(), m.end(),
            [](const SpecimenMatch& a, const SpecimenMatch& b) { return a.Substring < b.Substring; });
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Substring, "ada0");
  EXPECT_EQ(m[0].Match.Value, 10);
  EXPECT_EQ(m[1].Substring, "da1");
  EXPECT_EQ(m[1].Match.Name, "os.disk.da1.tput");
  EXPECT_TRUE(s.GetMatches("os.net.%.x").empty());
}

}  // namespace
}  // namespace hux::telemetry
