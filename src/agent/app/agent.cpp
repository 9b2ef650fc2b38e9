#include "agent/app/agent.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

#include "afd/events/event_detection.h"
#include "afd/tracker/tracker.h"
#include "aggregator/sender.h"
#include "api/agent_logger.h"
#include "agent/app/cleanup.h"
#include "agent/app/tasks.h"
#include "api/client.h"
#include "checkin/checkin.h"
#include "agent/aws/amazon.h"
#include "agent/aws/ec2_tags.h"
#include "cloud/aws/ssm.h"
#include "cloud/gcp/credentials.h"
#include "agent/gcp/monitor.h"
#include "common/exit.h"
#include "common/filenames.h"
#include "config/env.h"
#include "log/log.h"
#include "net/net_setup.h"
#include "agent/options/options.h"
#include "polytick/ticker.h"
#if HUX_PROFILER
#include "prof/profile.h"
#endif
#include "robustly/robustly.h"
#include "runtime/channel.h"
#include "runtime/failure.h"
#include "runtime/task.h"
#include "signals/signals.h"
#include "sys/locking/locking.h"
#include "sys/privileges.h"
#include "sys/sysctl_access.h"
#include "tags/syncer.h"
#include "telemetry/sample.h"
#include "variables/variables.h"

namespace hux::agent {

namespace {

using namespace std::chrono_literals;
using SampleQueue = runtime::Channel<telemetry::Sample>;
namespace opts = options;

// Applies to each sample queue separately, so up to 800 samples can be waiting in the two
// together.
constexpr std::size_t kSampleQueueCapacity = 400;
// Sizes both fault queues created here. The tracker's header has capacity constants of its own
// with the same value, and a change to those does not reach these queues.
constexpr std::size_t kFaultEventQueueCapacity = 5;

// The API client is created before the network set-up installs the process-wide transport,
// so it reaches the transport through this indirection, whatever is installed when a request
// is made. Requests made through one with a stop latch are abandoned when it closes (a
// caller's own cancel latch takes its place: none of the callers here brings one).
class DefaultTransport final : public net::HttpClient {
 public:
  explicit DefaultTransport(runtime::Latch* stop = nullptr) : stop_(stop) {}
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req,
                                        runtime::Latch* cancel) override {
    return net::DefaultHttpClient().Do(req, cancel != nullptr ? cancel : stop_);
  }

 private:
  runtime::Latch* stop_;
};

// Everything the tasks share. Created once in Run and never destroyed: Run never returns,
// and the process ends with the tasks still running.
struct Agent {
  sys::Platform& platform;
  runtime::Clock& clock;
  std::string name{opts::kAgentName};
  std::string version{opts::kVersion};

  // Closed by the clean-up step: every request of the tasks it stops is abandoned, so a
  // task waiting on a service that does not answer can still see its tick queue close.
  runtime::Latch stopping;
  DefaultTransport transport{&stopping};
  std::unique_ptr<api::Client> client;
  // The shutdown event's own way to the service, which the clean-up leaves alone: it is
  // sent while the clean-up runs, and only it may keep the shutdown waiting.
  DefaultTransport shutdownTransport;
  std::unique_ptr<api::Client> shutdownClient;
  api::AgentLogger apiLogger;
  std::unique_ptr<checkin::Checkin> checkins;
  // Read through `this` when a robust task begins, not when it is requested. All its fields must
  // therefore be set before the first goRobust call, as run does.
  robustly::RunOptions robust;

