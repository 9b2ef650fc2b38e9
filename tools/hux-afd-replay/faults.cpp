#include "faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "afd/tracker/fault_file.h"
#include "afd/tracker/tracker.h"
#include "text/json_writer.h"
#include "text/text.h"

namespace hux::afd::replay {
namespace {

// More than any healthy directory holds; the watcher itself looks at 1024 per tick.
constexpr std::size_t kMaxListed = 4096;
// The tail of the log searched for acknowledgements: the lines of the last hours, not a
// rotated file's worth of reading.
constexpr std::streamoff kLogTail = 4 << 20;

struct Entry {
  std::string name;
  std::string agent;
  std::string device;
  std::uint32_t start = 0;
  double duration = 0;
  double score = 0;
  std::string state;
  std::string problem;  // why the file is unreadable
  bool decoded = false;
};

std::string utc(std::uint32_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Only printable ASCII of a text that came from a file anyone in the directory could write:
// it goes to an operator's terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The device of a disk fault: the metadata's "device" when the record carries it (records
// sent to the service do), else the device part of its os.disk.<device>.tput metric (the
// files are written at a fault's first observation, before the metadata exists).
std::string deviceOf(const api::Event& e) {
  if (!e.Meta.empty()) {
    auto meta = nlohmann::json::parse(e.Meta, nullptr, false);
    if (meta.is_object() && meta.contains("device") && meta["device"].is_string()) {
      return meta["device"].get<std::string>();
    }
  }
  const std::string_view m = e.Metric;
  constexpr std::string_view prefix = "os.disk.";
  const auto dot = m.rfind('.');
  if (m.starts_with(prefix) && dot != std::string_view::npos && dot > prefix.size()) {
    return std::string(m.substr(prefix.size(), dot - prefix.size()));
  }
  return "";
}

// The writer of a file: the name up to "-<uuid>.fault" (each agent names its files
// "<agent>-<uuid>.fault"), or the part before the last '-'.
std::string agentOf(const std::string& name, const std::string& uuid) {
  const std::string tail = "-" + uuid + ".fault";
  if (!uuid.empty() && name.size() > tail.size() && name.ends_with(tail)) {
    return name.substr(0, name.size() - tail.size());
  }
  const auto dash = name.rfind('-');
  return dash == std::string::npos || dash == 0 ? "" : name.substr(0, dash);
}

// The names this agent logged as acknowledged ("... acknowledged fault <name>").
std::set<std::string> acknowledgedInLog(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return names;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > kLogTail) {
    in.seekg(size - kLogTail);
    std::string partial;
    std::getline(in, partial);  // the cut line
  } else {
    in.seekg(0);
  }
  constexpr std::string_view marker = "] acknowledged fault ";
  std::string line;
  while (std::getline(in, line)) {
    // "<date> <time> [INFO] pid[N] acknowledged fault <name>": find the text after the pid.
    const auto pid = line.find("] pid[");
    const auto at = line.find(marker, pid == std::string::npos ? 0 : pid + 6);
    if (at != std::string::npos) {
      names.insert(line.substr(at + marker.size()));
    }
  }
  return names;
}

}  // namespace

runtime::Status ListFaults(const FaultListOptions& o, runtime::WallTime now, std::ostream& out) {
  const int dirFd = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return runtime::Error("open " + o.dir + ": " + std::strerror(errno));
  }
  std::vector<std::string> names;
  bool complete = true;
  auto listed = tracker::ListFaultFiles(dirFd, o.dir, "", kMaxListed, names, complete);
  if (!listed.Ok()) {
    ::close(dirFd);
    return listed;
  }
  const std::set<std::string> acked = acknowledgedInLog(
      o.logFile.empty() ? text::JoinPath({o.dir, o.agentName + ".log"}) : o.logFile);

  std::vector<Entry> entries;
  for (const std::string& name : names) {
    Entry e;
    e.name = name;
    const std::string path = text::JoinPath({o.dir, name});
    auto data = tracker::ReadFaultFile(dirFd, path, name);
    struct stat st {};
    const bool stated = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!data.Ok()) {
      e.state = "unreadable";
      e.problem = data.Err().Message();
    } else if (auto rec = tracker::DecodeFaultFile(*data); !rec.Ok()) {
      e.state = "unreadable";
      e.problem = rec.Err().Message();
    } else {
      e.decoded = true;
      e.agent = agentOf(name, rec->UUID);
      e.device = deviceOf(*rec);
      e.start = rec->Start;
      e.duration = rec->Duration;
      e.score = rec->Score;
    }
    if (e.agent.empty()) {
      e.agent = agentOf(name, "");
    }
    if (e.state.empty()) {
      const bool recent =
          stated && runtime::WallTime(std::chrono::seconds(st.st_mtim.tv_sec)) >= now - o.interlude;
      if (name.find(o.agentName) != std::string::npos) {
        e.state = "own";
      } else if (acked.count(name) != 0) {
        e.state = "acknowledged";
      } else {
        e.state = recent ? "recent" : "stale";
      }
    }
    entries.push_back(std::move(e));
  }
  ::close(dirFd);

  const auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (o.json) {
    text::JsonWriter w;
    w.BeginArray();
    for (const Entry& e : entries) {
      w.BeginObject();
      w.Key("file").String(e.name);
      w.Key("agent").String(e.agent);
      w.Key("state").String(e.state);
      if (e.decoded) {
        w.Key("device").String(e.device);
        w.Key("start").Uint(e.start);
        w.Key("duration").Number(e.duration);
        w.Key("severity").Number(e.score);
      } else {
        w.Key("problem").String(e.problem);
      }
      w.EndObject();
    }
    w.EndArray();
    out << w.Str() << "\n";
    return {};
  }
  // Fixed columns first; the file name (and any reason) last, whatever its length.
  char line[256];
  std::snprintf(line, sizeof line, "%-16s %-8s %-19s %8s %8s %9s %-12s ", "AGENT", "DEVICE",
                "START (UTC)", "AGO", "DURATION", "SEVERITY", "STATE");
  out << line << "FILE\n";
  for (const Entry& e : entries) {
    const std::string agent = printable(e.agent).substr(0, 16);
    if (!e.decoded) {
      std::snprintf(line, sizeof line, "%-16s %-8s %-19s %8s %8s %9s %-12s ", agent.c_str(), "-",
                    "-", "-", "-", "-", e.state.c_str());
      out << line << printable(e.name) << " (" << printable(e.problem) << ")\n";
      continue;
    }
    const std::string ago = text::FormatDuration(std::chrono::seconds(nowSec - e.start));
    const std::string device = e.device.empty() ? "-" : printable(e.device).substr(0, 32);
    std::snprintf(line, sizeof line, "%-16s %-8s %-19s %8s %7gs %9.1f %-12s ", agent.c_str(),
                  device.c_str(), utc(e.start).c_str(), ago.c_str(), e.duration, e.score,
                  e.state.c_str());
    out << line << printable(e.name) << "\n";
  }
  out << entries.size() << (entries.size() == 1 ? " fault file" : " fault files") << " in "
      << printable(o.dir) << (complete ? "" : " (more not listed)") << "\n";
  return {};
}

}  // namespace hux::afd::replay
