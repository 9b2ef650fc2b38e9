#pragma once

// Request and response records of the service API, field by field as they go on the wire.
// Their JSON forms (keys in the order of the fields, fixed by the service) are written by
// the encoders in api/json_bodies.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api_response.h"

namespace hux::api {

// One task's entry in a check-in.
struct AgentTaskStatus {
  std::string Name;    // "name"
  std::string Status;  // "status": the task's state word ("OK", "ExitedWarn", ...)
  std::string Event;   // "event": detail text, may be empty
  std::uint32_t Ts = 0;  // "ts": last state change, seconds since the Unix epoch
};

// Body of the check-in.
struct AgentStatus {
  std::int64_t Pid = 0;        // "pid"
  std::string Version;         // "version"
  std::uint32_t Started = 0;   // "started": seconds since the Unix epoch
  std::string Sha;             // "sha": build identifier
  std::uint32_t Ts = 0;        // "ts": time of this check-in
  // "tasks": absent is written as null, an empty list as [].
  std::optional<std::vector<AgentTaskStatus>> Tasks;
};

// An event for the service's event stream (body of EventsService::Create).
struct Event {
  std::uint32_t Start = 0;     // "start": seconds since the Unix epoch
  std::string UUID;            // "uuid"
  std::uint64_t Host = 0;      // "host"
  std::string Type;            // "type"
  std::string Category;        // "category", omitted when empty
  std::string Group;           // "group"; Create sets "system" when empty
  std::string Metric;          // "metric"
  double Duration = 0;         // "duration"
  std::string Level;           // "level": "info", "warn", ...
  double Score = 0;            // "score"
  std::uint64_t Digest = 0;    // "digest", written as a decimal string
  std::string Message;         // "message"
  std::string Meta;            // "meta": JSON text or empty
  std::string Action;          // "action", omitted when empty
  std::uint32_t Alert = 0;     // "alert", omitted when 0
  bool Internal = false;       // "internal", omitted when false
  bool Resolved = false;       // "resolved", omitted when false
};

// One option in the configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // "value": null when absent
  std::string Source;                // "source", omitted when empty
  bool Sensitive = false;            // "sensitive", omitted when false
};

// Body of AgentsService::ReportConfig: "Elems" maps each option name to its element
// (written in ascending name order).
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Tag {
  std::string Key;    // "key"
  std::string Value;  // "value"
};

// Body of HostsService::ModifyTags. Absent lists are written as null.
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;  // "additions"
  std::optional<std::vector<std::string>> Removals;  // "removals"
};

// Host variables (body of HostsService::ReportVariables) and agent configuration (result
// of AgentsService::GetConfig): flat string maps, written in ascending key order.
using HostVariables = std::map<std::string, std::string>;
using ConfigMap = std::map<std::string, std::string>;

// ---- Records of the operations this agent does not call. Only their names and shapes
// are fixed; what the service makes of them is its own business.

struct Agent {
  std::string AgentName;         // "agent"
  std::string OsHost;            // "osHost"
  std::string TargetHost;        // "targetHost"
  std::string Version;           // "version"
  std::string CurrentVersion;    // "currentVersion"
  std::string CdnPath;           // "cdnPath"
  std::string Checksum;          // "checksum"
  std::string ChecksumSha256;    // "checksumSha256"
  bool AutoUpgrade = false;      // "autoUpgrade"
  bool IsSupervisor = false;     // "isSupervisor"
  bool Running = false;          // "running"
  bool Enabled = false;          // "enabled"
  bool Active = false;           // "active"
  bool NeedsRestart = false;     // "needsRestart"
  std::int64_t CommandsPending = 0;  // "commandsPending"
  std::string Status;            // "status"
  std::uint32_t LastSuccessTs = 0;   // "lastSuccessTs"
  std::uint32_t LastErrorTs = 0;     // "lastErrorTs"
  std::string LastErrorDesc;     // "lastErrorDesc"
  std::string LastErrorEvent;    // "lastErrorEvent"
  std::uint32_t LastSeen = 0;    // "lastSeen"
  std::map<std::string, std::string> Config;  // "config", omitted when empty
};

struct AgentList {
  std::optional<std::vector<Agent>> Data;  // "data"
  std::int64_t Expires = 0;                // "expires", omitted when 0
};

struct AgentFeature {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string State;        // "state"
  std::string Severity;     // "severity"
  std::string Extra;        // "extra"
  std::map<std::string, std::string> Attributes;  // "attributes", omitted when empty
  std::uint32_t Ts = 0;     // "ts"
};

struct Command {
  std::uint64_t Id = 0;     // "id"
  std::string CommandText;  // "command"
  std::string Result;       // "result"
};

struct Host {
  std::uint64_t Id = 0;          // "id"
  std::string UUID;              // "uuid"
  std::uint32_t Created = 0;     // "created"
  std::uint32_t Updated = 0;     // "updated"
  std::uint32_t Deleted = 0;     // "deleted"
  std::uint32_t LastSeen = 0;    // "lastSeen"
  std::uint64_t Parent = 0;      // "parent"
  std::uint64_t Cluster = 0;     // "cluster"
  std::string Name;              // "name"
  std::optional<std::string> DisplayName;  // "displayName", omitted when absent
  std::optional<std::vector<std::string>> Bindings;  // "bindings"
  std::string Type;              // "type"
  std::string Description;       // "description"
  std::string Status;            // "status"
  std::optional<std::map<std::string, std::string>> Tags;  // "tags"
  std::string Os;                // "os"
  std::string Arch;              // "arch"
  std::map<std::string, std::string> Options;      // "options", omitted when empty
  std::map<std::string, std::string> Credentials;  // "credentials", omitted when empty
  bool Discovered = false;       // "discovered"
  bool Hidden = false;           // "hidden"
  bool IsNameUnique = false;     // "isNameUnique"
};

