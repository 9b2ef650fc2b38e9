#include "config/env.h"

#include <unistd.h>

#include <cstdlib>

extern char** environ;  // POSIX; declared here because unistd.h only does so with _GNU_SOURCE

namespace hux::config {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

std::string Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? v : "";
}

std::map<std::string, std::string> Normalize(std::string_view envPrefix,
                                             const std::vector<std::string>& environ) {
  const std::string prefix = std::string(envPrefix) + "_";
  std::map<std::string, std::string> out;
  for (const std::string& entry : environ) {
    if (entry.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) {
      continue;
    }
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[std::move(name)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace hux::config
