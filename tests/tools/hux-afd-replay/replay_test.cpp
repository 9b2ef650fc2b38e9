// Runs the hux-afd-replay binary on series files, as an operator would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "afd/tracker/fault_file.h"
#include "afd/tracker/tracker.h"
#include "golden.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace {

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

Output replay(const std::string& args, const hux::testing::TempDir& scratch) {
  const std::string bin = (hux::testing::BinaryDir() / "bin" / "hux-afd-replay").string();
  const std::string errFile = (scratch.Path() / "stderr").string();
  const std::string cmd = bin + " " + args + " 2>" + errFile;
  Output o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return o;
  }
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    o.out.append(buf.data(), n);
  }
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  o.err = hux::testing::ReadFile(errFile);
  return o;
}

std::string fixture() {
  return (hux::testing::SourceDir() / "tests/fixtures/afd/disk_stall.csv").string();
}

TEST(AfdReplayTest, FindsTheInjectedDiskStall) {
  hux::testing::TempDir scratch;
  Output o = replay("--json " + fixture(), scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(hux::testing::CompareGolden("afd_replay_disk_stall.json", o.out), "");
  auto faults = nlohmann::json::parse(o.out);
  ASSERT_EQ(faults.size(), 1u);
  const auto& f = faults[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) {
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"detector", "duration", "end", "peak_severity", "start"}));
  EXPECT_EQ(f["detector"], "stall:disk");
  EXPECT_EQ(f["start"], 1700010000u);  // the first row of the injected stall
  ASSERT_TRUE(f["end"].is_number());
  EXPECT_EQ(f["duration"].get<double>(), f["end"].get<double>() - f["start"].get<double>());
  EXPECT_GE(f["peak_severity"].get<double>(), 6.0);

  Output text = replay(fixture(), scratch);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("stall:disk start=1700010000 end=", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\n1 fault\n"), std::string::npos);
}

// The rows flagged are exactly those whose throughput is below the selected throughput
// model's interval and whose concurrency is above the concurrency model's.
TEST(AfdReplayTest, IntervalsExplainEveryFaultRow) {
  hux::testing::TempDir scratch;
  Output o = replay("--intervals " + fixture(), scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  int withIntervals = 0, faults = 0, warming = 0;
  while (std::getline(lines, line)) {
    if (line.find("optimizer:") != std::string::npos) {
      ++warming;
      EXPECT_EQ(line.find("FAULT"), std::string::npos) << line;
      continue;
    }
    // "<time> t=<x> c=<y> t_interval=(<lo>, <hi>) c_interval=(<lo>, <hi>)[ FAULT]"
    long long ts = 0;
    double t = 0, c = 0, tLow = 0, tHigh = 0, cLow = 0, cHigh = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lld t=%lf c=%lf t_interval=(%lf, %lf) c_interval=(%lf, %lf)%n",
                    &ts, &t, &c, &tLow, &tHigh, &cLow, &cHigh, &consumed) != 7) {
      continue;
    }
    const std::string rest = line.substr(static_cast<size_t>(consumed));
    if (!rest.empty() && rest != " FAULT") {
      continue;
    }
    ++withIntervals;
    if (rest == " FAULT") {
      ++faults;
      EXPECT_LT(t, tLow) << line;
      EXPECT_GT(c, cHigh) << line;
    }
  }
  EXPECT_GT(warming, 30);          // no verdict while warming up or while no model qualifies
  EXPECT_GT(withIntervals, 5000);  // the disk models qualify after about 9,500 rows
  EXPECT_GT(faults, 0);
}

TEST(AfdReplayTest, PileUpStillOngoingAtTheEnd) {
  hux::testing::TempDir scratch;
  std::string csv = "time,throughput,concurrency\n";
  for (int i = 0; i < 70; ++i) {
    csv += std::to_string(100 + i) + ",5," + (i == 65 ? "300" : "100") + "\n";
  }
  const std::string file = scratch.WriteFile("pile.csv", csv);
  Output o = replay("--detector=pile-up --json " + file, scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            R"([{"detector":"pile-up","start":159,"end":null,"duration":11,"peak_severity":30}])"
            "\n");
}