  SampleQueue detectionQueue{kSampleQueueCapacity};
  SampleQueue aggregatorQueue{kSampleQueueCapacity};
  // One signal per sample queue. Each token is taken out just before the task that will signal
  // completion is started. With system metrics disabled startSystemTasks never runs, so the
  // detection token stays where it is, matching the absence of a detection task.
  DoneSignals done;
  // Links event detection with the tracker's recorder: detectEvents is given this queue and
  // Tracker::Start takes it as `faults`. The tracker needs both of its queues to outlive its
  // tasks, which holds because this object is never destroyed.
  runtime::Channel<api::Event> faultEvents1{kFaultEventQueueCapacity};
  runtime::Channel<api::Event> faultEvents2{kFaultEventQueueCapacity};
  polytick::TickerPtr ticker;
  std::unique_ptr<afd::tracker::Tracker> tracker;
  // Written only by the starting thread, without a lock, and finished before the SendVarsToAPI
  // task that reads it is started. A property added after that point would race with the report.
  std::map<std::string, std::string> hostProperties;
  // Owned here because newAwsEnvironment receives it as a plain reference, so it has to live as
  // long as awsEnv.
  std::shared_ptr<net::HttpClient> imdsHttp;
  std::unique_ptr<aws::Environment> awsEnv;
  std::shared_ptr<tags::Syncer> tagSyncer;
  signals::ShutdownInputs shutdown;

  Agent(sys::Platform& p, runtime::Clock& c) : platform(p), clock(c) {}

  // The default limit of zero means no time-out. The Cloud Monitoring task is the one caller that
  // sets a limit, of six minutes. Requires `checkins`, which run creates before any task that
  // calls this.
  checkin::StatePtr state(const std::string& stateName, runtime::Duration limit = 0s) {
    return checkins->StartWithTimeout(stateName, limit);
  }

  // Starts a task that runs `fn` under the robust runner with the process-wide settings.
  void goRobust(const std::string& taskName, std::function<void()> fn) {
    // The function is moved into the task, so it survives the caller's return. As the runner may
    // call it again after a failure, whatever a run needs, such as a state or subscription, should
    // be acquired inside it.
    runtime::Go(taskName, [this, fn = std::move(fn)] { robustly::Run(clock, fn, robust); });
  }

  // A robust task that holds a check-in state for its whole run (Exit on every way out).
  void goWithState(const std::string& taskName, const std::string& stateName,
                   std::function<void(checkin::State&)> fn) {
    goRobust(taskName, [this, stateName, fn = std::move(fn)] {
      // Started inside the robust function, so that a restart after a failure begins a new state
      // instead of continuing one that the guard has already exited.
      auto st = state(stateName);
      checkin::ExitGuard exitGuard(*st);
      fn(*st);
    });
  }

  // Starts the rows of the task table of one phase.
  void startTable(TaskPhase phase) {
    TaskEnv env{platform, clock, ticker, aggregatorQueue, detectionQueue, name};
    TaskStarter starter{
        [this](const std::string& task, std::function<void()> fn) {
          goRobust(task, std::move(fn));
        },
        [](const std::string& task, std::function<void()> fn) {
          runtime::Go(task, std::move(fn));
        },
        [this](const std::string& n) { return state(n); }};
    StartTasks(phase, env, opts::Values(), starter);
  }

  // 23: the variables report, once, retried until sent.
  void sendVars(const std::map<std::string, std::string>& properties) {
    variables::ReportFn report = [this](std::uint64_t host, const variables::VariableSet& vars)
        -> runtime::Result<variables::ReportOutcome> {
      auto r = client->Hosts.ReportVariables(host, vars);
      if (!r.Ok()) {
        return *r.Err;
      }
      // An answer without a decoded response still counts as an outcome: its status code is passed
      // on with an empty status text.
      return variables::ReportOutcome{r.StatusCode(), r.Response ? r.Response->Status : ""};
    };
    variables::SendVarsTask(platform.Sysctl(), report, properties, opts::Values().hostId,
                            *ticker, [this](const std::string& n) { return state(n); });
  }

