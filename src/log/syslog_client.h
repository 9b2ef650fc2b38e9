#pragma once

// A client of the local syslog service: one unix-domain socket (datagram, or stream where
// the service only offers that), messages framed as "<PRI>TAG[PID]: text" (RFC 3164
// without the time stamp, which the service adds on receipt), facility kern, severity
// info.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::log {

// /dev/log on Linux, /var/run/log on FreeBSD (chosen by the build).
extern const char* const kDefaultSyslogPath;

class SyslogClient {
 public:
  static runtime::Result<std::unique_ptr<SyslogClient>> Dial(const std::string& socketPath,
                                                             const std::string& tag);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Sends one message; reconnects once if the service has gone away meanwhile.
  runtime::Status Send(std::string_view text);

 private:
  SyslogClient(std::string path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}
  runtime::Status connect();

  std::mutex mu_;
  std::string path_;
  std::string tag_;
  int fd_ = -1;
};

}  // namespace hux::log
