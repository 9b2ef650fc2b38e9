#include "api/endpoints.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/json_bodies.h"
#include "api/json_out.h"
#include "gzip/gzip.h"
#include "text/json_reader.h"

namespace hux::api {

namespace {

// agentPath(7, "db", "/config") gives "/hosts/7/agents/db/config"; `rest` has to bring its own
// leading "/", since none is inserted.
std::string agentPath(std::uint64_t hostId, const std::string& agent, std::string_view rest) {
  return "/hosts/" + std::to_string(hostId) + "/agents/" + agent + std::string(rest);
}

// With the default `rest` the path names the host itself, as Delete and ModifyProperties need.
std::string hostPath(std::uint64_t hostId, std::string_view rest = "") {
  return "/hosts/" + std::to_string(hostId) + std::string(rest);
}

// Carries an error that arose before any request, so the result has an Err but no response.
ApiResult encodingFailure(const runtime::Error& e) {
  ApiResult r;
  r.Err = e;
  return r;
}

// One request with a JSON body (or none) and no result: a body in the answer is drained
// and, when not empty, logged as unexpected.
ApiResult send(Client& c, std::string_view method, const std::string& path,
               runtime::Result<std::string> body) {
  // A value that could not be encoded ends the call here; the service sees nothing of it.
  if (!body.Ok()) {
    return encodingFailure(body.Err());
  }
  return c.MakeRequest(method, path, nullptr, RequestBody::Json(std::move(body.Value())),
                       ResponseTarget::None());
}

// For calls where the method, path and query say it all, such as DELETE and HEAD.
ApiResult sendBare(Client& c, std::string_view method, const std::string& path,
                   const std::map<std::string, std::string>* query = nullptr) {
  return c.MakeRequest(method, path, query, RequestBody::None(), ResponseTarget::None());
}

// One request whose answer is decoded into T.
template <class T>
ApiResultOf<T> fetch(Client& c, std::string_view method, const std::string& path,
                     const std::map<std::string, std::string>* query, RequestBody body) {
  // The document stays null when MakeRequest stores nothing in it, and that is how an absent
  // answer is recognised below.
  ApiResultOf<T> out;
  nlohmann::json doc;
  ApiResult r = c.MakeRequest(method, path, query, std::move(body), ResponseTarget::Json(doc));
  // Moves only the ApiResult base (response and error) into place; Value belongs to the derived
  // part and is filled by the decoding step.
  static_cast<ApiResult&>(out) = std::move(r);
  // A null or discarded document leaves Value at its default and adds no error. Decoding does not
  // depend on Err, so a document that came with a failed request is still decoded.
  if (!doc.is_discarded() && !doc.is_null()) {
    runtime::Status st = DecodeJson(doc, out.Value);
    // The request's own error is the more useful one, so a decoding error is recorded only when
    // there is none yet.
    if (!st.Ok() && !out.Err) {
      out.Err = st.Err();
    }
  }
  return out;
}

// Same early exit as in send, but the failure has to be wrapped in the typed result; Value then
// stays at its default.
template <class T>
ApiResultOf<T> fetchWithBody(Client& c, std::string_view method, const std::string& path,
                             runtime::Result<std::string> body) {
  if (!body.Ok()) {
    ApiResultOf<T> out;
    out.Err = body.Err();
    return out;
  }
  return fetch<T>(c, method, path, nullptr, RequestBody::Json(std::move(body.Value())));
}

// The body of those GET operations that send an empty JSON object instead of no body at all. Being
// of kind kJson it is compressed and labelled like any other JSON body.
RequestBody emptyObject() { return RequestBody::Json("{}"); }

// A GET whose answer is an object with the list under "data".
template <class T>
ApiResultOf<T> fetchData(Client& c, const std::string& path,
                         const std::map<std::string, std::string>* query, RequestBody body,
                         const char* what) {
  // `what` is used only in the error text: a top-level array where "hostList" was expected gives
  // "json: cannot unmarshal array into value of type hostList".
  ApiResultOf<T> out;
  nlohmann::json doc;
  ApiResult r = c.MakeRequest("GET", path, query, std::move(body), ResponseTarget::Json(doc));
  static_cast<ApiResult&>(out) = std::move(r);
  runtime::Status st;
  // An object without "data" and a null document both count as an empty list, not as an error. Any
  // other kind of document is a type error, including a discarded one, which fetch would pass
  // over.
  if (doc.is_object()) {
    if (auto it = doc.find("data"); it != doc.end()) {
      st = DecodeJson(*it, out.Value);
    }
  } else if (!doc.is_null()) {
    st = runtime::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                        " into value of type " + what);
  }
  if (!st.Ok() && !out.Err) {
    out.Err = st.Err();
  }
  return out;
}

}  // namespace

