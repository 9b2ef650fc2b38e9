#include "text/json_reader.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "text/text.h"

namespace hux::text {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) {
    ++i;
  }
  return i;
}

// Where the first value of `s` ends. Only used once the parser has said that a complete
// value is followed by more text, so the value itself is well formed.
std::size_t endOfFirstValue(std::string_view s) {
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size()) {
    return i;
  }
  const char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
          if (depth == 0) {
            return i + 1;
          }
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && std::strchr("{}[],:\"", s[i]) == nullptr) {
    ++i;
  }
  return i;
}

// 'x', or '\x01' for a byte that does not print.
std::string charText(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') {
    return "'\\''";
  }
  if (u >= 0x20 && u < 0x7f) {
    return std::string("'") + c + "'";
  }
  return std::string("'\\x") + kLowerHexDigits[u >> 4] + kLowerHexDigits[u & 15] + "'";
}

struct TooDeep {};

}  // namespace

runtime::Status ReadJson(std::string_view text, nlohmann::json& out, int maxDepth) {
  try {
    // `depth` counts the containers around the event, so an opening one is level depth + 1.
    nlohmann::json::parser_callback_t bound = [maxDepth](int depth,
                                                         nlohmann::json::parse_event_t event,
                                                         nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= maxDepth) {
        throw TooDeep{};
      }
      return true;
    };
    out = nlohmann::json::parse(text.begin(), text.end(), bound);
    return {};
  } catch (const TooDeep&) {
    out = nullptr;
    return runtime::Error("JSON input nested deeper than " + std::to_string(maxDepth) +
                          " levels");
  } catch (const nlohmann::json::parse_error& e) {
    out = nullptr;
    const std::string what = e.what();
    if (what.find("; expected end of input") != std::string::npos) {
      const std::size_t at = skipSpace(text, endOfFirstValue(text));
      if (at < text.size()) {
        return runtime::Error("invalid character " + charText(text[at]) +
                              " after top-level value");
      }
    }
    if (what.find("unexpected end of input") != std::string::npos || e.byte > text.size() ||
        skipSpace(text, 0) == text.size()) {
      return runtime::Error("unexpected end of JSON input");
    }
    const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return runtime::Error("invalid character " + charText(text[at]) + " at offset " +
                          std::to_string(at) + " of JSON input");
  } catch (const nlohmann::json::out_of_range& e) {
    // The one out-of-range error of parsing: a number beyond a double ("... parsing '1e999'").
    out = nullptr;
    std::string what = e.what();
    const std::size_t open = what.find('\'');
    const std::size_t close = what.rfind('\'');
    if (open != std::string::npos && close > open) {
      return runtime::Error("number " + what.substr(open + 1, close - open - 1) +
                            " is out of range of a 64-bit float");
    }
    return runtime::Error("number out of range of a 64-bit float");
  } catch (const nlohmann::json::exception& e) {
    out = nullptr;
    return runtime::Error(std::string("invalid JSON input: ") + e.what());
  }
}

}  // namespace hux::text