TEST(AfdReplayTest, BadInputNamesTheLine) {
  struct Case {
    const char* name;
    std::string content;
    std::string args;
    std::string want;  // substring of the error
    int status = 1;    // 2: a usage error, found before the file is read
  };
  const std::string head = "time,throughput,concurrency\n";
  const Case cases[] = {
      {"wrong header", "t,x,y\n1,2,3\n", "", ":1: want the header time,throughput,concurrency"},
      {"empty file", "", "", "empty input"},
      {"letters", head + "1,2,3\n2,abc,3\n", "", ":3: bad throughput \"abc\""},
      {"two fields", head + "1,2\n", "", ":2: want 3 fields"},
      {"four fields", head + "1,2,3,4\n", "", ":2: too many fields"},
      {"negative time", head + "-5,2,3\n", "", ":2: bad time \"-5\""},
      {"time beyond 32 bits", head + "4294967296,2,3\n", "", ":2: bad time"},
      {"long line", head + "1,2," + std::string(5000, '3') + "\n", "", ":2: line longer than"},
      {"unknown detector", head, "--detector=stall:disk:x",
       "afd: unknown detector \"stall:disk:x\"", 2},
  };
  hux::testing::TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = scratch.WriteFile("bad.csv", c.content);
    Output o = replay(c.args + " " + file, scratch);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  Output missing = replay(scratch.Str() + "/nope.csv", scratch);
  EXPECT_EQ(missing.status, 1);
  Output usage = replay("", scratch);
  EXPECT_EQ(usage.status, 2);
}

TEST(AfdReplayTest, OddValuesAndTimesAreFedAsTheyCome) {
  hux::testing::TempDir scratch;
  std::string csv = "time,throughput,concurrency\r\n";
  const char* values[] = {"NaN", "nan", "+Inf", "-inf", "1e308", "0", "-3.5", " 7 "};
  for (int i = 0; i < 400; ++i) {
    // Timestamps that repeat and go back.
    csv +=
        std::to_string(1000 + (i % 7)) + "," + values[i % 8] + "," + values[(i + 3) % 8] + "\r\n";
  }
  csv += "\n\n";
  const std::string file = scratch.WriteFile("odd.csv", csv);
  for (const char* detector : {"stall:disk", "stall", "pile-up"}) {
    SCOPED_TRACE(detector);
    Output o = replay(std::string("--detector=") + detector + " " + file, scratch);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("fault"), std::string::npos);
  }
}

}  // namespace