  // The start-up steps, in the order run takes them.
  void configInit(const std::vector<std::string>& args);
  void takeInstanceLock(const opts::AgentOptions& o);
  void fillRobustSettings(const opts::AgentOptions& o);
  void startSignalHandler();
  void logHostSystem();
  void reportConfig(const opts::AgentOptions& o);
  void startProfileUploads();
  void checkInAtStartup(const opts::AgentOptions& o);
  void startTasks();
  void startSystemTasks();
  void addCurrentUser();
  void startEc2Monitor();
  void startCloudTags(const opts::AgentOptions& o);
  bool cleanup(signals::Stage& stage);
  [[noreturn]] void run(const std::vector<std::string>& args);
};

// The AWS layer's surroundings: the process environment, the process-wide transport for the
// services, a direct short-limit client for instance metadata, and the plain default logger
// (standard error, which the file log output captures).
std::unique_ptr<aws::Environment> newAwsEnvironment(runtime::Clock& clock, net::HttpClient& http,
                                                    net::HttpClient& imds) {
  return std::make_unique<aws::Environment>(aws::Environment{
      config::Getenv,
      [](const std::string& name, const std::string& value) {
        // The last argument of setenv replaces a value that is already set. The result is 0 on
        // success, otherwise the errno of the failed call.
        return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
      },
      clock, http, imds,
      [&clock](const std::string& line) {
        const std::time_t secs = std::chrono::system_clock::to_time_t(clock.Now());
        std::tm tm{};
        // The re-entrant form is needed because several tasks can log at once, and plain localtime
        // returns shared storage.
        localtime_r(&secs, &tm);
        // The stamp "YYYY/MM/DD HH:MM:SS " takes 20 characters plus the terminator, so 32 bytes
        // are enough.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
        std::string text = stamp + line;
        // The stamp in front keeps the text from being empty even for an empty line, so back() is
        // valid here. A line that already ends in a newline does not get a second one.
        if (text.back() != '\n') {
          text.push_back('\n');
        }
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      }});
}

void Agent::configInit(const std::vector<std::string>& args) {
  imdsHttp = aws::NewImdsHttpClient(clock);
  awsEnv = newAwsEnvironment(clock, transport, *imdsHttp);
  opts::InitHooks hooks;
  hooks.parameterStore = aws::NewParameterStoreFactory(*awsEnv);
  hooks.createApiClient = [this](const opts::AgentOptions& o) {
    client = std::make_unique<api::Client>(transport, o.apiToken);
    shutdownClient = std::make_unique<api::Client>(shutdownTransport, o.apiToken);
    for (api::Client* c : {client.get(), shutdownClient.get()}) {
      c->SetBaseUri(o.apiUri);
      c->SetReadOnly(o.dryRun);
    }
  };
  hooks.netSetup = [this](const std::string& proxyUri, bool overrideOsCerts, bool skipCerts) {
    return net::NetSetup(net::NetOptions{proxyUri, overrideOsCerts, skipCerts}, config::Getenv,
                         clock);
  };
  hooks.fetchConfigFromApi = [this](std::uint64_t hostId, std::string_view agentName)
      -> runtime::Result<std::map<std::string, std::string>> {
    auto got = client->Agents.GetConfig(hostId, std::string(agentName));
    if (!got.Ok()) {
      return *got.Err;
    }
    return got.Value;
  };
  hooks.setApiClientLogger = [this] {
    client->SetLogger(&apiLogger);
    shutdownClient->SetLogger(&apiLogger);
  };

  auto outcome = opts::configInit(args, hooks);
  if (!outcome.exit) {
    return;
  }
  if (outcome.status == 0) {
    common::ExitProcess(0);
  }
  if (outcome.status == 1) {
    log::Fatalf("%s", outcome.message);
  }
  common::Fatalln(outcome.status, outcome.message);
}

bool Agent::cleanup(signals::Stage& stage) {
  stopping.Close();
  return CleanUp(stage, Pipeline{*ticker, detectionQueue, done.detection, aggregatorQueue,
                                 done.sender});
}

void Agent::startTasks() {
  // 3: check-in loop; then the sender-done token is taken back (DoneSignals).
  goRobust("SendLoop", [this] {
    polytick::Subscription sub(ticker->Subscribe("SendLoop"));
    checkins->SendLoop(opts::Values().apiToken, opts::Values().hostId, sub->C());
  });
  (void)done.sender.Recv();

  // 4: aggregator sender.
  goRobust("SendToAggregator", [this] {
    const opts::AgentOptions& v = opts::Values();
    aggregator::Logger logger{[](const std::string& line) { log::Printf("%s", line); },
                              [](const std::string& line) { log::Fatalf("%s", line); }};
    aggregator::SendToAggregator(clock, v.aggrUri.Items(), v.aggrBinProto, name,
                                 aggregatorQueue, &done.sender, logger,
                                 [this](const std::string& n) { return state(n); });
  });

  // 5 to 8: the collectors of every configuration.
  startTable(TaskPhase::kAlways);

  // 9: the context canceller, which ends the Cloud Monitoring import when the ticker stops.
  auto gcpContext = std::make_shared<runtime::Latch>();
  runtime::Go("gcpContextCanceller", [this, gcpContext] {
    runtime::Select().Closed(ticker->StopCh(), [] {}).Closed(*gcpContext, [] {}).Wait();
    gcpContext->Close();
  });
  // 10: Cloud Monitoring. Off Google Cloud the default-credentials lookup fails at once and
  // the task ends with one information line.
  runtime::Go("StackDriver", [this, gcpContext] {
    // On every way out: the state exits, the context is cancelled, the subscription goes.
    polytick::Subscription sub(ticker->DrySubscribe("StackDriver"));
    struct Cancel {
      runtime::Latch& context;
      ~Cancel() { context.Close(); }
    } cancel{*gcpContext};
    auto st = state(sub->Name(), 6min);
    checkin::ExitGuard exitGuard(*st);
    gcp::MonitorEnv env{clock, config::Getenv, net::DefaultHttpClient()};
    auto status =
        gcp::Monitor(env, gcpContext, "", opts::Values().hostId, "",
                     gcp::MonitoredResourceType::kComputeInstance, "", aggregatorQueue, *st);
    if (!status.Ok()) {
      if (status.Err().Message().find(gcp::kNoDefaultCredentials) != std::string::npos) {
        log::Println("StackDriver failed:", status.Err());
      } else {
        log::Warnln("StackDriver failed:", status.Err());
      }
    } else {
      log::Printf("StackDriver exited");
    }
  });
}

void Agent::startSystemTasks() {
  const opts::AgentOptions& o = opts::Values();

  // 11 to 18: the system collectors.
  startTable(TaskPhase::kSystemMetrics);

  // 19: fault tracker.
  (void)state("faultTracker.Start");
  tracker = std::make_unique<afd::tracker::Tracker>(
      clock, [this](const std::string& n) { return state(n); },
      [this](const std::function<void()>& loop) { robustly::Run(clock, loop, robust); });
  tracker->NotifyDir = o.logDir;
  tracker->Interlude = o.faultInterlude;
  tracker->FaultFileName = name + "-%s.fault";
  tracker->Host = o.hostId;
  tracker->AgentName = name;
  tracker->Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
                 faultEvents1, faultEvents2);
  (void)done.detection.Recv();  // the token back (DoneSignals)

