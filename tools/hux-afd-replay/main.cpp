// hux-afd-replay [--detector=NAME[,NAME...]] [--json] [--intervals] [--plot=FILE.svg] FILE
//
// Feeds a recorded series (CSV with the header time,throughput,concurrency; Unix seconds,
// values decimal or NaN) row by row to a fault detector registered with NAME (default
// stall:disk), as the agent does with one disk's samples, and prints each fault found: its
// detector, start (first fault row), end (first row without the fault, or ongoing), duration
// in observations and peak severity. Several detectors (a list, or --detector again) see the
// same rows side by side. --json prints one JSON array instead; --intervals also prints, per
// row, the prediction intervals of the selected models the row is judged against; --plot
// also draws the series, the intervals and the faults as an SVG picture. FILE "-" reads
// standard input.
//
// hux-afd-replay --faults=DIR [--json] [--interlude=DURATION] [--agent=NAME] [--log=FILE]
//
// Lists the fault files of the agents' shared directory DIR (the agent's log-dir) as the
// agent's fault tracker reads them: writer, device, start, duration, severity and state
// (own, acknowledged, recent, stale, unreadable; see faults.h). --interlude is the agent's
// fault-interlude (default 2m0s), --agent the agent whose files count as its own, --log
// the agent's log searched for acknowledgements (default DIR/<agent>.log).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "afd/faults/fault_detector.h"
#include "version/version.h"
#include "faults.h"
#include "plot.h"
#include "runtime/clock.h"
#include "text/text.h"
#include "replay.h"

namespace {

constexpr const char* kUsage =
    "usage: hux-afd-replay [--detector=NAME[,NAME...]] [--json] [--intervals] [--plot=FILE.svg] "
    "FILE\n"
    "       hux-afd-replay --faults=DIR [--json] [--interlude=DURATION] [--agent=NAME] "
    "[--log=FILE]\n";

void addDetectors(std::vector<std::string>& to, std::string_view list) {
  while (true) {
    const auto comma = list.find(',');
    to.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) {
      return;
    }
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hux::afd::replay::Options options;
  std::vector<std::string> detectors;
  std::string file;
  std::string plotFile;
  bool haveFile = false;
  hux::afd::replay::FaultListOptions faults;
  bool listFaults = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--detector=")) {
      addDetectors(detectors, arg.substr(11));
    } else if (arg.starts_with("--faults=")) {
      faults.dir = std::string(arg.substr(9));
      listFaults = true;
    } else if (arg == "--faults" && i + 1 < argc) {
      faults.dir = argv[++i];
      listFaults = true;
    } else if (arg.starts_with("--interlude=")) {
      auto d = hux::text::ParseDuration(arg.substr(12));
      if (!d.Ok() || *d < std::chrono::nanoseconds(0)) {
        std::cerr << "hux-afd-replay: bad --interlude " << arg.substr(12) << "\n";
        return 2;
      }
      faults.interlude = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (arg.starts_with("--agent=")) {
      faults.agentName = std::string(arg.substr(8));
    } else if (arg.starts_with("--log=")) {
      faults.logFile = std::string(arg.substr(6));
    } else if (arg.starts_with("--plot=")) {
      plotFile = std::string(arg.substr(7));
    } else if (arg == "--plot" && i + 1 < argc) {
      plotFile = argv[++i];
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--intervals") {
      options.intervals = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "hux-afd-replay version " << hux::version::kVersion << "\n";
      return 0;
    } else if ((arg.starts_with("-") && arg != "-") || haveFile) {
      std::cerr << "hux-afd-replay: unexpected argument " << arg << "\n" << kUsage;
      return 2;
    } else {
      file = std::string(arg);
      haveFile = true;
    }
  }
  if (listFaults) {
    if (haveFile || !plotFile.empty() || options.intervals || !detectors.empty()) {
      std::cerr << "hux-afd-replay: --faults lists a directory; it takes no series\n" << kUsage;
      return 2;
    }
    faults.json = options.json;
    auto st = hux::afd::replay::ListFaults(faults, hux::runtime::SystemClock().Now(), std::cout);
    if (!st.Ok()) {
      std::cerr << "hux-afd-replay: " << st.Err().Message() << "\n";
      return 1;
    }
    return 0;
  }
  if (!haveFile) {
    std::cerr << kUsage;
    return 2;
  }
  if (!detectors.empty()) {
    options.detectors = detectors;
  }
  // A detector name is an argument like any other: a wrong one is a usage error, found
  // before the file is read.
  for (const auto& name : options.detectors) {
    if (auto made = hux::afd::createDetector(name); !made.Ok()) {
      std::cerr << "hux-afd-replay: " << made.Err().Message() << "\n" << kUsage;
      return 2;
    }
  }
  if (options.intervals && options.detectors.size() != 1) {
    std::cerr << "hux-afd-replay: --intervals prints one detector's intervals; give one\n";
    return 2;
  }
  if (options.json && options.intervals) {
    std::cerr << "hux-afd-replay: --intervals prints text; use it without --json\n";
    return 2;
  }
  hux::runtime::Status st;
  hux::afd::replay::Replayed replayed;
  hux::afd::replay::Replayed* keep = plotFile.empty() ? nullptr : &replayed;
  const std::string source = file == "-" ? "<stdin>" : file;
  if (file == "-") {
    st = hux::afd::replay::Run(options, std::cin, source, std::cout, keep);
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "hux-afd-replay: cannot open " << file << "\n";
      return 1;
    }
    st = hux::afd::replay::Run(options, in, file, std::cout, keep);
  }
  if (!st.Ok()) {
    std::cerr << "hux-afd-replay: " << st.Err().Message() << "\n";
    return 1;
  }
  if (keep != nullptr) {
    // Written whole to a temporary name and renamed, so a browser reloading the picture
    // never shows half of it.
    const std::string tmp = plotFile + ".tmp";
    {
      std::ofstream svg(tmp, std::ios::binary | std::ios::trunc);
      svg << hux::afd::replay::RenderSvg(replayed, source);
      if (!svg.flush()) {
        std::cerr << "hux-afd-replay: cannot write " << tmp << "\n";
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), plotFile.c_str()) != 0) {
      std::cerr << "hux-afd-replay: cannot rename " << tmp << " to " << plotFile << "\n";
      return 1;
    }
  }
  return 0;
}