namespace plot {

// The panels of one detector column in one section, by series.
struct Column {
  std::vector<pugi::xml_node> panels;
};

std::vector<pugi::xml_node> detectorGroups(const pugi::xml_document& doc, const std::string& name) {
  std::vector<pugi::xml_node> out;
  for (auto x :
       doc.select_nodes(("//g[@class='detector'][@data-detector='" + name + "']").c_str())) {
    out.push_back(x.node());
  }
  return out;
}

std::string allText(const pugi::xml_node& n) {
  std::string s;
  for (auto t : n.select_nodes(".//text")) {
    s += t.node().child_value();
    s += "\n";
  }
  return s;
}

// The picture of the fixture shows, for the disk detector, the whole series and a close-up
// around the stall; in every panel the fault is shaded over exactly its rows, the severity
// stands beside it, the selected models' intervals are drawn, and the axes carry times.
TEST(AfdReplayPlotTest, ShowsTheIntervalsAndTheFaultOfTheDiskStall) {
  hux::testing::TempDir scratch;
  const std::string svg = scratch.Str() + "/stall.svg";
  Output o = replay("--plot=" + svg + " " + fixture(), scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\n1 fault\n"), std::string::npos);  // the report is still printed
  pugi::xml_document doc;
  const auto parsed = doc.load_string(hux::testing::ReadFile(svg).c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  ASSERT_STREQ(doc.document_element().name(), "svg");

  auto groups = detectorGroups(doc, "stall:disk");
  ASSERT_EQ(groups.size(), 2u);  // whole series, around the faults
  for (const auto& g : groups) {
    auto panels = g.select_nodes("g[@class='panel']");
    ASSERT_EQ(panels.size(), 2u);
    for (auto p : panels) {
      SCOPED_TRACE(p.node().attribute("data-series").value());
      auto faults = p.node().select_nodes("rect[@class='fault']");
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_STREQ(faults.first().node().attribute("data-start").value(), "1700010000");
      EXPECT_STREQ(faults.first().node().attribute("data-end").value(), "1700010004");
      const std::string text = allText(p.node());
      EXPECT_NE(text.find("severity 127.3, 4 s from 01:00:00"), std::string::npos) << text;
      EXPECT_NE(text.find("time (UTC), 2023-11-1"), std::string::npos) << text;
      EXPECT_FALSE(p.node().select_nodes(".//path[@class='interval']").empty());
      EXPECT_STRNE(p.node().select_node(".//path[@class='series']").node().attribute("d").value(),
                   "");
    }
  }
  // The close-up is labelled to the second and starts before the stall.
  const auto closeUp = groups[1].select_node("g[@class='panel']").node();
  EXPECT_LT(std::stoul(closeUp.attribute("data-from").value()), 1700010000u);
  // The shading starts where the time axis puts the stall's first second.
  double tickX = -1;
  for (auto t : closeUp.select_nodes(".//text[@class='tick']")) {
    if (std::string(t.node().child_value()) == "01:00:00") {
      tickX = t.node().attribute("x").as_double();
    }
  }
  ASSERT_GE(tickX, 0) << allText(closeUp);
  EXPECT_NEAR(closeUp.select_node(".//rect[@class='fault']").node().attribute("x").as_double(),
              tickX, 0.11);
  // The disk models need a long warm-up: the whole-series panels show where they had none.
  EXPECT_FALSE(groups[0].select_nodes(".//rect[@class='no-verdict']").empty());
}

TEST(AfdReplayPlotTest, DetectorsOfOneSeriesSideBySide) {
  hux::testing::TempDir scratch;
  const std::string svg = scratch.Str() + "/three.svg";
  Output o = replay(
      "--detector=stall:disk,stall --detector=pile-up --plot " + svg + " " + fixture(), scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(hux::testing::ReadFile(svg).c_str()));
  for (const char* name : {"stall:disk", "stall", "pile-up"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(detectorGroups(doc, name).size(), 2u);
  }
  // Columns are laid out left to right, in the order given.
  auto firstX = [&](const std::string& name) {
    return std::stod(
        detectorGroups(doc, name)[0].select_node(".//text").node().attribute("x").value());
  };
  EXPECT_LT(firstX("stall:disk"), firstX("stall"));
  EXPECT_LT(firstX("stall"), firstX("pile-up"));
  // The pile-up detector has no models: its threshold is drawn, and this stall is too short
  // for it, which the picture shows as no fault.
  const auto pileUp = detectorGroups(doc, "pile-up")[0];
  EXPECT_FALSE(pileUp.select_nodes(".//line[@class='threshold']").empty());
  EXPECT_TRUE(pileUp.select_nodes(".//rect[@class='fault']").empty());
  EXPECT_NE(allText(pileUp).find("no fault"), std::string::npos);
  EXPECT_EQ(detectorGroups(doc, "stall")[0].select_nodes(".//rect[@class='fault']").size(), 2u);
}

}  // namespace plot

namespace faults {

using namespace std::chrono_literals;

hux::api::Event stallRecord(std::uint32_t start, const std::string& uuid, double score) {
  hux::api::Event e;
  e.Start = start;
  e.UUID = uuid;
  e.Host = 7;
  e.Type = "Disk Device Stall";
  e.Category = "stall:disk";
  e.Metric = "os.disk.ada0.tput";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = score;
  e.Message = "Disk Stall - Device ada0, Duration 1.000000, Severity 7.500000";
  return e;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const timespec ts{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The listing reads what the agent's fault tracker writes and what its siblings leave in the
// shared directory, and tells each file's place in the exchange.
TEST(AfdReplayFaultsTest, ListsTheFilesOfTheSharedDirectory) {
  hux::testing::TempDir scratch;
  hux::testing::TempDir dir;
  const auto now = static_cast<std::uint32_t>(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  // This agent's own file, written by its tracker.
  hux::runtime::ManualClock clock;
  hux::afd::tracker::Tracker tracker(clock, nullptr);
  tracker.NotifyDir = dir.Str();
  tracker.recordFault(stallRecord(now - 30, "aa11", 7.5),
                      hux::runtime::WallTime(std::chrono::seconds(now)));
  // Siblings' files, in the same format.
  auto sibling = [&](const std::string& name, hux::api::Event e, std::chrono::seconds age) {
    auto text = hux::afd::tracker::EncodeFaultFile(e);
    ASSERT_TRUE(text.Ok());
    setAge(dir.WriteFile(name, *text), age);
  };
  auto withMeta = stallRecord(now - 900, "bb22", 42.25);
  withMeta.Duration = 17;
  withMeta.Meta = R"({"device":"da3","metrics":["os.disk.da3.avg_ios_in_progress"]})";
  sibling("hux-aggregator-bb22.fault", withMeta, 10s);
  sibling("hux-supervisor-cc33.fault", stallRecord(now - 900, "cc33", 9), 600s);
  sibling("hux-aggregator-dd44.fault", stallRecord(now - 5, "dd44", 11), 3s);
  dir.WriteFile("broken-ee55.fault", "{not json");
  ASSERT_EQ(::symlink((dir.Str() + "/hux-aggregator-bb22.fault").c_str(),
                      (dir.Str() + "/link-ff66.fault").c_str()),
            0);
  dir.WriteFile("hux-aggregator-9999.fault.tmp", "{}");  // still being written: not listed
  dir.WriteFile("notes.txt", "");
  dir.WriteFile(
      "hux-os-metrics.log",
      "2026/12/20 08:00:00 [INFO] pid[12] acknowledged fault hux-aggregator-dd44.fault\n");

  Output o = replay("--faults=" + dir.Str() + " --json", scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  auto list = nlohmann::json::parse(o.out);
  std::map<std::string, nlohmann::json> byFile;
  for (const auto& e : list) {
    byFile[e["file"].get<std::string>()] = e;
  }
  ASSERT_EQ(byFile.size(), 6u) << o.out;
  struct Want {
    const char* file;
    const char* agent;
    const char* state;
    const char* device;
    double duration;
    double severity;
  };
  const Want wants[] = {
      {"hux-os-metrics-aa11.fault", "hux-os-metrics", "own", "ada0", 1, 7.5},
      {"hux-aggregator-bb22.fault", "hux-aggregator", "recent", "da3", 17, 42.25},
      {"hux-supervisor-cc33.fault", "hux-supervisor", "stale", "ada0", 1, 9},
      {"hux-aggregator-dd44.fault", "hux-aggregator", "acknowledged", "ada0", 1, 11},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const auto& e = byFile[w.file];
    EXPECT_EQ(e["agent"], w.agent);
    EXPECT_EQ(e["state"], w.state);
    EXPECT_EQ(e["device"], w.device);
    EXPECT_EQ(e["duration"].get<double>(), w.duration);
    EXPECT_EQ(e["severity"].get<double>(), w.severity);
  }
  EXPECT_EQ(byFile["hux-os-metrics-aa11.fault"]["start"], now - 30);
  EXPECT_EQ(byFile["broken-ee55.fault"]["state"], "unreadable");
  // Read as the tracker reads: never through a link.
  EXPECT_EQ(byFile["link-ff66.fault"]["state"], "unreadable");

  Output text = replay("--faults " + dir.Str(), scratch);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("AGENT", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("42.2 recent"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n6 fault files in "), std::string::npos) << text.out;

  Output missing = replay("--faults=" + dir.Str() + "/nope", scratch);
  EXPECT_EQ(missing.status, 1);
}

}  // namespace faults
