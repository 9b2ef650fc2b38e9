#include "api/json_bodies.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/json_out.h"
#include "text/json_reader.h"

namespace hux::api {

namespace {

void WriteJson(JsonOut& w, const std::string& s) { w.String(s); }

template <class T>
void writeList(JsonOut& w, const std::optional<std::vector<T>>& v) {
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *v) {
    WriteJson(w, e);
  }
  w.EndArray();
}

template <class T>
void writeList(JsonOut& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) {
    WriteJson(w, e);
  }
  w.EndArray();
}

void writeMap(JsonOut& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    w.Null();
  } else {
    WriteJson(w, *m);
  }
}

}  // namespace

// ---- encoders (keys in the service's order)

void WriteJson(JsonOut& w, const std::map<std::string, std::string>& v) {
  w.BeginObject();
  for (const auto& [k, val] : v) {
    w.Key(k).String(val);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("status").String(v.Status);
  w.Key("event").String(v.Event);
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void WriteJson(JsonOut& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid").Int(v.Pid);
  w.Key("version").String(v.Version);
  w.Key("started").Uint(v.Started);
  w.Key("sha").String(v.Sha);
  w.Key("ts").Uint(v.Ts);
  w.Key("tasks");
  writeList(w, v.Tasks);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Event& v) {
  w.BeginObject();
  w.Key("start").Uint(v.Start);
  w.Key("uuid").String(v.UUID);
  w.Key("host").Uint(v.Host);
  w.Key("type").String(v.Type);
  if (!v.Category.empty()) {
    w.Key("category").String(v.Category);
  }
  w.Key("group").String(v.Group);
  w.Key("metric").String(v.Metric);
  w.Key("duration").Double(v.Duration);
  w.Key("level").String(v.Level);
  w.Key("score").Double(v.Score);
  w.Key("digest").String(std::to_string(v.Digest));
  w.Key("message").String(v.Message);
  w.Key("meta").String(v.Meta);
  if (!v.Action.empty()) {
    w.Key("action").String(v.Action);
  }
  if (v.Alert != 0) {
    w.Key("alert").Uint(v.Alert);
  }
  if (v.Internal) {
    w.Key("internal").Bool(true);
  }
  if (v.Resolved) {
    w.Key("resolved").Bool(true);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  if (v.Value) {
    w.String(*v.Value);
  } else {
    w.Null();
  }
  if (!v.Source.empty()) {
    w.Key("source").String(v.Source);
  }
  if (v.Sensitive) {
    w.Key("sensitive").Bool(true);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems").BeginObject();
  for (const auto& [name, elem] : v.Elems) {
    w.Key(name);
    WriteJson(w, elem);
  }
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonOut& w, const Tag& v) {
  w.BeginObject();
  w.Key("key").String(v.Key);
  w.Key("value").String(v.Value);
  w.EndObject();
}

void WriteJson(JsonOut& w, const TagsPayload& v) {
  w.BeginObject();
  w.Key("additions");
  writeList(w, v.Additions);
  w.Key("removals");
  writeList(w, v.Removals);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Agent& v) {
  w.BeginObject();
  w.Key("agent").String(v.AgentName);
  w.Key("osHost").String(v.OsHost);
  w.Key("targetHost").String(v.TargetHost);
  w.Key("version").String(v.Version);
  w.Key("currentVersion").String(v.CurrentVersion);
  w.Key("cdnPath").String(v.CdnPath);
  w.Key("checksum").String(v.Checksum);
  w.Key("checksumSha256").String(v.ChecksumSha256);
  w.Key("autoUpgrade").Bool(v.AutoUpgrade);
  w.Key("isSupervisor").Bool(v.IsSupervisor);
  w.Key("running").Bool(v.Running);
  w.Key("enabled").Bool(v.Enabled);
  w.Key("active").Bool(v.Active);
  w.Key("needsRestart").Bool(v.NeedsRestart);
  w.Key("commandsPending").Int(v.CommandsPending);
  w.Key("status").String(v.Status);
  w.Key("lastSuccessTs").Uint(v.LastSuccessTs);
  w.Key("lastErrorTs").Uint(v.LastErrorTs);
  w.Key("lastErrorDesc").String(v.LastErrorDesc);
  w.Key("lastErrorEvent").String(v.LastErrorEvent);
  w.Key("lastSeen").Uint(v.LastSeen);
  if (!v.Config.empty()) {
    w.Key("config");
    WriteJson(w, v.Config);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const AgentFeature& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("description").String(v.Description);
  w.Key("state").String(v.State);
  w.Key("severity").String(v.Severity);
  w.Key("extra").String(v.Extra);
  if (!v.Attributes.empty()) {
    w.Key("attributes");
    WriteJson(w, v.Attributes);
  }
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Command& v) {
  w.BeginObject();
  w.Key("id").Uint(v.Id);
  w.Key("command").String(v.CommandText);
  w.Key("result").String(v.Result);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Host& v) {
  w.BeginObject();
  w.Key("id").Uint(v.Id);
  w.Key("uuid").String(v.UUID);
  w.Key("created").Uint(v.Created);
  w.Key("updated").Uint(v.Updated);
  w.Key("deleted").Uint(v.Deleted);
  w.Key("lastSeen").Uint(v.LastSeen);
  w.Key("parent").Uint(v.Parent);
  w.Key("cluster").Uint(v.Cluster);
  w.Key("name").String(v.Name);
  if (v.DisplayName) {
    w.Key("displayName").String(*v.DisplayName);
  }
  w.Key("bindings");
  writeList(w, v.Bindings);
  w.Key("type").String(v.Type);
  w.Key("description").String(v.Description);
  w.Key("status").String(v.Status);
  w.Key("tags");
  writeMap(w, v.Tags);
  w.Key("os").String(v.Os);
  w.Key("arch").String(v.Arch);
  if (!v.Options.empty()) {
    w.Key("options");
    WriteJson(w, v.Options);
  }
  if (!v.Credentials.empty()) {
    w.Key("credentials");
    WriteJson(w, v.Credentials);
  }
  w.Key("discovered").Bool(v.Discovered);
  w.Key("hidden").Bool(v.Hidden);
  w.Key("isNameUnique").Bool(v.IsNameUnique);
  w.EndObject();
}

void WriteJson(JsonOut& w, const HostAgents& v) {
  w.BeginObject();
  w.Key("host");
  WriteJson(w, v.HostRecord);
  w.Key("agents");
  writeList(w, v.Agents);
  w.EndObject();
}

void WriteJson(JsonOut& w, const HostAgentsRequest& v) {
  w.BeginObject();
  if (v.Parent != 0) {
    w.Key("parent").Uint(v.Parent);
  }
  w.Key("data");
  writeList(w, v.Data);
  w.EndObject();
}

void WriteJson(JsonOut& w, const MetricPoint& v) {
  w.BeginObject();
  w.Key("X").Int(v.X);
  w.Key("Y").Double(v.Y);
  w.EndObject();
}

void WriteJson(JsonOut& w, const MetricSeries& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("startts").Uint(v.StartTs);
  w.Key("points");
  writeList(w, v.Points);
  w.EndObject();
}

void WriteJson(JsonOut& w, const HostMetrics& v) {
  w.BeginObject();
  w.Key("host").Uint(v.Host);
  w.Key("metrics");
  writeList(w, v.Metrics);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Assert& v) {
  w.BeginObject();
  w.Key("id").Uint(v.Id);
  w.Key("host").Uint(v.Host);
  w.Key("assertType").String(v.AssertType);
  w.Key("checkTs").Uint(v.CheckTs);
  w.Key("lastSeen").Uint(v.LastSeen);
  w.Key("passed").Bool(v.Passed);
  w.Key("suppressed").Bool(v.Suppressed);
  w.Key("userSuppressed").Bool(v.UserSuppressed);
  w.Key("condition").String(v.Condition);
  w.Key("message").String(v.Message);
  w.Key("severity").String(v.Severity);
  if (v.ObjectsID != 0) {
    w.Key("objectsID").Uint(v.ObjectsID);
  }
  if (!v.Objects.empty()) {
    // Raw JSON is only inserted when it parses (within the nesting that dump() can walk), so
    // a bad value cannot break the body.
    nlohmann::json objects;
    if (text::ReadJson(v.Objects, objects).Ok()) {
      w.Key("objects").Raw(objects.dump());
    } else {
      w.Key("objects").Null();
    }
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const Query& v) {
  w.BeginObject();
  w.Key("id").String(std::to_string(v.Id));
  w.Key("created").Uint(v.Created);
  w.Key("type").String(v.Type);
  w.Key("digest").String(v.Digest);
  w.Key("tags");
  writeMap(w, v.Tags);
  w.EndObject();
}

void WriteJson(JsonOut& w, const RuleResult& v) {
  w.BeginObject();
  w.Key("id").String(v.Id);
  if (!v.Message.empty()) {
    w.Key("message").String(v.Message);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const ExplainError& v) {
  w.BeginObject();
  w.Key("code").Int(v.Code);
  w.Key("codeStr").String(v.CodeStr);
  w.Key("message").String(v.Message);
  w.EndObject();
}

void WriteJson(JsonOut& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("query").String(std::to_string(v.QueryId));
  w.Key("db").String(v.Db);
  w.Key("user").String(v.User);
  w.Key("origin").String(v.Origin);
  w.Key("applicationName").String(v.ApplicationName);
  w.Key("host").Uint(v.Host);
  w.Key("ts").Uint(v.Ts);
  w.Key("latency").Double(v.Latency);
  w.Key("text").String(v.Text);
  w.Key("truncated").Bool(v.Truncated);
  if (!v.SampleError.empty()) {
    w.Key("sampleerror").String(v.SampleError);
  }
  if (!v.SampleWarnings.empty()) {
    w.Key("samplewarnings");
    writeList(w, v.SampleWarnings);
  }
  if (!v.Plan.empty()) {
    w.Key("plan").String(v.Plan);
  }
  w.Key("FailedRules");
  writeList(w, v.FailedRules);
  if (v.Explain) {
    w.Key("explainError");
    WriteJson(w, *v.Explain);
  }
  if (!v.ConnectionId.empty()) {
    w.Key("connectionId").String(v.ConnectionId);
  }
  if (!v.TextEmptyReason.empty()) {
    w.Key("textEmptyReason").String(v.TextEmptyReason);
  }
  w.EndObject();
}

void WriteJson(JsonOut& w, const DeadlockSample& v) {
  w.BeginObject();
  w.Key("query").String(v.QueryText);
  w.Key("text").String(v.Text);
  w.EndObject();
}

void WriteJson(JsonOut& w, const Deadlock& v) {
  w.BeginObject();
  w.Key("id").Uint(v.Id);
  w.Key("host").Uint(v.Host);
  w.Key("ts").Uint(v.Ts);
  w.Key("hostType").String(v.HostType);
  if (!v.DatabaseName.empty()) {
    w.Key("databaseName").String(v.DatabaseName);
  }
  if (!v.DatabaseVersion.empty()) {
    w.Key("databaseVersion").String(v.DatabaseVersion);
  }
  w.Key("details").String(v.Details);
  if (!v.Queries.empty()) {
    w.Key("queries");
    writeList(w, v.Queries);
  }
  if (!v.Samples.empty()) {
    w.Key("samples");
    writeList(w, v.Samples);
  }
  w.EndObject();
}

template <class T>
runtime::Result<std::string> EncodeJson(const T& v) {
  JsonOut w;
  WriteJson(w, v);
  if (w.Failed()) {
    return runtime::Error(w.Failure());
  }
  return w.Take();
}

template <class T>
runtime::Result<std::string> EncodeJsonList(const std::vector<T>& v) {
  JsonOut w;
  writeList(w, v);
  if (w.Failed()) {
    return runtime::Error(w.Failure());
  }
  return w.Take();
}

template runtime::Result<std::string> EncodeJson(const AgentStatus&);
template runtime::Result<std::string> EncodeJson(const Event&);
template runtime::Result<std::string> EncodeJson(const ConfigData&);
template runtime::Result<std::string> EncodeJson(const TagsPayload&);
template runtime::Result<std::string> EncodeJson(const std::map<std::string, std::string>&);
template runtime::Result<std::string> EncodeJson(const Command&);
template runtime::Result<std::string> EncodeJson(const Host&);
template runtime::Result<std::string> EncodeJson(const HostAgentsRequest&);
template runtime::Result<std::string> EncodeJson(const Query&);
template runtime::Result<std::string> EncodeJson(const QuerySample&);
template runtime::Result<std::string> EncodeJson(const Deadlock&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<Agent>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<AgentFeature>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<Assert>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<HostMetrics>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<Query>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<QuerySample>&);
template runtime::Result<std::string> EncodeJsonList(const std::vector<Deadlock>&);

// ---- decoders

namespace {

using nlohmann::json;

template <class T>
runtime::Status decodeList(const json& j, std::vector<T>& out);

// Walks one JSON object into a record, keeping the first type error.
class Reader {
 public:
  Reader(const json& j, std::optional<runtime::Error>& err) : j_(j), err_(err) {
    if (!j_.is_object() && !j_.is_null()) {
      fail("", "object");
    }
  }

  const json* find(const char* key) {
    if (!j_.is_object()) {
      return nullptr;
    }
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  void Str(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "string", v);
      }
    }
  }
  void OptStr(const char* key, std::optional<std::string>& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "string", v);
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, "bool", v);
      }
    }
  }
  template <class T>
  void Int(const char* key, T& out) {
    if (const json* v = find(key)) {
      IntValue(*v, key, out);
    }
  }
  // A decimal string holding an unsigned number.
  void DecimalString(const char* key, std::uint64_t& out) {
    if (const json* v = find(key)) {
      std::string s = v->is_string() ? v->get<std::string>() : "";
      char* end = nullptr;
      errno = 0;
      unsigned long long n = s.empty() || s[0] == '-' ? 0 : std::strtoull(s.c_str(), &end, 10);
      if (!v->is_string() || s.empty() || s[0] == '-' || end != s.c_str() + s.size() ||
          errno != 0) {
        fail(key, "uint64 in a string", v);
      } else {
        out = n;
      }
    }
  }
  void Double(const char* key, double& out) {
    if (const json* v = find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        fail(key, "float64", v);
      }
    }
  }
  void StrMap(const char* key, std::map<std::string, std::string>& out) {
    if (const json* v = find(key)) {
      if (auto st = DecodeJson(*v, out); !st.Ok() && !err_) {
        err_ = st.Err();
      }
    }
  }
  void OptStrMap(const char* key, std::optional<std::map<std::string, std::string>>& out) {
    if (find(key) != nullptr) {
      out.emplace();
      StrMap(key, *out);
    }
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    if (const json* v = find(key)) {
      if (!v->is_array()) {
        fail(key, "[]string", v);
        return;
      }
      for (const auto& e : *v) {
        if (e.is_string()) {
          out.push_back(e.get<std::string>());
        } else if (!e.is_null()) {
          fail(key, "string", &e);
          return;
        } else {
          out.emplace_back();
        }
      }
    }
  }
  void OptStrList(const char* key, std::optional<std::vector<std::string>>& out) {
    if (find(key) != nullptr) {
      out.emplace();
      StrList(key, *out);
    }
  }
  template <class T>
  void List(const char* key, std::optional<std::vector<T>>& out) {
    if (const json* v = find(key)) {
      out.emplace();
      if (auto st = decodeList(*v, *out); !st.Ok() && !err_) {
        err_ = st.Err();
      }
    }
  }
  template <class T>
  void Record(const char* key, T& out) {
    if (const json* v = find(key)) {
      if (auto st = DecodeJson(*v, out); !st.Ok() && !err_) {
        err_ = st.Err();
      }
    }
  }

  template <class T>
  void IntValue(const json& v, const char* key, T& out) {
    bool ok = false;
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      ok = n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (ok) {
        out = static_cast<T>(n);
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      ok = std::numeric_limits<T>::is_signed ? (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                                n <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                                             : n >= 0;
      if (ok) {
        out = static_cast<T>(n);
      }
    }
    if (!ok) {
      fail(key, std::numeric_limits<T>::is_signed ? "int" : "unsigned int", &v);
    }
  }

  void fail(const char* key, const char* want, const json* got = nullptr) {
    if (err_) {
      return;
    }
    std::string kind = got == nullptr ? std::string(j_.type_name()) : std::string(got->type_name());
    if (got != nullptr && got->is_number()) {
      kind = "number";
    }
    std::string where = *key != 0 ? std::string(" field \"") + key + "\"" : std::string(" value");
    err_ = runtime::Error("json: cannot unmarshal " + kind + " into" + where + " of type " + want);
  }

 private:
  const json& j_;
  std::optional<runtime::Error>& err_;
};

template <class T>
runtime::Status decodeList(const json& j, std::vector<T>& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_array()) {
    return runtime::Error(std::string("json: cannot unmarshal ") + j.type_name() +
                          " into value of type list");
  }
  out.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (auto st = DecodeJson(e, item); !st.Ok()) {
      return st;
    }
    out.push_back(std::move(item));
  }
  return {};
}