// Standard Base64 with "=" padding. "Man" becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes
// "TQ=="; empty input gives an empty string.
std::string Base64(std::string_view bytes) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output size: the integer division rounds up to whole groups of three, so 4 input
  // bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, then cuts them into four 6-bit indexes. The casts to
    // unsigned char matter: where char is signed, a byte such as 0xFF would be sign-extended and
    // overwrite the bits of its neighbours.
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // The loop leaves 0, 1 or 2 bytes; with 0 no padding is written.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. For "M" (0x4D) n is 0x4D0000, whose top two indexes are 19
    // and 16, giving "T" and "Q" before the padding.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // Two leftover bytes fill 16 bits and need a third character; a single one fits in two
    // characters, so this place is padding too.
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// ---- AgentsService

ApiResult AgentsService::CheckIn(std::uint64_t hostId, const std::string& agent,
                                 const AgentStatus& status) {
  return send(client_, "POST", agentPath(hostId, agent, "/checkin"), EncodeJson(status));
}

ApiResultOf<ConfigMap> AgentsService::GetConfig(std::uint64_t hostId, const std::string& agent) {
  return fetch<ConfigMap>(client_, "GET", agentPath(hostId, agent, "/config"), nullptr,
                          emptyObject());
}

// Works on copies, so the caller's configuration keeps its real values. A setting named
// "secret-dsn" with the value "abc" is reported as "secret", while its other fields stay
// unchanged.
ConfigData MaskConfig(const ConfigData& data) {
  static constexpr std::string_view kSecretPrefix = "secret-";
  ConfigData masked;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem copy = elem;
    // The prefix match is case-sensitive and fails for names shorter than the prefix. Either the
    // name or the Sensitive flag is enough to mask an element.
    bool secret = name.compare(0, kSecretPrefix.size(), kSecretPrefix) == 0 || elem.Sensitive;
    // Absent and empty values pass through unmasked, so a report still shows whether a secret has
    // been set.
    if (secret && copy.Value && !copy.Value->empty()) {
      copy.Value = "secret";
    }
    masked.Elems.emplace(name, std::move(copy));
  }
  return masked;
}

// Masking happens before encoding, so the request body is built from the masked copy alone.
ApiResult AgentsService::ReportConfig(std::uint64_t hostId, const std::string& agent,
                                      const ConfigData& data) {
  // The answer is a map that nobody needs; decoding it keeps it out of the
  // unexpected-payload warning.
  auto r = fetchWithBody<ConfigMap>(client_, "PUT",
                                    agentPath(hostId, agent, "/config/current?version=1"),
                                    EncodeJson(MaskConfig(data)));
  // Drops the decoded map and keeps the response and error. A failure to decode the answer is
  // still reported through Err.
  return static_cast<ApiResult&>(r);
}

ApiResult AgentsService::SendProfile(std::uint64_t hostId, const std::string& agent,
                                     const std::string& profileType, std::string_view profile) {
  // The body is one bare JSON string, not an object. Profile data is arbitrary bytes, which JSON
  // text cannot hold directly, hence the Base64 step.
  JsonOut w;
  w.String(Base64(profile));
  return send(client_, "POST", agentPath(hostId, agent, "/profiles/" + profileType), w.Take());
}

ApiResultOf<AgentList> AgentsService::List(std::uint64_t hostId, const std::string& binSet) {
  // An empty binSet leaves the map empty, and an empty map adds nothing to the URL.
  std::map<std::string, std::string> query;
  if (!binSet.empty()) {
    query["binSet"] = binSet;
  }
  return fetch<AgentList>(client_, "GET", hostPath(hostId, "/agents"), &query,
                          RequestBody::None());
}

