// The one reader of JSON from outside: any text must come back as a tree or an error value,
// never an exception, a crash or a stack overflow (deep nesting), and a tree it accepts must
// be within its depth bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text/json_reader.h"

namespace {

int depth(const nlohmann::json& j) {
  int d = 0;
  if (j.is_structured()) {
    for (const auto& v : j) {
      const int k = depth(v);
      d = k > d ? k : d;
    }
    ++d;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc;
  if (hux::text::ReadJson(text, doc)) {
    if (depth(doc) > hux::text::kMaxJsonDepth) {
      std::abort();
    }
    (void)doc.dump();
  }
  // A small bound, as a caller with shallow documents would choose.
  nlohmann::json shallow;
  (void)hux::text::ReadJson(text, shallow, 3);
  return 0;
}
