#include "agent/gcp/monitor.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "agent/gcp/metric_unit.h"
#include "agent/gcp/monitor_internal.h"
#include "cloud/gcp/credentials.h"
#include "log/log.h"
#include "runtime/task.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kMonitorsWait = 2s;
// Cloud Monitoring makes a minute's points visible up to four minutes after the minute;
// six minutes leaves room for late ones.
constexpr std::chrono::minutes kSendBehind{6};

int randomMinuteOffset() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int>(8, 54)(rng);
}

// Closes `child` when `parent` closes; ends when either is closed.
void deriveContext(const Context& parent, const Context& child) {
  runtime::Go("gcp.ctx", [parent, child] {
    runtime::Select().Closed(*parent, [] {}).Closed(*child, [] {}).Wait();
    child->Close();
  });
}

// Puts a sample on the queue, giving up when the import is cancelled so that a full queue
// cannot hold up the shutdown.
bool put(SampleQueue& out, telemetry::Sample s, runtime::Latch& ctx) {
  bool sent = false;
  runtime::Select().Send(out, std::move(s), [&] { sent = true; }).Closed(ctx, [] {}).Wait();
  return sent;
}

void metricSender(Import& imp, std::uint64_t hostId, SampleQueue& out, checkin::State& state) {
  auto ticks = getTickerMinuteOffset(imp.clock, imp.ctx, "metricSender", 59);
  while (auto tick = ticks.C().Recv()) {
    const runtime::WallTime to = std::chrono::floor<std::chrono::minutes>(*tick);
    auto minute = imp.registry.TakeMinute(to - kSendBehind);
    bool sent = false;
    if (minute && !minute->empty()) {
      const auto base = static_cast<ts::Ts>(
          std::chrono::duration_cast<std::chrono::seconds>(to.time_since_epoch()).count());
      for (ts::Ts i = 0; i < 60; ++i) {
        telemetry::Sample s = telemetry::NewSample(hostId, base + i);
        for (const auto& [name, value] : *minute) {
          s.Add(name, value, 'g');
        }
        if (!put(out, std::move(s), *imp.ctx)) {
          break;
        }
        sent = true;
      }
    }
    if (sent) {
      state.Ok();
    }
  }
  log::Printf("StackDriver metricSender exiting");
  ticks.Unsubscribe();
}

// The project the credentials name, for a monitor configured without one.
runtime::Result<std::string> defaultProjectId(std::optional<Credentials>& defaults,
                                              const CredentialsEnv& credEnv, runtime::Latch* ctx) {
  if (!defaults) {
    auto d = FindDefaultCredentials(credEnv, kMonitoringReadScope, ctx);
    if (!d) {
      return d.Err();
    }
    defaults = *d;
  }
  std::string id(text::TrimSpace(defaults->projectId));
  if (id.empty()) {
    return runtime::Error("StackDriver unknown ProjectID (oauth2 blank)");
  }
  log::Printf("StackDriver ProjectID defaults to %q", id);
  return id;
}

// A Compute Engine instance without a configured resource id is named by the metadata
// server; without an answer the id stays empty.
void defaultResourceId(MetadataClient& metadata, ResourceDescriptor& rd, runtime::Latch* ctx) {
  auto name = metadata.InstanceName(ctx);
  if (!name) {
    log::Warnf("metadata.InstanceName() failed: %v", name.Err());
  } else if (!name->empty()) {
    rd.ResourceID = *name;
    log::Printf("StackDriver ResourceID defaults to %q", rd.ResourceID);
  } else {
    log::Printf("metadata.InstanceName() returned a blank string");
  }
}

// How one listed metric is imported, registered under its name; none (with the reason
// logged) for a metric whose name, unit, value type or kind the import cannot carry.
std::optional<MonitoredMetric> monitoredMetricFor(const PlainMetricDescriptor& d,
                                                  Registry& registry) {
  auto name = ConvertGCMetricNameToTAMBER(d.Type, d.Unit);
  if (!name) {
    log::Warnf("StackDriver name conversion error for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type,
               d.ValueType, d.Unit, d.MetricKind);
    return std::nullopt;
  }
  auto unit = NormalizeUnit(d.Unit);
  double factor = unit ? UnitFactor(*unit) : 0;
  if (!(factor > 0)) {
    log::Warnf("StackDriver unsupported unit for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type,
               d.ValueType, d.Unit, d.MetricKind);
    return std::nullopt;
  }
  auto adaptor = ValueAdaptorFor(d.ValueType);
  if (!adaptor) {
    if (d.ValueType != "STRING" && d.ValueType != "DISTRIBUTION") {
      log::Warnf("StackDriver unsupported value type for %q  VALUETYPE:%q  UNIT:%q  KIND:%q",
                 d.Type, d.ValueType, d.Unit, d.MetricKind);
    }
    return std::nullopt;
  }
  if (!registry.RegisterMetric(*name, d.MetricKind)) {
    log::Warnf("StackDriver unsupported %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, *name,
               d.ValueType, d.Unit, d.MetricKind);
    return std::nullopt;
  }
  log::Debugf("StackDriver monitoring %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, *name,
              d.ValueType, d.Unit, d.MetricKind);
  return MonitoredMetric{d, *name, factor, *adaptor, *MetricKindFromName(d.MetricKind)};
}