ApiResultOf<ConfigMap> AgentsService::Put(std::uint64_t hostId, const std::vector<Agent>& agents) {
  return fetchWithBody<ConfigMap>(client_, "PUT", hostPath(hostId, "/agents"),
                                  EncodeJsonList(agents));
}

ApiResult AgentsService::PublishFeatures(std::uint64_t hostId, const std::string& agent,
                                         const std::vector<AgentFeature>& features) {
  return send(client_, "POST", agentPath(hostId, agent, "/features"), EncodeJsonList(features));
}

ApiResultOf<std::vector<Command>> AgentsService::ListCommands(std::uint64_t hostId,
                                                              const std::string& agent) {
  // The last argument only names the expected type in error messages.
  return fetchData<std::vector<Command>>(client_, agentPath(hostId, agent, "/commands"), nullptr,
                                         RequestBody::None(), "commandContainer");
}

ApiResult AgentsService::UpdateCommand(std::uint64_t hostId, const std::string& agent,
                                       const Command& cmd) {
  // The command's Id selects the resource in the path, while the whole command travels as the
  // body.
  return send(client_, "PUT", agentPath(hostId, agent, "/commands/" + std::to_string(cmd.Id)),
              EncodeJson(cmd));
}

ApiResultOf<ConfigMap> AgentsService::SetConfig(std::uint64_t hostId, const std::string& agent,
                                                const ConfigMap& config) {
  return fetchWithBody<ConfigMap>(client_, "PUT", agentPath(hostId, agent, "/config"),
                                  EncodeJson(config));
}

ApiResultOf<ConfigMap> AgentsService::GetCurrentConfig(std::uint64_t hostId,
                                                       const std::string& agent) {
  return fetch<ConfigMap>(client_, "GET", agentPath(hostId, agent, "/config/current"), nullptr,
                          emptyObject());
}

ApiResult AgentsService::SendLog(std::uint64_t hostId, const std::string& agent,
                                 std::int64_t logId, std::string logText) {
  // Log text goes out as a plain byte stream, not as a JSON string. The encoding field stays empty
  // because the final flag asks the client to compress the bytes itself.
  return client_.MakeRequest(
      "POST", agentPath(hostId, agent, "/log?id=" + std::to_string(logId)), nullptr,
      RequestBody::Bytes(Stream{std::move(logText), "text/plain", "", true}),
      ResponseTarget::None());
}

ApiResultOf<std::string> AgentsService::GetStorageValue(std::uint64_t hostId,
                                                        const std::string& agent,
                                                        const std::string& key) {
  ApiResultOf<std::string> out;
  // The writer points straight at out.Value, so the raw body lands there without JSON decoding;
  // `out` must therefore exist before the request and outlive it.
  StreamWriter w{&out.Value, "application/octet-stream", ""};
  ApiResult r = client_.MakeRequest("GET", agentPath(hostId, agent, "/storage/" + key), nullptr,
                                    RequestBody::None(), ResponseTarget::Writer(w));
  // Assigning the base part leaves the bytes already written to Value untouched.
  static_cast<ApiResult&>(out) = std::move(r);
  return out;
}

ApiResult AgentsService::SetStorageValue(std::uint64_t hostId, const std::string& agent,
                                         const std::string& key, std::string value,
                                         std::int64_t expires) {
  std::map<std::string, std::string> query;
  // Zero means that no expiry is sent; any other number, negative ones included, is passed on as
  // given.
  if (expires != 0) {
    query["expires"] = std::to_string(expires);
  }
  // The value is sent byte for byte as handed in, neither JSON-encoded nor compressed.
  return client_.MakeRequest(
      "PUT", agentPath(hostId, agent, "/storage/" + key), &query,
      RequestBody::Bytes(Stream{std::move(value), "application/octet-stream", "", false}),
      ResponseTarget::None());
}

ApiResult AgentsService::DeleteStorageValue(std::uint64_t hostId, const std::string& agent,
                                            const std::string& key) {
  return sendBare(client_, "DELETE", agentPath(hostId, agent, "/storage/" + key));
}

// ---- EventsService