  // 20: event detection; closing detection-done tells the clean-up step it has drained.
  goWithState("detectEvents", "detectEvents", [this](checkin::State& st) {
    const opts::AgentOptions& v = opts::Values();
    afd::events::EventEnv env{clock, client->Events,
                              [this](const std::string& n) { return state(n); },
                              afd::events::EventOptions{}, nullptr};
    env.options.hostId = v.hostId;
    env.options.diskFullThresholdWarn = v.diskFullThresholdWarn;
    env.options.diskFullThresholdCrit = v.diskFullThresholdCrit;
    env.options.duplicateEventDelay =
        std::chrono::duration_cast<std::chrono::seconds>(v.duplicateEventDelay);
    env.options.disableDiskFaultDetection = v.disableDiskFaultDetection;
    afd::events::detectEvents(faultEvents1, detectionQueue, aggregatorQueue, st, env);
    done.detection.Close();
  });
}

// One agent per host: a second instance would double every sample. A child of the
// supervisor is kept single by the supervisor itself.
void Agent::takeInstanceLock(const opts::AgentOptions& o) {
  if (locking::IsSupervisorChild()) {
    return;
  }
  bool heldElsewhere = false;
  auto locked =
      locking::LockProcess(o.lockDir, text::Sprintf("%s_%d", name, o.hostId), &heldElsewhere);
  if (!locked.Ok() && heldElsewhere) {
    // Not through the logger: with the file output, standard error already points into
    // the log file.
    common::StartExitWatchdog(5);
    std::fputs("another instance appears to be running\n", stderr);
    std::fflush(stderr);
    common::ExitProcess(5);
  }
  if (!locked.Ok()) {
    // Any lock file that cannot be opened or locked ends the agent with the lock's status,
    // the one a supervisor watches for; the line tells this cause from another instance.
    common::Fatalln(5, "cannot take the single-instance lock: " + locked.Err().Message());
  }
}

