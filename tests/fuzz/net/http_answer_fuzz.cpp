// An HTTP server's answer as the transport reads it: status lines, headers (folded, too
// long, duplicated lengths), chunked bodies with any sizes and extensions, gzip bodies
// (several members, corrupt, cut), close-delimited bodies. The request must end with a
// response or an error, within the transport's limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../fuzz_input.h"
#include "net/transport.h"
#include "pipe_dialer.h"
#include "runtime/clock.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  // One transport for the whole run: building its TLS context (the system's roots) costs
  // far more than a request.
  static runtime::RealClock clock;
  static const auto pipe = std::make_shared<fuzz::PipeDialer>("");
  static const std::shared_ptr<net::Transport> transport = [] {
    net::TransportOptions opts;
    opts.dialer = pipe;
    // Small enough that the fuzzer reaches the limits.
    opts.limits.maxResponseHeaderBytes = 4096;
    opts.limits.maxResponseBodyBytes = 64 * 1024;
    opts.limits.maxIdleConnsPerHost = 0;
    auto t = net::Transport::Create(opts, clock);
    if (!t) {
      std::abort();
    }
    return *t;
  }();
  pipe->Reset(in.Rest());
  net::HttpRequest req;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  req.method = kMethods[flags % 4];
  req.url = "http://fuzz.test/x?y=1";
  if (req.method == "POST" || req.method == "PUT") {
    req.body = "{}";
  }
  if ((flags & 4) != 0) {
    req.headers.push_back({"Accept-Encoding", "gzip"});
  }
  auto res = transport->Do(req);
  if (res && res->body.size() > transport->Options().limits.maxResponseBodyBytes) {
    std::abort();
  }
  transport->CloseIdleConnections();
  return 0;
}