ApiResult EventsService::Create(Event& event) {
  // The default group is written into the caller's own event, which is why the parameter is not
  // const; it is still set after the call, even when sending fails.
  if (event.Group.empty()) {
    event.Group = "system";
  }
  return send(client_, "POST", "/events", EncodeJson(event));
}

// ---- HostsService

ApiResult HostsService::ReportVariables(std::uint64_t hostId, const HostVariables& vars) {
  return send(client_, "PUT", hostPath(hostId, "/variables"), EncodeJson(vars));
}

ApiResult HostsService::ModifyTags(std::uint64_t hostId, const TagsPayload& tags) {
  return send(client_, "PUT", hostPath(hostId, "/tags"), EncodeJson(tags));
}

ApiResultOf<std::vector<Host>> HostsService::List(
    const std::vector<std::map<std::string, std::string>>& filters) {
  // All filters are merged into one map, so a key can appear only once and the last value wins:
  // {status: a} followed by {status: b} sends just status=b.
  std::map<std::string, std::string> query;
  for (const auto& f : filters) {
    for (const auto& [k, v] : f) {
      query[k] = v;
    }
  }
  return fetchData<std::vector<Host>>(client_, "/hosts", &query, emptyObject(), "hostList");
}

ApiResultOf<Host> HostsService::Create(const Host& host) {
  return fetchWithBody<Host>(client_, "POST", "/hosts", EncodeJson(host));
}

ApiResult HostsService::Delete(std::uint64_t hostId) {
  return sendBare(client_, "DELETE", hostPath(hostId));
}

ApiResultOf<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& req) {
  return fetchWithBody<HostAgentsResponse>(client_, "PUT", "/hosts?multi=true", EncodeJson(req));
}

ApiResultOf<ConfigMap> HostsService::GetConfig(std::uint64_t hostId) {
  return fetch<ConfigMap>(client_, "GET", hostPath(hostId, "/config"), nullptr,
                          RequestBody::None());
}

ApiResult HostsService::PutConfig(std::uint64_t hostId, const ConfigMap& config) {
  return send(client_, "PUT", hostPath(hostId, "/config"), EncodeJson(config));
}

ApiResultOf<ConfigMap> HostsService::GetCredentials(std::uint64_t hostId,
                                                    const std::string& type) {
  // The type is a required part of the URL, so an empty one is refused here without a request.
  if (type.empty()) {
    ApiResultOf<ConfigMap> out;
    out.Err = runtime::Error("empty host type");
    return out;
  }
  return fetch<ConfigMap>(client_, "GET", hostPath(hostId, "/credentials?type=" + type), nullptr,
                          emptyObject());
}

ApiResult HostsService::SetCredentials(std::uint64_t hostId, const std::string& type,
                                       const ConfigMap& creds) {
  // Same precondition as in GetCredentials.
  if (type.empty()) {
    return encodingFailure(runtime::Error("empty host type"));
  }
  return send(client_, "PUT", hostPath(hostId, "/credentials?type=" + type), EncodeJson(creds));
}

// Takes text that is already JSON and sends it unchanged. The check parses without throwing and
// stops malformed text before it is sent; it accepts any JSON value, not just objects.
ApiResult HostsService::ModifyProperties(std::uint64_t hostId, const std::string& json) {
  if (!nlohmann::json::accept(json)) {
    return encodingFailure(runtime::Error("json: invalid properties value"));
  }
  return send(client_, "PUT", hostPath(hostId), json);
}

