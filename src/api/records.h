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

// The one operation an event producer needs: implemented by EventsService (Client::Events),
// replaceable in tests. Create sets the event's Group to "system" when it is empty, then
// sends it; a failure is returned, never retried. Thread-safe.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual ApiResult Create(Event& event) = 0;
};

}  // namespace hux::api
