#pragma once

// A small JSON writer for wire bodies and files whose key order matters: members come out
// in the order they are written, numbers in their shortest form (1, not 1.0), and texts
// escaped the way Go's encoding/json escapes them (optionally with <, > and & as \u003c,
// \u003e, \u0026; U+2028 and U+2029 always escaped; invalid UTF-8 as \ufffd).
//
//   JsonWriter w;
//   w.BeginObject().Key("name").String("x").Key("n").Number(1.5).EndObject();
//   std::string body = w.Take();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hux::text {

// Appends s as a JSON string (with the quotes).
void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml = true);

class JsonWriter {
 public:
  explicit JsonWriter(bool escapeHtml = true) : escapeHtml_(escapeHtml) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's name; the value written next belongs to it.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view s);
  JsonWriter& Number(double v);  // FormatJsonNumber; NaN and infinities as null
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // A value that is already JSON text (not checked).
  JsonWriter& Raw(std::string_view json);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  bool escapeHtml_;
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace hux::text
