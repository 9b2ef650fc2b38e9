#include "aggregator/plain_encoding.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "runtime/failure.h"
#include "text/decimal.h"

namespace hux::aggregator {

namespace {

// Long enough for the widest plain decimal double: 309 integer digits for 1.8e308, or
// "0." and 323 more digits for the smallest subnormal, plus a sign.
constexpr std::size_t kNumberRoom = 340;

bool validType(std::uint8_t t) { return t == 'c' || t == 'd' || t == 'g' || t == 't'; }

runtime::Result<double> parseNumber(std::string_view s) {
  if (s == "NaN") {
    return std::nan("");
  }
  if (s == "+Inf") {
    return HUGE_VAL;
  }
  if (s == "-Inf") {
    return -HUGE_VAL;
  }
  double v = 0;
  // Only what the encoder writes: an optional '-', digits, an optional fraction.
  if (s.empty() || s.find_first_not_of("-0123456789.") != std::string_view::npos) {
    return runtime::Error("bad value \"" + std::string(s) + "\"");
  }
  auto [end, ec] = text::FromChars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return runtime::Error("bad value \"" + std::string(s) + "\"");
  }
  return v;
}

runtime::Result<telemetry::Observation> parseLine(std::string_view line) {
  std::string_view fields[5];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (n < 5) {
    std::size_t sp = line.find(' ', pos);
    fields[n++] = line.substr(pos, sp == std::string_view::npos ? sp : sp - pos);
    if (sp == std::string_view::npos) {
      break;
    }
    pos = sp + 1;
  }
  if (n != 3 && n != 4) {
    return runtime::Error("want 3 or 4 fields separated by single blanks, got " +
                          std::string(n == 5 ? "more than 4" : std::to_string(n)));
  }
  telemetry::Observation o;
  std::size_t i = 0;
  if (n == 4) {
    std::string_view h = fields[i++];
    auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), o.Host);
    if (h.empty() || ec != std::errc() || end != h.data() + h.size() || o.Host == 0) {
      return runtime::Error("bad host \"" + std::string(h) + "\"");
    }
  }
  std::string_view name = fields[i++];
  std::string_view value = fields[i++];
  std::string_view type = fields[i];
  if (name.empty()) {
    return runtime::Error("empty name");
  }
  if (type.size() != 1 || !validType(static_cast<std::uint8_t>(type[0]))) {
    return runtime::Error("bad type \"" + std::string(type) + "\"");
  }
  o.Type = static_cast<std::uint8_t>(type[0]);
  if (o.Type == 't') {
    if (value.size() < 2 || value.substr(value.size() - 2) != "us") {
      return runtime::Error("duration value \"" + std::string(value) + "\" without \"us\"");
    }
    value.remove_suffix(2);
  }
  auto v = parseNumber(value);
  if (!v) {
    return v.Err();
  }
  o.Value = o.Type == 't' ? *v * 1000 : *v;
  o.Name.assign(name);
  return o;
}

}  // namespace

void AppendPlainDecimal(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char tmp[kNumberRoom];
  // Without a precision, to_chars gives the shortest digits that round-trip, here in fixed
  // notation, which is what strconv's 'f' with precision -1 writes.
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
  if (ec != std::errc()) {
    throw runtime::Panic("plain encoding: number does not fit its buffer");
  }
  buf.append(tmp, end);
}

void EncodeObservation(const telemetry::Observation& o, std::string& buf) {
  if (!validType(o.Type)) {
    throw runtime::Panic(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char tmp[24];
    auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), o.Host);
    buf.append(tmp, end);
    buf.push_back(' ');
  }
  buf.append(o.Name);
  buf.push_back(' ');
  if (o.Type == 't') {
    AppendPlainDecimal(o.Value / 1000, buf);
    buf.append("us");
  } else {
    AppendPlainDecimal(o.Value, buf);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(o.Type));
}

runtime::Result<std::vector<telemetry::Observation>> DecodePlain(
    std::span<const std::uint8_t> datagram) {
  std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  std::vector<telemetry::Observation> out;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    ++lineNo;
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto o = parseLine(line);
    if (!o) {
      return runtime::Error("plain datagram line " + std::to_string(lineNo) + ": " +
                            o.Err().Message());
    }
    out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace hux::aggregator
