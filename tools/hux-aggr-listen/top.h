#pragma once

// hux-aggr-listen --top: a live table of what arrives, one line per metric name (last value,
// type, rate per second, last seen), redrawn every second on a plain terminal with ANSI
// clear/home, sortable by name or rate, filtered by name.
//
// The rate is per second of the metric's own clock (the binary encoding's time stamp, or
// the arrival second for the plain encoding, which carries none): for 'd' (a running total)
// its growth, 0 across a reset; for 'c' (a count per report) the count divided by the
// seconds since the previous report; for 'g' and 't' the change of the level. "-" until a
// second report from a later second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "aggregator/decoder.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::aggrlisten {

enum class SortBy { kRate, kName };

struct TopOptions {
  bool enabled = false;
  SortBy sort = SortBy::kRate;
  std::string filter;  // see NameFilter; empty: all
  int rows = 0;        // table lines; 0: the terminal's height (40 when not a terminal)
  int columns = 0;     // 0: the terminal's width (120 when not a terminal)
  int frames = 0;      // stop after this many frames; 0: run until interrupted
};

inline constexpr const char* kTopUsage =
    "  --top            a live table of the metrics arriving, redrawn every second\n"
    "  --sort=rate|name order of the table (default rate: largest rate first)\n"
    "  --filter=TEXT    only names containing TEXT (^TEXT: starting, TEXT$: ending with it)\n"
    "  --rows=N         table lines (default: the terminal's height)\n"
    "  --columns=N      line width (default: the terminal's width)\n"
    "  --frames=N       stop after N frames (default: run until interrupted)\n"
    "                   keys while running: n sort by name, r by rate, / filter, q quit\n";

// Which names the table shows: those containing the text, or, with a leading '^', starting
// with it, or, with a trailing '$', ending with it (both: exactly it). Plain text, so a
// metric name's dots need no escaping.
class NameFilter {
 public:
  explicit NameFilter(std::string_view filter);
  bool Matches(std::string_view name) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string needle_;
  bool start_ = false;
  bool end_ = false;
};

// Takes one command-line argument that belongs to --top. Returns 1 when taken, 0 when it is
// not one of them, -1 (with a message in *err) when it is one but malformed.
int ParseTopOption(std::string_view arg, TopOptions& o, std::string* err);

// The table's data: every name seen (at most maxNames; more are counted, not kept).
class TopTable {
 public:
  explicit TopTable(std::size_t maxNames = 100000) : maxNames_(maxNames) {}

  // One decoded datagram of `bytes` bytes that arrived at `arrival`.
  void AddDatagram(const aggregator::DecodedDatagram& d, std::size_t bytes,
                   runtime::WallTime arrival);
  void AddMalformed() { ++malformed_; }

  struct View {
    SortBy sort = SortBy::kRate;
    const NameFilter* filter = nullptr;  // null: all names
    std::string filterText;              // as typed, for the header
    std::string address;                 // where we listen
    std::string typing;                  // a filter being typed (shown instead)
    bool typingFilter = false;
    int rows = 40;
    int columns = 120;
  };
  // One frame: two header lines, the column titles and the table, each line ending in
  // "\r\n" (the terminal may be in raw mode). No escape sequences.
  std::string Render(const View& v, runtime::WallTime now) const;

  std::size_t Names() const { return entries_.size(); }

 private:
  struct Entry {
    double value = 0;
    std::uint8_t type = 0;
    std::int64_t second = 0;       // the metric's clock at the last report
    std::optional<double> rate;    // per second; absent until a second report
    runtime::WallTime lastSeen{};
    std::uint64_t host = 0;
  };
  std::size_t maxNames_;
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
  std::size_t dropped_ = 0;    // names not kept: the table was full
  std::uint64_t malformed_ = 0;
  std::uint64_t hostsSeen_ = 0;  // 0, the one host (+1), or several (UINT64_MAX)
  // Datagrams and observations per wall second: the one filling now and the last full one.
  std::int64_t countSecond_ = 0;
  std::uint64_t datagramsNow_ = 0, observationsNow_ = 0, bytesNow_ = 0;
  std::uint64_t datagramsLast_ = 0, observationsLast_ = 0, bytesLast_ = 0;
};

// Runs the live table on the bound datagram socket `fd` until interrupted (SIGINT, SIGTERM,
// 'q') or `frames` frames; writes to standard output. Returns the exit status.
int RunTop(int fd, const std::string& address, const TopOptions& options);

}  // namespace hux::aggrlisten