runtime::Status done(const std::optional<runtime::Error>& err) {
  if (err) {
    return *err;
  }
  return {};
}

}  // namespace

runtime::Status DecodeJson(const json& j, std::map<std::string, std::string>& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return runtime::Error(std::string("json: cannot unmarshal ") + j.type_name() +
                          " into value of type map[string]string");
  }
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_null()) {
      out[k] = "";
    } else {
      std::string kind = v.is_number() ? "number" : v.type_name();
      return runtime::Error("json: cannot unmarshal " + kind + " into value of type string");
    }
  }
  return {};
}

runtime::Status DecodeJson(const json& j, Agent& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Str("agent", out.AgentName);
  r.Str("osHost", out.OsHost);
  r.Str("targetHost", out.TargetHost);
  r.Str("version", out.Version);
  r.Str("currentVersion", out.CurrentVersion);
  r.Str("cdnPath", out.CdnPath);
  r.Str("checksum", out.Checksum);
  r.Str("checksumSha256", out.ChecksumSha256);
  r.Bool("autoUpgrade", out.AutoUpgrade);
  r.Bool("isSupervisor", out.IsSupervisor);
  r.Bool("running", out.Running);
  r.Bool("enabled", out.Enabled);
  r.Bool("active", out.Active);
  r.Bool("needsRestart", out.NeedsRestart);
  r.Int("commandsPending", out.CommandsPending);
  r.Str("status", out.Status);
  r.Int("lastSuccessTs", out.LastSuccessTs);
  r.Int("lastErrorTs", out.LastErrorTs);
  r.Str("lastErrorDesc", out.LastErrorDesc);
  r.Str("lastErrorEvent", out.LastErrorEvent);
  r.Int("lastSeen", out.LastSeen);
  r.StrMap("config", out.Config);
  return done(err);
}