// Assigns the host to a cluster by name and returns the cluster number from the answer. It calls
// MakeRequest itself because it needs to check the status and the field, which fetch does not do.
ApiResultOf<std::int64_t> HostsService::SetCluster(std::uint64_t hostId, const std::string& name) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // Trims surrounding ASCII whitespace by moving two indexes. For "  db1\n" b stops at 2 and e at
  // 5, so substr(2, 3) yields "db1". A name of only whitespace ends with b equal to e and is sent
  // as "".
  std::size_t b = 0;
  std::size_t e = name.size();
  while (b < e && isSpace(name[b])) {
    ++b;
  }
  while (e > b && isSpace(name[e - 1])) {
    --e;
  }
  JsonOut w;
  w.BeginObject().Key("name").String(std::string_view(name).substr(b, e - b)).EndObject();
  ApiResultOf<std::int64_t> out;
  nlohmann::json doc;
  ApiResult r = client_.MakeRequest("PUT", hostPath(hostId, "/cluster"), nullptr,
                                    RequestBody::Json(w.Take()), ResponseTarget::Json(doc));
  static_cast<ApiResult&>(out) = std::move(r);
  if (out.Err) {
    return out;
  }
  // The checks run from the outside in: response, status, then field. MakeRequest treats statuses
  // up to 299 as success, so a 204 is first rejected here. The field test relies on
  // short-circuiting: is_object and contains must come before doc["cluster"], which throws on an
  // array and would insert a missing key into an object.
  if (!out.Response) {
    out.Err = runtime::Error("no payload");
  } else if (out.Response->StatusCode != 200) {
    out.Err = runtime::Error("unexpected http status");
  } else if (!doc.is_object() || !doc.contains("cluster") || !doc["cluster"].is_number() ||
             doc["cluster"].get<double>() < 0) {
    out.Err = runtime::Error("cluster field invalid or not present");
  } else {
    // Reading through double accepts 12 and 12.0 alike; a fraction is cut off, so 12.7 becomes 12.
    out.Value = static_cast<std::int64_t>(doc["cluster"].get<double>());
  }
  return out;
}

// ---- MetricsService

ApiResult MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return send(client_, "POST", "/metrics/series", EncodeJsonList(series));
}

// Expects bytes that are already gzipped JSON, such as GetSeriesCompressed returns. They are
// declared as "gzip" with the compress flag off, so they are not compressed a second time.
ApiResult MetricsService::AddSeriesCompressed(std::string gzippedJson) {
  return client_.MakeRequest(
      "POST", "/metrics/series", nullptr,
      RequestBody::Bytes(Stream{std::move(gzippedJson), "application/json", "gzip", false}),
      ResponseTarget::None());
}

// No explicit compression is needed here: AddSeries sends a JSON body, and the client compresses
// those itself.
ApiResult MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) {
  return AddSeries(series);
}

runtime::Result<std::string> MetricsService::GetSeriesCompressed(
    const std::vector<HostMetrics>& series) {
  auto json = EncodeJsonList(series);
  if (!json.Ok()) {
    return json.Err();
  }
  return gzip::Compress(json.Value(), -1);
}

runtime::Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(
    std::string_view gzipped) {
  auto raw = gzip::Decompress(gzipped, kMaxResponseBody);
  if (!raw.Ok()) {
    return raw.Err();
  }
  nlohmann::json doc;
  if (runtime::Status st = text::ReadJson(raw.Value(), doc); !st) {
    return runtime::Error("invalid JSON in series: " + st.Err().Message());
  }
  std::vector<HostMetrics> out;
  runtime::Status st = DecodeJson(doc, out);
  if (!st.Ok()) {
    return st.Err();
  }
  return out;
}

// ---- PingService

namespace {
// A HEAD answer has no body, so the status is all there is to judge. Only 200 counts as alive: a
// 204 passes MakeRequest but becomes an error here. Dry-run does not mute HEAD, so a ping reaches
// the service in that mode too.
ApiResult ping(Client& c, const std::string& path) {
  ApiResult r = sendBare(c, "HEAD", path);
  if (!r.Err && r.Response && r.Response->StatusCode != 200) {
    r.Err = runtime::Error("HTTP Status Code: " + r.Response->Status);
  }
  return r;
}
}  // namespace

ApiResult PingService::Ping() { return ping(client_, "/ping"); }
ApiResult PingService::AuthPing() { return ping(client_, "/ping?auth=1"); }

// ---- QueriesService

ApiResult QueriesService::Create(const Query& q) {
  return send(client_, "POST", "/queries", EncodeJson(q));
}

// Shares its path with Create; the HTTP method tells a list from a single query.
ApiResult QueriesService::BulkCreate(const std::vector<Query>& qs) {
  return send(client_, "PUT", "/queries", EncodeJsonList(qs));
}

ApiResult QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return send(client_, "POST", "/queries/samples", EncodeJsonList(samples));
}

