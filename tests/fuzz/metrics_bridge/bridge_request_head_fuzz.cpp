// One HTTP request head as the bridge's server reads it from a connection (up to the blank
// line, at most 16 KiB and one read more): any request line, any headers, any Accept. The
// answer is always one whole HTTP/1.1 response whose Content-Length is its body's.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge.h"
#include "page_check.h"
#include "runtime/manual_clock.h"

using namespace hux;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static runtime::ManualClock clock;
  // A bridge with a few series, so a page has labels, counters and a summary to write.
  static bridge::Bridge* b = [] {
    auto* br = new bridge::Bridge(bridge::BridgeOptions{}, clock);
    br->HandleDatagram(bytes("7 os.cpu.user_us 1000 d\n7 os.disk.ada0.bytes_read 4096 d\n"
                             "7 os.cpu.loadavg 0.5 g\n7 a.b 12 t\n"),
                       false);
    return br;
  }();
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string out = b->Answer(head);
  if (!out.starts_with("HTTP/1.1 ") || out.size() < 12) {
    std::abort();
  }
  const std::size_t split = out.find("\r\n\r\n");
  if (split == std::string::npos) {
    std::abort();
  }
  const std::string_view headers(out.data(), split + 2);
  const std::string_view body = std::string_view(out).substr(split + 4);
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = headers.find(kLength);
  if (at == std::string_view::npos) {
    std::abort();
  }
  std::size_t length = 0;
  const char* from = headers.data() + at + kLength.size();
  std::from_chars(from, headers.data() + headers.size(), length);
  // A HEAD's answer has no body, unless the request line was too broken to tell.
  const bool isHead = head.starts_with("HEAD ") && !out.starts_with("HTTP/1.1 400");
  if (isHead ? !body.empty() : length != body.size()) {
    std::abort();
  }
  if (out.starts_with("HTTP/1.1 200") &&
      headers.find("\r\nContent-Type: text/html") == std::string_view::npos && !isHead) {
    fuzz::CheckPage(body, headers.find("openmetrics") != std::string_view::npos
                              ? bridge::Format::kOpenMetrics
                              : bridge::Format::kText004);
  }
  return 0;
}
