#pragma once

// The client's warning sink that writes to the agent's log (WARN level). Header-only, so
// the client library itself does not depend on the logger; link hux_log where it is used.

#include <string>

#include "api/client.h"
#include "log/log.h"

namespace hux::api {

class AgentLogger final : public Logger {
 public:
  void Warnf(const std::string& line) override { log::Warnf("%s", line); }
};

}  // namespace hux::api
