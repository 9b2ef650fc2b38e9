#pragma once

// A client of the local syslog service: one unix-domain socket (datagram, or stream where
// the service only offers that), messages framed as "<PRI>TAG[PID]: text" (RFC 3164
// without the time stamp, which the service adds on receipt), facility kern, severity
// info.
//
// A service that stops reading must not stop the process: every task logs under the log's
// lock, so a send that waited for room without a limit would hold them all, the shutdown's
// final line included. A message waits at most kSendBudget for room; one that does not
// get it is dropped and counted, and so is every further one until the service takes a
// message again without waiting. The first message it takes then is a notice of how many
// were dropped.

#include <chrono>
#include <cstdint>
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
  // The longest a message waits for room in the service's queue.
  static constexpr std::chrono::milliseconds kSendBudget{100};

  static runtime::Result<std::unique_ptr<SyslogClient>> Dial(const std::string& socketPath,
                                                             const std::string& tag);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Sends one message; reconnects once if the service has gone away meanwhile. A message
  // the service has no room for within the budget is dropped (an error).
  runtime::Status Send(std::string_view text);

 private:
  enum class Outcome { kSent, kNoRoom, kBroken };

  SyslogClient(std::string path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}
  runtime::Status connect();
  std::string frame(std::string_view text) const;
  Outcome trySend(const std::string& msg, int waitMs);

  std::mutex mu_;
  std::string path_;
  std::string tag_;
  int fd_ = -1;
  std::uint64_t dropped_ = 0;  // under mu_
  bool stalled_ = false;       // under mu_: the last message found no room
};

}  // namespace hux::log
