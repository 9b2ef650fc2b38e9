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


std::map<std::string, Specimen> pointsOf(const Sample& s) {
  std::map<std::string, Specimen> out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    out.emplace(name, sp);
  }
  return out;
}

// A recycled sample holds exactly what its producer put in this time: no point of an
// earlier sample survives in it, whether the names repeat, change or shrink, and a name
// buffer reused for another name carries only the new name.
TEST(SampleRecyclerTest, RecycledSamplesHoldOnlyTheirOwnPoints) {
  SampleRecycler r;
  const std::vector<std::vector<std::string>> rounds = {
      {"os.net.em0.good_octets_recvd", "os.net.em0.good_octets_txd", "os.cpu.user_us"},
      {"os.net.em0.good_octets_recvd", "os.net.em0.good_octets_txd", "os.cpu.user_us"},
      {"os.cpu.user_us", "agents.hux_os_metrics.metrics_sent.count"},
      {"a", "os.net.igb1.good_octets_recvd.with.a.long.tail", "b", "c", "d"},
      {},
      {"os.net.em0.good_octets_recvd"},
  };
  double v = 0;
  for (const auto& names : rounds) {
    Sample s = r.NewSample(3, 100);
    EXPECT_EQ(s.Host, 3u);
    EXPECT_EQ(s.GetNumMetrics(), 0);
    std::map<std::string, Specimen> want;
    for (const std::string& n : names) {
      s.Add(n, ++v, 'g');
      want[n] = Specimen{n, v, 'g'};
    }
    s.Add(Specimen{"x.y", ++v, 'c'});  // the sender's way: a whole specimen
    want["x.y"] = Specimen{"x.y", v, 'c'};
    EXPECT_EQ(pointsOf(s), want);
    EXPECT_EQ(s.GetNumMetrics(), static_cast<int>(want.size()));
  }  // each sample goes back at the end of its round
}

// Storage comes back from wherever a sample ends: moved through queues, assigned over,
// destroyed after its recycler, copied (a copy is a plain sample of its own).
TEST(SampleRecyclerTest, SamplesMoveCopyAndOutliveTheirRecycler) {
  Sample kept;
  Sample copy;
  {
    SampleRecycler r(2);
    Sample a = r.NewSample(1, 1);
    a.Add("n.one", 1, 'g');
    copy = a;
    Sample b = std::move(a);
    b.Add("n.two", 2, 'g');
    Sample c = r.NewSample(1, 2);
    c.Add("n.three", 3, 'g');
    c = std::move(b);  // c's own storage goes back first
    EXPECT_EQ(pointsOf(c), (std::map<std::string, Specimen>{{"n.one", {"n.one", 1, 'g'}},
                                                             {"n.two", {"n.two", 2, 'g'}}}));
    kept = r.NewSample(1, 3);
    kept.Add("n.four", 4, 'g');
  }
  EXPECT_EQ(pointsOf(kept), (std::map<std::string, Specimen>{{"n.four", {"n.four", 4, 'g'}}}));
  EXPECT_EQ(pointsOf(copy), (std::map<std::string, Specimen>{{"n.one", {"n.one", 1, 'g'}}}));
}

}  // namespace
}  // namespace hux::telemetry
