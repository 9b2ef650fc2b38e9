#pragma once

// The endpoint groups of the API client. Each operation is one Client::MakeRequest call:
// the path goes after the base URI and "/v2"; host ids are written in decimal, agent names,
// profile types, command ids and storage keys as they are.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_response.h"
#include "api/records.h"

namespace hux::api {

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : client_(c) {}

  // POST /hosts/{host}/agents/{agent}/checkin with the status.
  ApiResult CheckIn(std::uint64_t hostId, const std::string& agent, const AgentStatus& status);
  // GET /hosts/{host}/agents/{agent}/config (with an empty JSON object as body): the
  // options the service holds for this agent.
  ApiResultOf<ConfigMap> GetConfig(std::uint64_t hostId, const std::string& agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1 with the masked report. The
  // caller's record is not changed. Values of "secret-..." options and of options marked
  // sensitive go out as "secret" (empty and absent values stay as they are).
  ApiResult ReportConfig(std::uint64_t hostId, const std::string& agent, const ConfigData& data);
  // POST /hosts/{host}/agents/{agent}/profiles/{type}: the bytes as a base64 JSON string.
  ApiResult SendProfile(std::uint64_t hostId, const std::string& agent,
                        const std::string& profileType, std::string_view profile);

  // Operations this agent does not call.
  ApiResultOf<AgentList> List(std::uint64_t hostId, const std::string& binSet);
  ApiResultOf<ConfigMap> Put(std::uint64_t hostId, const std::vector<Agent>& agents);
  ApiResult PublishFeatures(std::uint64_t hostId, const std::string& agent,
                            const std::vector<AgentFeature>& features);
  ApiResultOf<std::vector<Command>> ListCommands(std::uint64_t hostId, const std::string& agent);
  ApiResult UpdateCommand(std::uint64_t hostId, const std::string& agent, const Command& cmd);
  ApiResultOf<ConfigMap> SetConfig(std::uint64_t hostId, const std::string& agent,
                                   const ConfigMap& config);
  ApiResultOf<ConfigMap> GetCurrentConfig(std::uint64_t hostId, const std::string& agent);
  // The log text goes out gzip-compressed as "text/plain".
  ApiResult SendLog(std::uint64_t hostId, const std::string& agent, std::int64_t logId,
                    std::string logText);
  ApiResultOf<std::string> GetStorageValue(std::uint64_t hostId, const std::string& agent,
                                           const std::string& key);
  ApiResult SetStorageValue(std::uint64_t hostId, const std::string& agent,
                            const std::string& key, std::string value, std::int64_t expires);
  ApiResult DeleteStorageValue(std::uint64_t hostId, const std::string& agent,
                               const std::string& key);

 private:
  Client& client_;
};

// The "masked" copy ReportConfig sends.
ConfigData MaskConfig(const ConfigData& data);

class EventsService final : public EventSender {
 public:
  explicit EventsService(Client& c) : client_(c) {}
  // POST /events; an empty group becomes "system" (in the caller's record too).
  ApiResult Create(Event& event) override;

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : client_(c) {}

  // PUT /hosts/{host}/variables with the map.
  ApiResult ReportVariables(std::uint64_t hostId, const HostVariables& vars);
  // PUT /hosts/{host}/tags.
  ApiResult ModifyTags(std::uint64_t hostId, const TagsPayload& tags);

  // Operations this agent does not call.
  // Every key of every filter as a query key, the value as given.
  ApiResultOf<std::vector<Host>> List(const std::vector<std::map<std::string, std::string>>& filters);
  ApiResultOf<Host> Create(const Host& host);
  ApiResult Delete(std::uint64_t hostId);
  ApiResultOf<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& req);
  ApiResultOf<ConfigMap> GetConfig(std::uint64_t hostId);
  ApiResult PutConfig(std::uint64_t hostId, const ConfigMap& config);
  // An empty type is refused with "empty host type" before any request.
  ApiResultOf<ConfigMap> GetCredentials(std::uint64_t hostId, const std::string& type);
  ApiResult SetCredentials(std::uint64_t hostId, const std::string& type, const ConfigMap& creds);
  // PUT /hosts/{host} with the given JSON text as body.
  ApiResult ModifyProperties(std::uint64_t hostId, const std::string& json);
  // The cluster id on success (status 200 and a numeric, non-negative "cluster").
  ApiResultOf<std::int64_t> SetCluster(std::uint64_t hostId, const std::string& name);

 private:
  Client& client_;
};

class MetricsService {
 public:
  explicit MetricsService(Client& c) : client_(c) {}
  ApiResult AddSeries(const std::vector<HostMetrics>& series);
  // Bytes are sent as they are, as gzip-compressed "application/json".
  ApiResult AddSeriesCompressed(std::string gzippedJson);
  ApiResult AddSeriesCompressed(const std::vector<HostMetrics>& series);
  // No request: the gzip-compressed JSON of the list.
  runtime::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series);
  // No request: the list decoded from gzip-compressed JSON.
  runtime::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view gzipped);

 private:
  Client& client_;
};

class PingService {
 public:
  explicit PingService(Client& c) : client_(c) {}
  ApiResult Ping();      // HEAD /ping
  ApiResult AuthPing();  // HEAD /ping?auth=1

 private:
  Client& client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  ApiResult Create(const Query& q);
  ApiResult BulkCreate(const std::vector<Query>& qs);
  ApiResult AddSamples(const std::vector<QuerySample>& samples);
  ApiResultOf<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  // The exclusions and their refresh period (0 on failure).
  struct Exclusions {
    WaitTypeExclusions List;
    runtime::Duration Refresh{0};
  };
  ApiResultOf<Exclusions> GetWaitTypeExclusions(const WaitTypeParams& params);
  ApiResult AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client& client_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client& c) : client_(c) {}
  ApiResultOf<HostID> GetHostID();

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : client_(c) {}
  ApiResult Create(const std::vector<Assert>& asserts);

 private:
  Client& client_;
};

// The refresh period of an "X-HUX-Wait-Exclusion-Refresh" value: "max-age=N" with N >= 1
// gives N seconds, anything else 86400 s.
runtime::Duration WaitExclusionRefresh(const std::string& header);
std::string Base64(std::string_view bytes);

}  // namespace hux::api
