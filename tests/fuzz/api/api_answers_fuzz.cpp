// The service's answers as the API client decodes them: the body read as JSON, then into
// the record the endpoint expects (the first byte picks which). Wrong types, nulls, numbers
// past 64 bits, negative ids, huge arrays: an error value or a record, never a crash.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_bodies.h"
#include "text/json_reader.h"

using namespace hux;

namespace {

template <class T>
void decode(const nlohmann::json& j) {
  T v{};
  (void)api::DecodeJson(j, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  nlohmann::json j;
  if (!text::ReadJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), j)) {
    return 0;
  }
  switch (data[0] % 13) {
    case 0: decode<std::map<std::string, std::string>>(j); break;
    case 1: decode<api::Agent>(j); break;
    case 2: decode<api::AgentList>(j); break;
    case 3: decode<api::Command>(j); break;
    case 4: decode<std::vector<api::Command>>(j); break;
    case 5: decode<api::Host>(j); break;
    case 6: decode<std::vector<api::Host>>(j); break;
    case 7: decode<api::HostAgentsResponse>(j); break;
    case 8: decode<api::QuerySample>(j); break;
    case 9: decode<std::vector<api::QuerySample>>(j); break;
    case 10: decode<api::WaitTypeExclusions>(j); break;
    case 11: decode<api::HostID>(j); break;
    case 12: decode<std::vector<api::HostMetrics>>(j); break;
  }
  return 0;
}
