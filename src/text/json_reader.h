#pragma once

// One JSON document of outside data (configuration files, the service's answers, anything a
// peer or an operator wrote) read into a tree. Every malformed input comes back as an error
// value, never as an exception or a crash: syntax errors, text after the document, numbers
// beyond a double (1e999) and nesting deeper than a bound (a tree walked recursively must
// not exhaust the stack).
//
//   nlohmann::json doc;
//   if (runtime::Status st = text::ReadJson(content, doc); !st) { ... st.Err() ... }

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "runtime/result.h"

namespace hux::text {

// Deeper than any document the system reads or answers; far below what recursion survives.
inline constexpr int kMaxJsonDepth = 128;

// Errors, in the wording operators know from the suite's other agents:
//   unexpected end of JSON input                      (empty, blank or cut short)
//   invalid character 'x' after top-level value       (text after the document)
//   invalid character '}' at offset 8 of JSON input   (any other syntax error)
//   number 1e999 is out of range of a 64-bit float
//   JSON input nested deeper than 128 levels
runtime::Status ReadJson(std::string_view text, nlohmann::json& out,
                         int maxDepth = kMaxJsonDepth);

}  // namespace hux::text
