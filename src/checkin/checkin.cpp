#include "checkin/checkin.h"

#include <unistd.h>

#include <exception>

#include "log/log.h"
#include "runtime/failure.h"
#include "runtime/task.h"
#include "telemetry/ident.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace hux::checkin {

std::string ShaFromBuild(const std::string& description) {
  auto pos = description.rfind(' ');
  if (pos == std::string::npos || pos == 0) {
    return "";
  }
  return description.substr(pos + 1);
}

// ---- the one kind of State

class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  checkinState(Checkin& owner, std::string name) : owner_(owner), name_(std::move(name)) {}

  void CondOk(bool ok) override { setState(ok ? kOK : kError, ""); }
  void Error(const std::string& text) override { setState(kError, text); }
  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      // The task is failing: record it, and never throw while unwinding.
      std::lock_guard<std::mutex> lock(mux_);
      if (exited_) {
        return;
      }
      setStateLocked(kError, "");
      setStateLocked(kExited, "");
      return;
    }
    setState(kExited, "");
  }
  std::string Get() override { return owner_.GetState(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard<std::mutex> lock(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& text) override { setState(kUnfinished, text); }
  void Warn(const std::string& text) override { setState(kWarn, text); }

  // Watchdog of a state with a time limit; runs as a task of its own.
  void manage(runtime::Duration limit);
  void startClock() {
    std::lock_guard<std::mutex> lock(mux_);
    lastTs_ = owner_.clock_.Monotonic();
    timed_ = true;
  }
  void wake() { waiter_.Notify(); }

 private:
  void setState(const std::string& word, const std::string& text) {
    std::lock_guard<std::mutex> lock(mux_);
    if (exited_) {
      throw runtime::Panic("checkin " + word + " for exited " + name_);
    }
    setStateLocked(word, text);
  }
  void setStateLocked(const std::string& word, const std::string& text) {
    std::string stored = owner_.Update(name_, word, text);
    if (timed_) {
      lastTs_ = owner_.clock_.Monotonic();
    }
    if (word == kExited) {
      exited_ = true;
      waiter_.Notify();  // the watchdog has nothing left to watch
    }
    if (cb_) {
      cb_(stored);
    }
  }

  Checkin& owner_;
  const std::string name_;
  std::mutex mux_;
  bool timed_ = false;  // only tasks with a time limit track their last report
  runtime::MonoTime lastTs_{};
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  runtime::Waiter waiter_;
};

void checkinState::manage(runtime::Duration limit) {
  runtime::Clock& clock = owner_.clock_;
  runtime::Duration sleep = limit;
  bool timedOut = false;
  std::optional<runtime::MonoTime> lastWarning;
  runtime::MonoTime reportAtTimeout{};
  std::unique_lock<std::mutex> lock(mux_);
  while (!exited_) {
    waiter_.Reset();  // under mux_, so an Exit from now on is not missed
    lock.unlock();
    bool closing;
    {
      std::lock_guard<std::mutex> dl(owner_.dogMu_);
      closing = owner_.closing_;
    }
    if (!closing) {
      clock.WaitUntil(waiter_, clock.Monotonic() + sleep);
    }
    {
      std::lock_guard<std::mutex> dl(owner_.dogMu_);
      closing = owner_.closing_;
    }
    lock.lock();
    if (exited_ || closing) {
      break;
    }
    runtime::MonoTime now = clock.Monotonic();
    if (timedOut && lastTs_ != reportAtTimeout) {
      // The task reported after its timeout: a new silence is a new timeout, even when
      // this wake-up comes after the limit has passed again.
      timedOut = false;
    }
    runtime::Duration elapsed = now - lastTs_;
    if (elapsed < limit) {
      sleep = limit - elapsed;
      timedOut = false;
      continue;
    }
    if (!timedOut) {
      std::string stored = owner_.Update(name_, kTimeout, "");
      if (cb_) {
        cb_(stored);
      }
    }
    if (!lastWarning || now - *lastWarning >= kTimeoutWarnEvery) {
      log::Warnln("checkin timeout for", name_);
      lastWarning = now;
    }
    sleep = limit;
    timedOut = true;
    reportAtTimeout = lastTs_;
  }
}

// ---- Checkin

Checkin::Checkin(runtime::Clock& clock) : clock_(clock) {}

Checkin::~Checkin() {
  std::vector<std::shared_ptr<checkinState>> live;
  {
    std::lock_guard<std::mutex> lock(dogMu_);
    closing_ = true;
    for (auto& w : watched_) {
      if (auto s = w.lock()) {
        live.push_back(std::move(s));
      }
    }
  }
  for (auto& s : live) {
    s->wake();
  }
  live.clear();
  std::unique_lock<std::mutex> lock(dogMu_);
  dogCv_.wait(lock, [this] { return dogs_ == 0; });
}

void Checkin::watchdogStarted() {
  std::lock_guard<std::mutex> lock(dogMu_);
  ++dogs_;
}

void Checkin::watchdogEnded() {
  std::lock_guard<std::mutex> lock(dogMu_);
  --dogs_;
  dogCv_.notify_all();
}

void Checkin::Setup(const std::string& agentName, const std::string& version,
                    const std::string& buildDescription, api::Client& client) {
  std::lock_guard<std::mutex> lock(mu_);
  template_ = api::AgentStatus{};
  template_.Pid = static_cast<std::int64_t>(::getpid());
  template_.Version = version;
  template_.Started = ts::Now(clock_);
  template_.Sha = ShaFromBuild(buildDescription);
  client_ = &client;
  agentName_ = agentName;
}

StatePtr Checkin::StartWithTimeout(const std::string& name, runtime::Duration limit) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<checkinState>(*this, name);
  Update(name, kStarted, "");
  if (limit > runtime::Duration::zero()) {
    state->startClock();
    {
      std::lock_guard<std::mutex> lock(dogMu_);
      watched_.push_back(state);
      ++dogs_;
    }
    // The watchdog holds the state; it ends at its next wake-up after Exit.
    runtime::Go("checkin." + name, [this, state, limit] {
      state->manage(limit);
      watchdogEnded();
    });
  }
  return state;
}