void Agent::fillRobustSettings(const opts::AgentOptions& o) {
  robust.RateLimit = o.robustRate;
  robust.Timeout = o.robustTimeout;
  robust.RetryDelay = 0s;
  robust.PrintStack = true;
  robust.Logger = [](const std::string& report) { log::Warnf("%s", report); };
}

// 1: the signal handler, which sends the shutdown event and runs the clean-up step.
void Agent::startSignalHandler() {
  shutdown.agentName = name;
  shutdown.version = version;
  shutdown.clock = &clock;
  shutdown.sendShutdownEvent = [this](const std::string& text) {
    checkin::SendShutdownEvent(shutdownClient->Events, clock, opts::Values().hostId, text);
  };
  shutdown.cleanup = [this](signals::Stage& stage) { return cleanup(stage); };
  runtime::Go("signals", [this] { signals::HandleAgentSignals(shutdown); });
}

void Agent::logHostSystem() {
  auto release = sys::SysctlByName(platform.Sysctl(), "kern.osrelease");
  log::Println("OS:", "freebsd", release.Ok() ? *release : std::string());
  if (!sys::CurrentProcessHasPrivileges(1 | 4)) {
    log::Warnln("running as non-root/admin");
  }
}

// The options in force and where each came from; a failure is no reason not to start.
void Agent::reportConfig(const opts::AgentOptions& o) {
  api::ConfigData data;
  for (const auto& [optName, current] : opts::Registry().CurrentConfig()) {
    data.Elems[optName] = api::ConfigElem{current.Value, current.Source, current.Sensitive};
  }
  auto reported = client->Agents.ReportConfig(o.hostId, name, data);
  if (!reported.Ok()) {
    log::Warnf("can't report config to API: %s", *reported.Err);
  }
}

// 2: profile uploads.
void Agent::startProfileUploads() {
#if HUX_PROFILER
  runtime::Go("Profile", [this] {
    auto ended =
        prof::Profile(client->Agents, opts::Values().hostId, name, opts::Values().profiling, clock);
    log::Println(ended.Ok() ? std::string("<nil>") : ended.Err().Message());
  });
#else
  runtime::Go("Profile", [] { log::Println("profile uploads are not available in this build"); });
#endif
}

void Agent::checkInAtStartup(const opts::AgentOptions& o) {
  checkins->Setup(name, version, std::string(opts::BuildDescription()), *client);
  checkins->Send(o.hostId);
  checkin::SendStartupEvent(client->Events, clock, o.hostId, name, version);
}

// The current user's name, a host property of the variables report.
void Agent::addCurrentUser() {
  errno = 0;
  const struct passwd* pw = ::getpwuid(::geteuid());  // seam-ok: the current user's name
  if (pw != nullptr && pw->pw_name != nullptr && pw->pw_name[0] != '\0') {
    hostProperties["osUsername"] = pw->pw_name;
  } else {
    log::Warnf("cannot determine current user: %#v / %v",
               pw ? std::string(pw->pw_name ? pw->pw_name : "") : std::string("<nil>"),
               runtime::Error(errno ? std::strerror(errno) : "unknown user"));
  }
}

