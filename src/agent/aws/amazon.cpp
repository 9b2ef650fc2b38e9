#include "agent/aws/amazon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "cloud/aws/service.h"
#include "telemetry/ts.h"
#include "text/format.h"
#include "text/text.h"

namespace hux::aws {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNamespace = "AWS/EC2";
constexpr const char* kMetricNames[] = {"CPUCreditBalance", "CPUCreditUsage"};
constexpr const char* kRootCredentials = "/root/.aws/credentials";

std::string trim(const std::string& s) { return std::string(text::TrimSpace(s)); }

// Absent only when the status query says so; any other failure counts as present.
bool absent(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool queryable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string quoted(const std::string& s) { return text::Sprintf("%q", s); }

}  // namespace

runtime::Result<InstanceIdentityDocument> GetInstanceIdentity(Environment& env) {
  ImdsClient imds(env, env.imdsHttp);
  if (!imds.Available()) {
    return runtime::Error("EC2 metadata not available or agent not running within an EC2 instance");
  }
  auto doc = imds.GetInstanceIdentityDocument();
  if (!doc) {
    return doc.Err();
  }
  if (doc->Region.empty()) {
    auto region = imds.Region();
    if (!region || region->empty()) {
      env.stdlog("EC2 GetRegion failed: " +
                 (region ? std::string("<nil>") : region.Err().Message()));
      if (!region) {
        return region.Err();
      }
      return doc;
    }
    doc->Region = *region;
  }
  if (doc->InstanceID.empty()) {
    env.stdlog("EC2 blank InstanceID");
    return runtime::Error("EC2 blank InstanceID");
  }
  if (auto info = imds.IAMInfo()) {
    env.stdlog("EC2 IAMinfo: aws.EC2IAMInfo{Code:" + quoted(info->Code) +
               ", LastUpdated:" + quoted(info->LastUpdated) +
               ", InstanceProfileArn:" + quoted(info->InstanceProfileArn) +
               ", InstanceProfileID:" + quoted(info->InstanceProfileID) + "}");
  }
  return doc;
}

std::string ExamineEnvVars(Environment& env) {
  std::string s;
  if (env.Get("AWS_ACCESS_KEY_ID").empty() && env.Get("AWS_ACCESS_KEY").empty()) {
    s = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!env.Get("AWS_SECRET_ACCESS_KEY").empty() || !env.Get("AWS_SECRET_KEY").empty()) {
    s = "AWS_*_KEY set";
  } else {
    s = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (std::string f = env.Get("AWS_SHARED_CREDENTIALS_FILE"); !f.empty()) {
    if (absent(f)) {
      return text::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", s, f);
    }
    return text::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", s, f);
  }
  if (!env.Get("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env.Get("AWS_ROLE_ARN").empty()) {
    s += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  if (std::string h = env.Get("HOME"); !h.empty()) {
    const std::string p = text::JoinPath({h, ".aws", "credentials"});
    if (absent(p)) {
      return text::Sprintf("%s; HOME is %s but %s does not exist", s, h, p);
    }
    return text::Sprintf("%s; using HOME for %s", s, p);
  }
  if (std::string u = env.Get("USERPROFILE"); !u.empty()) {
    const std::string p = text::JoinPath({u, ".aws", "credentials"});
    if (absent(p)) {
      return text::Sprintf("%s; USERPROFILE is %s but %s does not exist", s, u, p);
    }
    return text::Sprintf("%s; using USERPROFILE for %s", s, p);
  }
  if (!queryable(kRootCredentials)) {
    return s + "; creds file not found";
  }
  if (int err = env.setenv("AWS_SHARED_CREDENTIALS_FILE", kRootCredentials); err != 0) {
    return text::Sprintf("%s; could not set AWS_SHARED_CREDENTIALS_FILE to %s: %v", s,
                         kRootCredentials, runtime::Error(std::strerror(err)));
  }
  return text::Sprintf("%s; forced AWS_SHARED_CREDENTIALS_FILE to %s", s, kRootCredentials);
}

std::string CwToHUXMetricName(const std::string& prefix, const std::string& ns,
                              const std::string& metricName) {
  enum class Cls { kNone, kUpper, kLower, kDigit };
  std::vector<std::string> parts;
  if (!ns.empty()) {
    parts.push_back(ns);
  }
  parts.push_back(metricName);
  std::string out = prefix;
  for (const std::string& part : parts) {
    if (!out.empty()) {
      out.push_back('.');
    }
    const std::size_t before = out.size();
    const std::size_t n = part.size();
    Cls c = Cls::kNone;
    bool insert = true;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char ch = static_cast<unsigned char>(part[i]);
      if (std::isupper(ch)) {
        if (insert) {
          const bool nextLower = i + 1 < n && std::islower(static_cast<unsigned char>(part[i + 1]));
          // "CPUs" stays cpus: a plural s after capitals opens no new word.
          const bool pluralS = nextLower && i + 2 == n && part[i + 1] == 's';
          if (c == Cls::kLower || (c == Cls::kUpper && nextLower && !pluralS)) {
            out.push_back('_');
            // VolumeIOsPS is volume_iosps: "IOsPS" is one unit, not I_os_ps.
            if (n >= 5 && i == n - 5 && part.compare(i, 5, "IOsPS") == 0) {
              insert = false;
            }
          }
        }
        out.push_back(static_cast<char>(std::tolower(ch)));
        c = Cls::kUpper;
      } else if (std::islower(ch)) {
        out.push_back(static_cast<char>(ch));
        c = Cls::kLower;
      } else if (std::isdigit(ch)) {
        out.push_back(static_cast<char>(ch));
        c = Cls::kDigit;
      } else if (c != Cls::kNone) {
        out.push_back('_');
        c = Cls::kNone;
      }
    }
    if (out.size() > before && out.back() == '_') {
      out.pop_back();
    }
  }
  return out;
}

void SortByLatestCWPoint(std::vector<Datapoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const Datapoint& a, const Datapoint& b) {
    return a.Timestamp.value_or(runtime::WallTime{}) > b.Timestamp.value_or(runtime::WallTime{});
  });
}

namespace {

// Whether the instance publishes either of the credit metrics; every listed name is logged,
// the wanted ones in <>. A failed listing warns.
bool creditMetricsListed(Session& session, const std::vector<Dimension>& dims,
                         checkin::State& state, Environment& env) {
  auto listed = ListMetrics(session, kNamespace, dims);
  if (!listed || !listed->Metrics) {
    env.stdlog("EC2 error trying to list metrics: " +
               (listed ? std::string("<nil>") : listed.Err().Message()));
    state.Warn("");
    return false;
  }
  std::string names;
  bool wanted = false;
  for (const Metric& m : *listed->Metrics) {
    const bool isWanted = m.MetricName == kMetricNames[0] || m.MetricName == kMetricNames[1];
    wanted = wanted || isWanted;
    names += isWanted ? " <" + m.MetricName + ">" : " " + m.MetricName;
  }
  if (!wanted) {
    env.stdlog("EC2 target metrics not found, exiting. Available metrics:" + names);
    return false;
  }
  env.stdlog("EC2 metrics:" + names);
  return true;
}

// The latest minute's statistics of `metric` in the ten minutes up to `at`, as four points;
// false (logged) when CloudWatch answers with an error or no point.
bool appendStatistics(Session& session, const char* metric, const std::vector<Dimension>& dims,
                      runtime::WallTime at, std::vector<telemetry::Specimen>& points,
                      Environment& env) {
  MetricStatisticsInput in{
      kNamespace, metric, dims, at - 600s, at, 60, {"SampleCount", "Sum", "Minimum", "Maximum"}};
  auto got = GetMetricStatistics(session, in);
  if (!got || got->empty()) {
    env.stdlog("EC2 error trying to fetch metrics: " +
               (got ? std::string("<nil>") : got.Err().Message()));
    return false;
  }
  SortByLatestCWPoint(*got);
  const Datapoint& p = got->front();
  const std::string name = CwToHUXMetricName("aws", kNamespace, metric);
  points.push_back({name + ".count", p.SampleCount.value_or(0), 'g'});
  points.push_back({name + ".sum", p.Sum.value_or(0), 'g'});
  points.push_back({name + ".min", p.Minimum.value_or(0), 'g'});
  points.push_back({name + ".max", p.Maximum.value_or(0), 'g'});
  return true;
}

void sendPoints(SampleQueue& out, std::uint64_t hostId, ts::Ts t,
                const std::vector<telemetry::Specimen>& points) {
  telemetry::Sample s{hostId, t, {}};
  for (const auto& p : points) {
    s.Add(p);
  }
  out.Send(std::move(s));
}

}  // namespace

void MonitorEC2(SampleQueue& out, HostInfoQueue& identityQueue, std::uint64_t hostId,
                polytick::TickChannel& ticks, checkin::State& state, Environment& env) {
  struct CloseOnExit {
    HostInfoQueue& q;
    ~CloseOnExit() { q.Close(); }
  } closeOnExit{identityQueue};

  const std::string diag = ExamineEnvVars(env);
  auto identity = GetInstanceIdentity(env);
  if (!identity) {
    env.stdlog(text::Sprintf("EC2 GetInstanceIdentity failed: %s\nEnv diagnostics: %s",
                             identity.Err().Message(), diag));
    return;
  }
  identityQueue.Send(host::AWSHostInfo{trim(identity->AccountID), trim(identity->Region), "",
                                       trim(identity->InstanceType), "", false});
  identityQueue.Close();

  auto session = Session::New(env, identity->Region);
  if (!session) {
    env.stdlog(text::Sprintf("error trying to open session: %s\nEnv diagnostics: %s",
                             session.Err().Message(), diag));
    state.Warn("");
    return;
  }
  const std::vector<Dimension> dims{{"InstanceId", identity->InstanceID}};
  if (!creditMetricsListed(**session, dims, state, env)) {
    return;
  }

  ts::Ts next = 0;
  bool first = true;
  std::vector<telemetry::Specimen> points;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    // Between fetches the last points are repeated at every tick.
    if (t < next) {
      if (!points.empty()) {
        sendPoints(out, hostId, t, points);
      }
      continue;
    }
    const ts::Ts minute = ts::Ceil(t, 60);
    next = ts::RandomlyWithinNext(minute + 20, 40, static_cast<std::uint32_t>(hostId));

    points.clear();
    bool allOk = true;
    for (const char* metric : kMetricNames) {
      if (!appendStatistics(**session, metric, dims, *tick, points, env)) {
        if (first) {
          return;  // the first fetch failing ends the task
        }
        allOk = false;
      }
    }
    first = false;
    if (points.empty()) {
      state.Error("");
      continue;
    }
    state.CondOk(allOk);
    sendPoints(out, hostId, t, points);
  }
}

}  // namespace hux::aws