std::string Checkin::Update(const std::string& name, const std::string& word,
                            const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string stored = word;
  auto it = tasks_.find(name);
  if (word == kExited) {
    std::string current = it == tasks_.end() ? "" : it->second.Status;
    if (current.empty() || current == kOK || current == kStarted || current == kExitedOK) {
      stored = kExitedOK;
    } else if (current == kWarn || current == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  tasks_[name] = api::AgentTaskStatus{name, stored, text, ts::Now(clock_)};
  return stored;
}

std::string Checkin::GetState(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? "" : it->second.Status;
}

std::vector<api::AgentTaskStatus> Checkin::Tasks() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<api::AgentTaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [name, entry] : tasks_) {
    out.push_back(entry);
  }
  return out;
}

api::AgentStatus Checkin::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  template_.Ts = ts::Now(clock_);
  api::AgentStatus status = template_;
  std::vector<api::AgentTaskStatus> list;
  list.reserve(tasks_.size());
  for (const auto& [name, entry] : tasks_) {
    list.push_back(entry);
  }
  status.Tasks = std::move(list);
  return status;
}

void Checkin::Send(std::uint64_t hostId) {
  api::AgentStatus status = Status();
  api::Client* client;
  std::string agent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_;
    agent = agentName_;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "check-in not set up");
    return;
  }
  api::ApiResult r = client->Agents.CheckIn(hostId, agent, status);
  if (!r.Ok()) {
    log::Warnln("checkin failed:", *r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Println("checkin OK");
  }
}

Checkin::LoopState Checkin::NewLoopState(const std::string& token, std::uint64_t hostId) {
  LoopState loop;
  // A stable per-agent value, so agents sharing a service spread over the minute.
  loop.seed = static_cast<std::uint32_t>(
      ident::IDFromString(token + ":" + std::to_string(hostId)) & 0xffffffffu);
  return loop;
}

bool Checkin::OnLoopTick(LoopState& loop, std::uint64_t hostId, polytick::Tick tick) {
  const ts::Ts now = ts::FromTime(tick);
  // The planned time is never more than 118 s ahead (a second of the minute after the next
  // whole minute); further ahead means the wall clock was stepped back, and waiting for it
  // would silence the check-ins for as long as the step.
  const bool steppedBack = loop.next != 0 && loop.next > now && loop.next - now > 119;
  if (loop.next != 0 && loop.next > now && !steppedBack) {
    return false;
  }
  Send(hostId);
  ts::Ts base = ts::Ceil(ts::Now(clock_), 60);
  loop.next = ts::RandomlyWithinNext(base, 60, loop.seed);
  log::Debugln("\tCheckin done! Go again at", ts::Time(loop.next));
  return true;
}

void Checkin::SendLoop(const std::string& token, std::uint64_t hostId,
                       polytick::TickChannel& ticks) {
  LoopState loop = NewLoopState(token, hostId);
  while (auto tick = ticks.Recv()) {
    OnLoopTick(loop, hostId, *tick);
  }
}

// ---- lifecycle events

api::Event LifecycleEvent(runtime::Clock& clock, std::uint64_t hostId, const std::string& type,
                          const std::string& message) {
  api::Event ev;
  ev.Start = ts::Now(clock);
  ev.UUID = uuid::Rand();
  ev.Host = hostId;
  ev.Type = type;
  ev.Level = "info";
  ev.Message = message;
  return ev;
}

void SendStartupEvent(api::EventSender& events, runtime::Clock& clock, std::uint64_t hostId,
                      const std::string& agentName, const std::string& version) {
  api::Event ev = LifecycleEvent(clock, hostId, "Agent Startup",
                                 agentName + " starting version " + version);
  if (events.Create(ev).Ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(api::EventSender& events, runtime::Clock& clock, std::uint64_t hostId,
                       const std::string& message) {
  log::Println("sending shutdown event");
  api::Event ev = LifecycleEvent(clock, hostId, "Agent Shutdown", message);
  api::ApiResult r = events.Create(ev);
  if (!r.Ok()) {
    log::Println("could not send shutdown event:", *r.Err);
  }
}

}  // namespace hux::checkin
