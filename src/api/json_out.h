#pragma once

// A small JSON writer for wire bodies: keys in the order they are written, numbers in the
// shortest form that reads back the same (1, not 1.0; exponent only below 1e-6 or from
// 1e21), strings escaped as the service's own JSON encoders do it ("<", ">" and "&" as
// \u003c \u003e \u0026, invalid UTF-8 as U+FFFD, U+2028/U+2029 escaped). Commas are
// placed automatically.

#include <cstdint>
#include <string>
#include <string_view>

namespace hux::api {

class JsonOut {
 public:
  JsonOut& BeginObject();
  JsonOut& EndObject();
  JsonOut& BeginArray();
  JsonOut& EndArray();
  JsonOut& Key(std::string_view k);
  JsonOut& String(std::string_view s);
  JsonOut& Uint(std::uint64_t v);
  JsonOut& Int(std::int64_t v);
  // NaN and infinities have no JSON form: they mark the writer failed (see Failed).
  JsonOut& Double(double v);
  JsonOut& Bool(bool b);
  JsonOut& Null();
  // Inserts already-encoded JSON text as one value.
  JsonOut& Raw(std::string_view json);

  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  static void AppendString(std::string& out, std::string_view s);
  // The shortest JSON number text of a finite double.
  static std::string FormatDouble(double v);

 private:
  void beforeValue();
  std::string out_;
  std::string failure_;
  bool needComma_ = false;
};

}  // namespace hux::api