runtime::Status DecodeJson(const json& j, AgentList& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.List("data", out.Data);
  r.Int("expires", out.Expires);
  return done(err);
}

runtime::Status DecodeJson(const json& j, Command& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("id", out.Id);
  r.Str("command", out.CommandText);
  r.Str("result", out.Result);
  return done(err);
}

runtime::Status DecodeJson(const json& j, std::vector<Command>& out) { return decodeList(j, out); }

runtime::Status DecodeJson(const json& j, Host& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("id", out.Id);
  r.Str("uuid", out.UUID);
  r.Int("created", out.Created);
  r.Int("updated", out.Updated);
  r.Int("deleted", out.Deleted);
  r.Int("lastSeen", out.LastSeen);
  r.Int("parent", out.Parent);
  r.Int("cluster", out.Cluster);
  r.Str("name", out.Name);
  r.OptStr("displayName", out.DisplayName);
  r.OptStrList("bindings", out.Bindings);
  r.Str("type", out.Type);
  r.Str("description", out.Description);
  r.Str("status", out.Status);
  r.OptStrMap("tags", out.Tags);
  r.Str("os", out.Os);
  r.Str("arch", out.Arch);
  r.StrMap("options", out.Options);
  r.StrMap("credentials", out.Credentials);
  r.Bool("discovered", out.Discovered);
  r.Bool("hidden", out.Hidden);
  r.Bool("isNameUnique", out.IsNameUnique);
  return done(err);
}

