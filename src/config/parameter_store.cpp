#include "config/parameter_store.h"

#include <string_view>

namespace hux::config {

std::pair<std::map<std::string, std::string>, std::optional<runtime::Error>> ReadParameterStore(
    ParameterStoreClient* client, const std::string& prefixList) {
  std::map<std::string, std::string> out;
  if (prefixList.empty() || client == nullptr) {
    return {std::move(out), std::nullopt};
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = prefixList.find(',', start);
    std::string prefix =
        prefixList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (prefix.empty() || prefix.back() != '/') {
      prefix.push_back('/');
    }
    std::optional<std::string> token;
    for (;;) {
      auto page = client->GetParametersByPath(prefix, true, token);
      if (!page) {
        return {std::move(out), page.Err()};
      }
      for (const auto& entry : page->parameters) {
        if (!entry) {
          continue;
        }
        std::string name = entry->name.value_or("");
        if (name.size() <= prefix.size()) {
          continue;
        }
        if (std::string_view(name).substr(0, prefix.size()) == prefix) {
          name.erase(0, prefix.size());
        }
        out.try_emplace(std::move(name), entry->value.value_or(""));
      }
      // A token equal to the one just sent would ask for the same page for ever.
      const std::string next = page->nextToken.value_or("");
      if (next.empty() || (token && next == *token)) {
        break;
      }
      token = next;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return {std::move(out), std::nullopt};
}

}  // namespace hux::config