// 21: the EC2 monitor; start-up waits for the instance's identity (or its absence), whose
// parts become host properties.
void Agent::startEc2Monitor() {
  auto identity = std::make_shared<aws::HostInfoQueue>(1);
  runtime::Go("MonitorEC2", [this, identity] {
    auto st = state("MonitorEC2");
    checkin::ExitGuard exitGuard(*st);
    polytick::Subscription sub(ticker->Subscribe("MonitorEC2"));
    aws::MonitorEC2(detectionQueue, *identity, opts::Values().hostId, sub->C(), *st, *awsEnv);
  });
  const aws::host::AWSHostInfo info = identity->Recv().value_or(aws::host::AWSHostInfo{});
  for (const auto& [key, value] : {std::pair{"awsEc2InstanceType", info.InstanceType},
                                   std::pair{"awsEc2InstanceRegion", info.Region},
                                   std::pair{"awsEc2InstanceAccount", info.AccountID}}) {
    if (!value.empty()) {
      hostProperties[key] = value;
    }
  }
}

// 22: the cloud tags task, with the tag syncer it feeds.
void Agent::startCloudTags(const opts::AgentOptions& o) {
  tagSyncer = tags::NewSyncer(
      o.hostId, ticker->Subscribe("TagSyncer"),
      [this](std::uint64_t host, const api::TagsPayload& p) {
        return client->Hosts.ModifyTags(host, p);
      },
      o.tagsSyncMode);
  auto sub = ticker->Subscribe("CloudTags");
  auto queue = tagSyncer->AddSource(sub->Name());
  const auto interval = std::chrono::duration_cast<std::chrono::seconds>(o.cloudTagsInterval);
  runtime::Go("CloudTags", [this, sub, queue, interval] {
    // On every way out: the state exits, the tags queue closes, the subscription goes.
    polytick::Subscription held(sub);
    struct Close {
      std::function<void()> close;
      ~Close() { close(); }
    } closeQueue{[queue] { queue->Close(); }};
    auto st = state(sub->Name());
    checkin::ExitGuard exitGuard(*st);
    aws::tags::MonitorEC2Tags(*queue, *sub, interval, *awsEnv);
  });
}

void Agent::run(const std::vector<std::string>& args) {
  configInit(args);
  opts::AgentOptions& o = opts::MutableValues();
  takeInstanceLock(o);
  fillRobustSettings(o);

  log::Printf("%s version %s starting, sending to %v", name, version, o.aggrUri.Items());
  ticker = polytick::New(clock, 1s, 1s);
  checkins = std::make_unique<checkin::Checkin>(clock);
  startSignalHandler();

  logHostSystem();
  if (o.fetchConfig) {
    reportConfig(o);
  }
  if (!o.profiling.empty()) {
    startProfileUploads();
  }
  checkInAtStartup(o);

  o.aggrUri.Replace(common::ReplacePathPartSlice(o.aggrUri.Items(), "{RUNDIR}", o.runDir));
  startTasks();
  if (o.disableSystemMetrics) {
    log::Printf("System metrics disabled");
    runtime::Go("SendVarsToAPI", [this] { sendVars({}); });
    runtime::Latch().Wait();
  }
  startSystemTasks();

  addCurrentUser();
  if (o.enableCloudwatch) {
    startEc2Monitor();
  }
  if (o.enableCloudTags) {
    startCloudTags(o);
  }
  runtime::Go("SendVarsToAPI", [this] { sendVars(hostProperties); });

  runtime::Latch().Wait();  // nothing closes it: the signal handler ends the process
  std::abort();
}

}  // namespace

// The platform and clock are kept by reference and used by every part of the agent, so the caller
// must keep both alive until the process ends.
void Run(sys::Platform& platform, runtime::Clock& clock, const std::vector<std::string>& args) {
  // Never destroyed: the tasks keep using it until the process exits.
  auto* agent = new Agent(platform, clock);
  agent->run(args);
}

}  // namespace hux::agent