// One monitor task per metric the import can carry; the import's context closes once all of
// them have ended. How many were started.
int startMonitors(const std::shared_ptr<Import>& imp,
                  const std::vector<PlainMetricDescriptor>& list) {
  int monitoring = 0;
  for (const auto& d : list) {
    auto m = monitoredMetricFor(d, imp->registry);
    if (!m) {
      continue;
    }
    imp->monitors.Add();
    ++monitoring;
    runtime::Go("monitorGcMetric", [imp, m = *m] { monitorMetric(imp, m); });
  }
  imp->monitors.Seal();
  // Once every monitor has ended there is nothing left to send.
  runtime::Go("gcp.monitorsDone", [imp] {
    runtime::Select().Closed(imp->monitors.Zero(), [] {}).Closed(*imp->ctx, [] {}).Wait();
    imp->ctx->Close();
  });
  return monitoring;
}

}  // namespace

MinuteTicks getTickerMinuteOffset(runtime::Clock& clock, const Context& ctx,
                                  const std::string& name, int second) {
  auto ticker = polytick::New(clock, 60s, std::chrono::seconds(second))->WithContext(ctx);
  return MinuteTicks{ticker->Subscribe(name)};
}

runtime::Status Monitor(const MonitorEnv& env, Context parent, const std::string& credentialsFile,
                        std::uint64_t hostId, const std::string& projectId,
                        MonitoredResourceType resourceType, const std::string& resourceId,
                        SampleQueue& out, checkin::State& state) {
  log::Printf("Stackdriver configured to monitor ProjectID=%q ResourceType=%v ResourceID=%q",
              projectId, static_cast<int>(resourceType), resourceId);
  auto ctx = std::make_shared<runtime::Latch>();
  deriveContext(parent, ctx);
  struct Cancel {
    Context c;
    ~Cancel() { c->Close(); }
  } cancelOnReturn{ctx};

  MetadataClient metadata(env.clock, env.getenv, env.metadataHttp);
  CredentialsEnv credEnv{env.clock, env.getenv, env.http, metadata};
  std::optional<Credentials> defaults;
  runtime::Result<Credentials> creds =
      credentialsFile.empty() ? FindDefaultCredentials(credEnv, kMonitoringReadScope, ctx.get())
                              : CredentialsFromFile(credentialsFile, credEnv, kMonitoringReadScope);
  if (!creds) {
    return runtime::Error("StackDriver NewMetricClient failed: " + creds.Err().Message());
  }
  if (credentialsFile.empty()) {
    defaults = *creds;
  }

  auto imp = std::make_shared<Import>(
      env.clock, env.minuteOffset ? env.minuteOffset : std::function<int()>(randomMinuteOffset),
      env.stepForTest, ctx,
      MetricClient::FromEnvironment(env.http, env.clock, env.getenv, creds->tokens),
      ResourceDescriptor{projectId, resourceType, resourceId});
  ResourceDescriptor& rd = imp->rd;

  if (rd.ProjectID.empty()) {
    auto id = defaultProjectId(defaults, credEnv, ctx.get());
    if (!id) {
      return id.Err();
    }
    rd.ProjectID = *id;
  }
  if (rd.ResourceID.empty() && rd.ResourceType == MonitoredResourceType::kComputeInstance) {
    defaultResourceId(metadata, rd, ctx.get());
  }

  auto list = GetMetricList(*imp->client, env.clock, rd, ctx.get());
  if (!list) {
    return runtime::Error("getMetricList failed: " + list.Err().Message());
  }
  int monitoring = startMonitors(imp, *list);
  log::Printf("StackDriver: found %d metrics; monitoring %d of them", list->size(), monitoring);

  metricSender(*imp, hostId, out, state);

  if (imp->monitors.Zero().WaitUntil(env.clock, env.clock.Monotonic() + kMonitorsWait)) {
    log::Printf("StackDriver monitorMetric finished");
  } else {
    log::Printf("StackDriver monitorMetric timeout");
  }
  return {};
}

}  // namespace hux::gcp