// Each filter field at its zero, empty or false value means "no restriction" and is left out of
// the query instead of being sent as 0.
ApiResultOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& f) {
  std::map<std::string, std::string> query;
  if (f.QueryId != 0) {
    query["query"] = std::to_string(f.QueryId);
  }
  if (!f.Hosts.empty()) {
    std::string hosts;
    for (std::uint64_t h : f.Hosts) {
      // Joins the ids with commas, the first one without a separator: 3, 5 and 8 become "3,5,8" in
      // a single parameter.
      hosts.append(hosts.empty() ? "" : ",").append(std::to_string(h));
    }
    query["host"] = hosts;
  }
  if (f.From != 0) {
    query["from"] = std::to_string(f.From);
  }
  if (f.Until != 0) {
    query["until"] = std::to_string(f.Until);
  }
  if (f.NestText) {
    query["nest"] = "text";
  }
  if (f.Limit != 0) {
    query["limit"] = std::to_string(f.Limit);
  }
  return fetch<std::vector<QuerySample>>(client_, "GET", "/queries/samples", &query,
                                         RequestBody::None());
}

// Reads the refresh interval from a header value of the form "max-age=3600", which gives one hour.
// Whatever does not match exactly falls back to one day, so the caller gets a positive interval in
// either case.
runtime::Duration WaitExclusionRefresh(const std::string& header) {
  constexpr runtime::Duration kDefault = std::chrono::seconds(86400);
  static constexpr std::string_view kPrefix = "max-age=";
  if (header.compare(0, kPrefix.size(), kPrefix) != 0) {
    return kDefault;
  }
  std::string_view digits = std::string_view(header).substr(kPrefix.size());
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must fill the rest of the header. "max-age=60, private" stops before the end,
  // "max-age=" has no digits, "max-age=0" is below 1 and a number too large for 64 bits sets ec;
  // all of these give the default.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || n < 1) {
    return kDefault;
  }
  return std::chrono::seconds(n);
}

ApiResultOf<QueriesService::Exclusions> QueriesService::GetWaitTypeExclusions(
    const WaitTypeParams& params) {
  // All three parameters are sent even when empty, unlike the optional ones in ListSamples.
  std::map<std::string, std::string> query{
      {"hostType", params.HostType}, {"dbName", params.DbName}, {"dbVersion", params.DbVersion}};
  auto r = fetch<WaitTypeExclusions>(client_, "GET", "/queries/waits/exclusions", &query,
                                     RequestBody::None());
  // The result has two sources, the list from the body and the refresh interval from a response
  // header, so the fetched result is repacked into a wider type.
  ApiResultOf<Exclusions> out;
  static_cast<ApiResult&>(out) = static_cast<ApiResult&>(r);
  out.Value.List = std::move(r.Value);
  // After a failed request Refresh keeps the default of its type; the header is consulted only on
  // success.
  if (!out.Err && out.Response) {
    out.Value.Refresh = WaitExclusionRefresh(out.Response->Header("X-HUX-Wait-Exclusion-Refresh"));
  }
  return out;
}

ApiResult QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return send(client_, "PUT", "/queries/deadlocks", EncodeJsonList(deadlocks));
}

// ---- InstallTokensService

ApiResultOf<HostID> InstallTokensService::GetHostID() {
  // Adds checks on the content to a decoded answer. When one fails, Value stays filled in, so
  // callers must look at Err before using the id.
  auto out = fetch<HostID>(client_, "GET", "/installtokens", nullptr, RequestBody::None());
  if (out.Err) {
    return out;
  }
  // The order decides which message is reported when several fields are wrong. A Hash equal to the
  // client's own token must come with Id 0: that Hash with Id 5 is an error, while a different
  // Hash with Id 5 goes on to the Env check.
  if (out.Value.Hash.empty()) {
    out.Err = runtime::Error("invalid API response: blank Hash");
  } else if (out.Value.Hash == client_.Token() && out.Value.Id != 0) {
    out.Err = runtime::Error("invalid API response: expected ID=0 for invariant token");
  } else if (out.Value.Env == 0) {
    out.Err = runtime::Error("invalid API response: expected Env>0");
  }
  return out;
}

// ---- AssertsService

ApiResult AssertsService::Create(const std::vector<Assert>& asserts) {
  return send(client_, "POST", "/asserts/asserts", EncodeJsonList(asserts));
}

}  // namespace hux::api
