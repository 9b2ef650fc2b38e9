#pragma once

// JSON forms of the API records: encoders with the service's key order and decoders of
// its answers. Encoders fail only on a number JSON cannot carry (NaN, infinities).

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "runtime/result.h"

namespace hux::api {

class JsonOut;

void WriteJson(JsonOut& w, const AgentTaskStatus& v);
void WriteJson(JsonOut& w, const AgentStatus& v);
void WriteJson(JsonOut& w, const Event& v);
void WriteJson(JsonOut& w, const ConfigElem& v);
void WriteJson(JsonOut& w, const ConfigData& v);
void WriteJson(JsonOut& w, const Tag& v);
void WriteJson(JsonOut& w, const TagsPayload& v);
void WriteJson(JsonOut& w, const std::map<std::string, std::string>& v);
void WriteJson(JsonOut& w, const Agent& v);
void WriteJson(JsonOut& w, const AgentFeature& v);
void WriteJson(JsonOut& w, const Command& v);
void WriteJson(JsonOut& w, const Host& v);
void WriteJson(JsonOut& w, const HostAgents& v);
void WriteJson(JsonOut& w, const HostAgentsRequest& v);
void WriteJson(JsonOut& w, const MetricPoint& v);
void WriteJson(JsonOut& w, const MetricSeries& v);
void WriteJson(JsonOut& w, const HostMetrics& v);
void WriteJson(JsonOut& w, const Assert& v);
void WriteJson(JsonOut& w, const Query& v);
void WriteJson(JsonOut& w, const RuleResult& v);
void WriteJson(JsonOut& w, const ExplainError& v);
void WriteJson(JsonOut& w, const QuerySample& v);
void WriteJson(JsonOut& w, const DeadlockSample& v);
void WriteJson(JsonOut& w, const Deadlock& v);

// The compact JSON text of a record (or a list of them).
template <class T>
runtime::Result<std::string> EncodeJson(const T& v);
template <class T>
runtime::Result<std::string> EncodeJsonList(const std::vector<T>& v);

// Decoders of answers. A value of the wrong type is an error; unknown keys are ignored and
// null leaves a field at its zero value.
runtime::Status DecodeJson(const nlohmann::json& j, std::map<std::string, std::string>& out);
runtime::Status DecodeJson(const nlohmann::json& j, Agent& out);
runtime::Status DecodeJson(const nlohmann::json& j, AgentList& out);
runtime::Status DecodeJson(const nlohmann::json& j, Command& out);
runtime::Status DecodeJson(const nlohmann::json& j, std::vector<Command>& out);
runtime::Status DecodeJson(const nlohmann::json& j, Host& out);
runtime::Status DecodeJson(const nlohmann::json& j, std::vector<Host>& out);
runtime::Status DecodeJson(const nlohmann::json& j, HostAgentsResponse& out);
runtime::Status DecodeJson(const nlohmann::json& j, QuerySample& out);
runtime::Status DecodeJson(const nlohmann::json& j, std::vector<QuerySample>& out);
runtime::Status DecodeJson(const nlohmann::json& j, WaitTypeExclusions& out);
runtime::Status DecodeJson(const nlohmann::json& j, HostID& out);
runtime::Status DecodeJson(const nlohmann::json& j, std::vector<HostMetrics>& out);

}  // namespace hux::api
