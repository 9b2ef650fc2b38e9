// hux-sys-replay CAPTURE [--host-id=N]
//
// Replays a host saved on FreeBSD by hux-sys-capture through every collector and the
// variables report, one tick per snapshot, and prints what each produced: the points of
// every sample sorted by name, then the host variables the report would send.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "sys_replay.h"
#include "version/version.h"

namespace {
constexpr const char* kUsage = "usage: hux-sys-replay CAPTURE [--host-id=N]\n";
}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::uint64_t host = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--host-id=")) {
      const std::string_view v = a.substr(10);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), host);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        std::cerr << "hux-sys-replay: bad --host-id\n";
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << "hux-sys-replay version " << hux::version::kVersion << "\n";
      return 0;
    } else if (!file.empty() || a.starts_with("-")) {
      std::cerr << kUsage;
      return 2;
    } else {
      file = std::string(a);
    }
  }
  if (file.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  auto capture = hux::sys::fixture::LoadCaptureFile(file);
  if (!capture.Ok()) {
    std::cerr << "hux-sys-replay: " << capture.Err().Message() << "\n";
    return 1;
  }
  // The replayed ticks start at a fixed second: a capture carries no clock of its own.
  auto replay = hux::sysreplay::ReplayCapture(**capture, host, 1'700'000'000);
  hux::sysreplay::Print(replay, std::cout);
  return 0;
}