runtime::Status DecodeJson(const json& j, std::vector<Host>& out) { return decodeList(j, out); }

namespace {
runtime::Status decodeHostAgents(const json& j, HostAgents& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Record("host", out.HostRecord);
  r.List("agents", out.Agents);
  return done(err);
}
runtime::Status decodeCallResult(const json& j, CallResult& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("statusCode", out.StatusCode);
  r.Str("description", out.Description);
  return done(err);
}
}  // namespace

runtime::Status DecodeJson(const json& j, HostAgents& out) { return decodeHostAgents(j, out); }
runtime::Status DecodeJson(const json& j, CallResult& out) { return decodeCallResult(j, out); }

runtime::Status DecodeJson(const json& j, HostAgentsResponse& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.List("data", out.Data);
  r.List("results", out.Results);
  return done(err);
}

runtime::Status DecodeJson(const json& j, RuleResult& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Str("id", out.Id);
  r.Str("message", out.Message);
  return done(err);
}

runtime::Status DecodeJson(const json& j, ExplainError& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("code", out.Code);
  r.Str("codeStr", out.CodeStr);
  r.Str("message", out.Message);
  return done(err);
}

runtime::Status DecodeJson(const json& j, QuerySample& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.DecimalString("query", out.QueryId);
  r.Str("db", out.Db);
  r.Str("user", out.User);
  r.Str("origin", out.Origin);
  r.Str("applicationName", out.ApplicationName);
  r.Int("host", out.Host);
  r.Int("ts", out.Ts);
  r.Double("latency", out.Latency);
  r.Str("text", out.Text);
  r.Bool("truncated", out.Truncated);
  r.Str("sampleerror", out.SampleError);
  r.StrList("samplewarnings", out.SampleWarnings);
  r.Str("plan", out.Plan);
  r.List("FailedRules", out.FailedRules);
  if (r.find("explainError") != nullptr) {
    out.Explain.emplace();
    r.Record("explainError", *out.Explain);
  }
  r.Str("connectionId", out.ConnectionId);
  r.Str("textEmptyReason", out.TextEmptyReason);
  return done(err);
}

runtime::Status DecodeJson(const json& j, std::vector<QuerySample>& out) {
  return decodeList(j, out);
}

runtime::Status DecodeJson(const json& j, WaitTypeExclusions& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.OptStrList("data", out.Data);
  return done(err);
}

runtime::Status DecodeJson(const json& j, HostID& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("id", out.Id);
  r.Str("hash", out.Hash);
  r.Int("env", out.Env);
  return done(err);
}

runtime::Status DecodeJson(const json& j, MetricPoint& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("X", out.X);
  r.Double("Y", out.Y);
  return done(err);
}

runtime::Status DecodeJson(const json& j, MetricSeries& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Str("name", out.Name);
  r.Int("startts", out.StartTs);
  r.List("points", out.Points);
  return done(err);
}

runtime::Status DecodeJson(const json& j, HostMetrics& out) {
  std::optional<runtime::Error> err;
  Reader r(j, err);
  r.Int("host", out.Host);
  r.List("metrics", out.Metrics);
  return done(err);
}

runtime::Status DecodeJson(const json& j, std::vector<HostMetrics>& out) {
  return decodeList(j, out);
}

}  // namespace hux::api