struct HostAgents {
  Host HostRecord;                            // "host"
  std::optional<std::vector<Agent>> Agents;   // "agents"
};

struct HostAgentsRequest {
  std::uint64_t Parent = 0;                      // "parent", omitted when 0
  std::optional<std::vector<HostAgents>> Data;   // "data"
};

struct CallResult {
  std::int64_t StatusCode = 0;  // "statusCode"
  std::string Description;      // "description", omitted when empty
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;     // "data"
  std::optional<std::vector<CallResult>> Results;  // "results"
};

struct MetricPoint {
  std::int64_t X = 0;  // "X": seconds since the Unix epoch
  double Y = 0;        // "Y"
};

struct MetricSeries {
  std::string Name;                                // "name"
  std::uint32_t StartTs = 0;                       // "startts"
  std::optional<std::vector<MetricPoint>> Points;  // "points"
};

struct HostMetrics {
  std::uint64_t Host = 0;                            // "host"
  std::optional<std::vector<MetricSeries>> Metrics;  // "metrics"
};

struct Assert {
  std::uint64_t Id = 0;          // "id"
  std::uint64_t Host = 0;        // "host"
  std::string AssertType;        // "assertType"
  std::uint32_t CheckTs = 0;     // "checkTs"
  std::uint32_t LastSeen = 0;    // "lastSeen"
  bool Passed = false;           // "passed"
  bool Suppressed = false;       // "suppressed"
  bool UserSuppressed = false;   // "userSuppressed"
  std::string Condition;         // "condition"
  std::string Message;           // "message"
  std::string Severity;          // "severity"
  std::uint64_t ObjectsID = 0;   // "objectsID", omitted when 0
  std::string Objects;           // "objects": raw JSON text, omitted when empty
};

struct Query {
  std::uint64_t Id = 0;       // "id", written as a decimal string
  std::uint32_t Created = 0;  // "created"
  std::string Type;           // "type"
  std::string Digest;         // "digest"
  std::optional<std::map<std::string, std::string>> Tags;  // "tags"
};

struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", omitted when empty
};

struct ExplainError {
  std::int64_t Code = 0;  // "code"
  std::string CodeStr;    // "codeStr"
  std::string Message;    // "message"
};

struct QuerySample {
  std::uint64_t QueryId = 0;     // "query", written as a decimal string
  std::string Db;                // "db"
  std::string User;              // "user"
  std::string Origin;            // "origin"
  std::string ApplicationName;   // "applicationName"
  std::uint64_t Host = 0;        // "host"
  std::uint32_t Ts = 0;          // "ts"
  double Latency = 0;            // "latency"
  std::string Text;              // "text"
  bool Truncated = false;        // "truncated"
  std::string SampleError;       // "sampleerror", omitted when empty
  std::vector<std::string> SampleWarnings;  // "samplewarnings", omitted when empty
  std::string Plan;              // "plan", omitted when empty
  std::optional<std::vector<RuleResult>> FailedRules;  // "FailedRules", always written
  std::optional<ExplainError> Explain;  // "explainError", omitted when absent
  std::string ConnectionId;      // "connectionId", omitted when empty
  std::string TextEmptyReason;   // "textEmptyReason", omitted when empty
  std::string InternalData;      // the sample's own data: never sent

  // The sample can be explained: complete, without error, with a text.
  bool CanExplain() const { return !Truncated && SampleError.empty() && !Text.empty(); }
};

struct SampleFilter {
  std::uint64_t QueryId = 0;          // "query" (decimal), sent when not 0
  std::vector<std::uint64_t> Hosts;   // "host": ids joined by ","; sent when not empty
  std::uint32_t From = 0;             // "from", sent when not 0
  std::uint32_t Until = 0;            // "until", sent when not 0
  bool NestText = false;              // "nest" = "text"
  std::int64_t Limit = 0;             // "limit", sent when not 0
};

struct WaitTypeParams {
  std::string HostType;   // query "hostType"
  std::string DbName;     // query "dbName"
  std::string DbVersion;  // query "dbVersion"
};

struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> Data;  // "data"
};

struct DeadlockSample {
  std::string QueryText;  // "query"
  std::string Text;       // "text"
};

struct Deadlock {
  std::uint64_t Id = 0;         // "id"
  std::uint64_t Host = 0;       // "host"
  std::uint32_t Ts = 0;         // "ts"
  std::string HostType;         // "hostType"
  std::string DatabaseName;     // "databaseName", omitted when empty
  std::string DatabaseVersion;  // "databaseVersion", omitted when empty
  std::string Details;          // "details"
  std::vector<std::string> Queries;        // "queries", omitted when empty
  std::vector<DeadlockSample> Samples;     // "samples", omitted when empty
};

struct HostID {
  std::int64_t Id = 0;     // "id"
  std::string Hash;        // "hash"
  std::uint32_t Env = 0;   // "env"
};

// The one operation an event producer needs: implemented by EventsService (Client::Events),
// replaceable in tests. Create sets the event's Group to "system" when it is empty, then
// sends it; a failure is returned, never retried. Thread-safe.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual ApiResult Create(Event& event) = 0;
};

}  // namespace hux::api
