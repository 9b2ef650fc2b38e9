// hux-afd-replay [--detector=NAME] [--json] [--intervals] FILE
//
// Feeds a recorded series (CSV with the header time,throughput,concurrency; Unix seconds,
// values decimal or NaN) row by row to a fault detector registered with NAME (default
// stall:disk), as the agent does with one disk's samples, and prints each fault found: its
// detector, start (first fault row), end (first row without the fault, or ongoing), duration
// in observations and peak severity. --json prints one JSON array instead; --intervals also
// prints, per row, the prediction intervals of the selected models the row is judged against.
// FILE "-" reads standard input.

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "replay.h"

namespace {

constexpr const char* kUsage =
    "usage: hux-afd-replay [--detector=NAME] [--json] [--intervals] FILE\n";

}  // namespace

int main(int argc, char** argv) {
  hux::afd::replay::Options options;
  std::string file;
  bool haveFile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--detector=")) {
      options.detector = std::string(arg.substr(11));
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--intervals") {
      options.intervals = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if ((arg.starts_with("-") && arg != "-") || haveFile) {
      std::cerr << "hux-afd-replay: unexpected argument " << arg << "\n" << kUsage;
      return 2;
    } else {
      file = std::string(arg);
      haveFile = true;
    }
  }
  if (!haveFile) {
    std::cerr << kUsage;
    return 2;
  }
  if (options.json && options.intervals) {
    std::cerr << "hux-afd-replay: --intervals prints text; use it without --json\n";
    return 2;
  }
  hux::runtime::Status st;
  if (file == "-") {
    st = hux::afd::replay::Run(options, std::cin, "<stdin>", std::cout);
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "hux-afd-replay: cannot open " << file << "\n";
      return 1;
    }
    st = hux::afd::replay::Run(options, in, file, std::cout);
  }
  if (!st.Ok()) {
    std::cerr << "hux-afd-replay: " << st.Err().Message() << "\n";
    return 1;
  }
  return 0;
}
