// A SOCKS5 proxy's replies as the client reads them: any method choice, authentication
// answer, reply code, address type and bound-address length, cut off anywhere. The
// handshake must end with a connection or an error that names no secret.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../fuzz_input.h"
#include "net/proxy/proxy.h"
#include "pipe_dialer.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  static constexpr const char* kDestinations[] = {"192.0.2.1:443", "[2001:db8::1]:80",
                                                 "example.com:8080", "h:0", "h:65536"};
  const char* dest = kDestinations[(flags >> 1) % 5];
  const std::string password = "pw-secret-never-shown";
  auto pipe = std::make_shared<fuzz::PipeDialer>(in.Rest());
  proxy::Socks5 socks("127.0.0.1:1080", (flags & 1) != 0 ? "user" : "", password, pipe);
  auto conn = socks.Dial("tcp", dest);
  if (!conn && conn.Err().Message().find(password) != std::string::npos) {
    std::abort();
  }
  return 0;
}
