#include "prof/profile.h"

#include <functional>
#include <vector>

#include "log/log.h"
#include "prof/cpu_profile.h"
#include "prof/heap_profile.h"
#include "prof/task_profiles.h"
#include "prof/wait_profiles.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::prof {

namespace {

constexpr std::int64_t kHeapSampleBytes = 4096;
constexpr std::int64_t kBlockRateNs = 10;
constexpr std::int64_t kMutexFraction = 10;
// The shortest interval taken: below it the uploads, not the agent's work, would fill it.
constexpr runtime::Duration kMinInterval = std::chrono::seconds(1);

// What a profile type sets up for as long as Profile runs, and how it writes a profile.
struct Kind {
  std::function<std::function<void()>()> setUp;  // returns the undoing
  std::function<runtime::Result<std::string>(runtime::Clock&)> write;
};

bool findKind(const std::string& type, Kind& kind) {
  auto none = [] { return std::function<void()>([] {}); };
  if (type == "cpu") {
    kind = {none, nullptr};  // the interval itself is the profile
  } else if (type == "heap") {
    kind = {[] {
              std::int64_t previous = SetHeapSampleRate(kHeapSampleBytes);
              return std::function<void()>([previous] { SetHeapSampleRate(previous); });
            },
            WriteHeapProfile};
  } else if (type == "block") {
    kind = {[] {
              SetBlockProfileRate(kBlockRateNs);
              return std::function<void()>([] { SetBlockProfileRate(0); });
            },
            WriteBlockProfile};
  } else if (type == "mutex") {
    kind = {[] {
              SetMutexProfileFraction(kMutexFraction);
              return std::function<void()>([] { SetMutexProfileFraction(0); });
            },
            WriteMutexProfile};
  } else if (type == kTaskProfile) {
    kind = {none, WriteTaskProfile};
  } else if (type == kThreadCreateProfile) {
    kind = {none, WriteThreadCreateProfile};
  } else {
    return false;
  }
  return true;
}

struct Undo {
  std::function<void()> fn;
  ~Undo() { fn(); }
};

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) {
      return parts;
    }
    start = at + 1;
  }
}

}  // namespace

runtime::Status Profile(api::AgentsService& agents, std::uint64_t hostId,
                        const std::string& agentName, const std::string& option,
                        runtime::Clock& clock, runtime::Latch* stop) {
  auto parts = splitAll(option, '/');
  if (parts.size() != 2) {
    return runtime::Error(text::Sprintf("prof: option '%s' isn't type/duration", option));
  }
  const std::string& type = parts[0];
  auto interval = text::ParseDuration(parts[1]);
  if (!interval.Ok()) {
    return runtime::Error(
        text::Sprintf("prof: bad duration in option '%s': %v", option, interval.Err()));
  }
  if (*interval < kMinInterval) {
    // Each interval ends in an upload: a zero interval sends profiles back to back without
    // end, and one of a few milliseconds keeps a core busy collecting and sending them.
    return runtime::Error(text::Sprintf("prof: bad duration in option '%s': %v", option,
                                        runtime::Error("interval must be at least 1s")));
  }
  Kind kind;
  if (!findKind(type, kind)) {
    return runtime::Error(text::Sprintf("prof: bad profile type in option '%s'", option));
  }
  Undo undo{kind.setUp()};
  log::Printf("will send %s profile every %v", type, *interval);

  std::string buffer;
  for (;;) {
    if (type == "cpu") {
      if (auto started = StartCpuProfile(clock); !started.Ok()) {
        return runtime::Error(text::Sprintf("prof: error starting CPU profile: %v", started.Err()));
      }
    }
    bool stopped = false;
    runtime::MonoTime deadline = clock.Monotonic() + *interval;
    if (stop != nullptr) {
      stopped = stop->WaitUntil(clock, deadline);
    } else {
      clock.SleepUntil(deadline);
    }
    auto written = type == "cpu" ? StopCpuProfile() : kind.write(clock);
    if (stopped) {
      return {};
    }
    if (!written.Ok()) {
      log::Warnln("error sending", type, "profile:", written.Err());
      continue;
    }
    buffer = std::move(*written);
    auto sent = agents.SendProfile(hostId, agentName, type, buffer);
    if (!sent.Ok()) {
      log::Warnln("error sending", type, "profile:", *sent.Err);
    } else {
      log::Println("sent", type, "profile");
    }
    buffer.clear();
  }
}

}  // namespace hux::prof
