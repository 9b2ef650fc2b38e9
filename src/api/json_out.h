#pragma once

// The writer of the API's wire bodies: text::JsonWriter (keys in the order written,
// shortest numbers, Go-style escaping with "<", ">" and "&" escaped), plus the one rule of
// the service's encoder that the general writer does not have: a NaN or an infinity is an
// encoding error, so such a body is never sent, rather than sent with a null.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/json_writer.h"

namespace hux::api {

class JsonOut {
 public:
  JsonOut& BeginObject() { w_.BeginObject(); return *this; }
  JsonOut& EndObject() { w_.EndObject(); return *this; }
  JsonOut& BeginArray() { w_.BeginArray(); return *this; }
  JsonOut& EndArray() { w_.EndArray(); return *this; }
  JsonOut& Key(std::string_view k) { w_.Key(k); return *this; }
  JsonOut& String(std::string_view s) { w_.String(s); return *this; }
  JsonOut& Uint(std::uint64_t v) { w_.Uint(v); return *this; }
  JsonOut& Int(std::int64_t v) { w_.Int(v); return *this; }
  // NaN and infinities mark the writer failed (see Failed).
  JsonOut& Double(double v);
  JsonOut& Bool(bool b) { w_.Bool(b); return *this; }
  JsonOut& Null() { w_.Null(); return *this; }
  // Inserts already-encoded JSON text as one value.
  JsonOut& Raw(std::string_view json) { w_.Raw(json); return *this; }

  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  const std::string& Text() const { return w_.Str(); }
  std::string Take() { return w_.Take(); }

  static void AppendString(std::string& out, std::string_view s) {
    text::AppendJsonString(out, s, true);
  }
  // The shortest JSON number text of a finite double.
  static std::string FormatDouble(double v);

 private:
  text::JsonWriter w_{true};
  std::string failure_;
};

}  // namespace hux::api
