#include "afd/tracker/fault_file.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/json_bodies.h"
#include "text/json_reader.h"

namespace hux::afd::tracker {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

runtime::Error typeError(const std::string& key, const char* want) {
  return runtime::Error("json: cannot unmarshal value into field " + key + " of type " + want);
}

template <class U>
runtime::Status getUnsigned(const nlohmann::json& v, const std::string& key, U& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) {
      return typeError(key, "unsigned integer (out of range)");
    }
    out = static_cast<U>(n);
    return {};
  }
  if (v.is_number_integer() || v.is_number_float()) {
    // Negative or fractional.
    return typeError(key, "unsigned integer");
  }
  return typeError(key, "unsigned integer");
}

runtime::Status getString(const nlohmann::json& v, const std::string& key, std::string& out) {
  if (!v.is_string()) {
    return typeError(key, "string");
  }
  out = v.get<std::string>();
  return {};
}

runtime::Status getDouble(const nlohmann::json& v, const std::string& key, double& out) {
  if (!v.is_number()) {
    return typeError(key, "number");
  }
  out = v.get<double>();
  return {};
}

runtime::Status getBool(const nlohmann::json& v, const std::string& key, bool& out) {
  if (!v.is_boolean()) {
    return typeError(key, "bool");
  }
  out = v.get<bool>();
  return {};
}

// "digest" carries its number as a decimal string.
runtime::Status getDigest(const nlohmann::json& v, std::uint64_t& out) {
  if (!v.is_string()) {
    return typeError("digest", "string-encoded unsigned integer");
  }
  const std::string s = v.get<std::string>();
  if (s.empty() || s.size() > 20) {
    return typeError("digest", "string-encoded unsigned integer");
  }
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return typeError("digest", "string-encoded unsigned integer");
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return typeError("digest", "string-encoded unsigned integer");
    }
    n = n * 10 + d;
  }
  out = n;
  return {};
}

// Event records are flat: a deeper file is no fault file, and the bound keeps a hostile one
// from costing the parser deep recursion.
constexpr int kMaxFaultFileDepth = 16;

}  // namespace

runtime::Result<std::string> EncodeFaultFile(const api::Event& event) {
  auto body = api::EncodeJson(event);
  if (!body.Ok()) {
    return body.Err();
  }
  std::string text = std::move(body).Value();
  text += '\n';
  return text;
}

runtime::Result<api::Event> DecodeFaultFile(std::string_view text) {
  if (text.size() > kMaxFaultFileSize) {
    return runtime::Error("fault file larger than " + std::to_string(kMaxFaultFileSize) + " bytes");
  }
  nlohmann::json j;
  if (runtime::Status st = text::ReadJson(text, j, kMaxFaultFileDepth); !st) {
    return st.Err();
  }
  if (!j.is_object()) {
    return runtime::Error("json: cannot unmarshal non-object into an event");
  }
  api::Event e;
  for (const auto& [rawKey, v] : j.items()) {
    if (v.is_null()) {
      continue;
    }
    const std::string key = lower(rawKey);
    runtime::Status st;
    if (key == "start") {
      st = getUnsigned(v, key, e.Start);
    } else if (key == "uuid") {
      st = getString(v, key, e.UUID);
    } else if (key == "host") {
      st = getUnsigned(v, key, e.Host);
    } else if (key == "type") {
      st = getString(v, key, e.Type);
    } else if (key == "category") {
      st = getString(v, key, e.Category);
    } else if (key == "group") {
      st = getString(v, key, e.Group);
    } else if (key == "metric") {
      st = getString(v, key, e.Metric);
    } else if (key == "duration") {
      st = getDouble(v, key, e.Duration);
    } else if (key == "level") {
      st = getString(v, key, e.Level);
    } else if (key == "score") {
      st = getDouble(v, key, e.Score);
    } else if (key == "digest") {
      st = getDigest(v, e.Digest);
    } else if (key == "message") {
      st = getString(v, key, e.Message);
    } else if (key == "meta") {
      st = getString(v, key, e.Meta);
    } else if (key == "action") {
      st = getString(v, key, e.Action);
    } else if (key == "alert") {
      st = getUnsigned(v, key, e.Alert);
    } else if (key == "internal") {
      st = getBool(v, key, e.Internal);
    } else if (key == "resolved") {
      st = getBool(v, key, e.Resolved);
    }
    if (!st.Ok()) {
      return st.Err();
    }
  }
  return e;
}

bool SafeFileNameComponent(std::string_view id) {
  if (id.empty() || id.size() > 128) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace hux::afd::tracker
