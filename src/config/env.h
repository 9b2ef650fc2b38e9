#pragma once

// The environment as an option source. The process environment is read in exactly one
// place (env.cpp); everything else is handed a list of NAME=VALUE entries, so tests pass
// their own.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hux::config {

// The process environment, NAME=VALUE per entry, in the order the system keeps it.
std::vector<std::string> ProcessEnviron();
// One variable of the process environment, "" when unset (the proxy lookup reads
// HTTPS_PROXY, NO_PROXY, SOCKS_SERVER, ... through this).
std::string Getenv(const std::string& name);

// Option values from the environment: for the prefix P, an entry P_NAME_PART=v gives the
// option "name-part" the value v ("_" -> "-", then lower case; the prefix compares
// case-sensitively). Entries without "=" or with another prefix are left out.
std::map<std::string, std::string> Normalize(std::string_view envPrefix,
                                             const std::vector<std::string>& environ);

}  // namespace hux::config
