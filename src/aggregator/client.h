#pragma once

#include <sys/socket.h>

#include <utility>

// The way to the local aggregator agent: one datagram per Write. UDP is the only working
// transport here; the address "STA_test_dummy" selects a capture client that keeps what is
// written in a process-wide buffer, for tests of code that creates its own client.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::aggregator {

// How long the senders try to make an address work, across all addresses of the list; a
// name lookup never waits longer than that either.
inline constexpr runtime::Duration kAddressBudget = std::chrono::nanoseconds(3999999999);

class Client {
 public:
  virtual ~Client() = default;
  // Printable destination for log lines ("127.0.0.1:8034", "[::1]:8034", "dummy").
  virtual std::string Addr() = 0;
  // Releases the socket.
  virtual runtime::Status Close() = 0;
  // True when each Write is one datagram (every client here).
  virtual bool IsPacketOriented() = 0;
  // Called after a failed or short write; a datagram socket has nothing to reset.
  virtual void Reset() = 0;
  // Sends `data` as one datagram (an empty one for zero bytes); the count written.
  virtual runtime::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

// Creates a client, in this order: the address "STA_test_dummy" (any network) empties the
// capture buffer and gives the capture client; "udp", "udp4", "udp6" give a UDP client;
// "unix" gives the SocketTypeNotSupported error (no Unix-socket transport here); "auto" is
// "unix" for an address that begins with '/', else "udp". Any other network is a
// programming error and raises runtime::Panic("unsupported network type: <network>").
// "host:port" or "[host]:port" split as Go's net.SplitHostPort does; errors read
// "address <addr>: missing port in address" and the like.
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);
// "1.2.3.4:8034" or "[::1]:8034".
std::string SockaddrText(const sockaddr_storage& ss);

// The name of a UDP address is looked up with the system resolver, given up on at
// `lookupDeadline` on `clock` ("lookup udp <address>: i/o timeout"); without them, after
// kAddressBudget.
runtime::Result<ClientPtr> NewClient(const std::string& network, const std::string& address);
runtime::Result<ClientPtr> NewClient(const std::string& network, const std::string& address,
                                     runtime::Clock& clock, runtime::MonoTime lookupDeadline);

// An unconnected datagram socket bound to an ephemeral port, sending to `address`
// ("host:port", "[v6]:port"), resolved once for `network` within the lookup deadline.
// Socket and resolver errors are returned as they are.
runtime::Result<ClientPtr> UDPClient(const std::string& network, const std::string& address);
runtime::Result<ClientPtr> UDPClient(const std::string& network, const std::string& address,
                                     runtime::Clock& clock, runtime::MonoTime lookupDeadline);

// "socket type not supported by OS": the error for Unix-socket addresses.
const runtime::Error& SocketTypeNotSupported();
bool IsSocketTypeNotSupported(const runtime::Error& e);

// What the capture client has been given since it was last created.
std::string CaptureBufferForTest();

// The shape of NewClient, so senders can be given another transport (tests).
using ClientFactory =
    std::function<runtime::Result<ClientPtr>(const std::string& network, const std::string& address)>;

}  // namespace hux::aggregator
