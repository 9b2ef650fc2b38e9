#include "top.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "datagram_checks.h"
#include "text/text.h"

namespace hux::aggrlisten {
namespace {

constexpr std::uint64_t kManyHosts = std::numeric_limits<std::uint64_t>::max();

std::int64_t wallSecond(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Fits `s` into `width` columns, marking a cut with '~'.
std::string fit(std::string s, std::size_t width) {
  if (s.size() > width) {
    s.resize(width > 0 ? width - 1 : 0);
    s.push_back('~');
  }
  s.resize(std::max(s.size(), width), ' ');
  return s;
}

std::string rightAligned(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The shortest exact form when it is short, else ten significant digits.
std::string number(double v) {
  std::string s = text::FormatNumber(v);
  if (s.size() <= 16) {
    return s;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string rateText(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", r == 0 ? 0.0 : r);  // no "-0"
  return buf;
}

}  // namespace

NameFilter::NameFilter(std::string_view filter) : text_(filter) {
  if (filter.starts_with('^')) {
    start_ = true;
    filter.remove_prefix(1);
  }
  if (filter.ends_with('$')) {
    end_ = true;
    filter.remove_suffix(1);
  }
  needle_ = std::string(filter);
}

bool NameFilter::Matches(std::string_view name) const {
  if (start_ && end_) {
    return name == needle_;
  }
  if (start_) {
    return name.starts_with(needle_);
  }
  if (end_) {
    return name.ends_with(needle_);
  }
  return name.find(needle_) != std::string_view::npos;
}

int ParseTopOption(std::string_view arg, TopOptions& o, std::string* err) {
  auto intValue = [&](std::string_view v, int& to) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) {
      *err = "want a positive number in " + std::string(arg);
      return -1;
    }
    to = n;
    return 1;
  };
  if (arg == "--top") {
    o.enabled = true;
    return 1;
  }
  if (arg == "--sort=rate" || arg == "--sort=name") {
    o.sort = arg == "--sort=rate" ? SortBy::kRate : SortBy::kName;
    return 1;
  }
  if (arg.starts_with("--sort=")) {
    *err = "--sort takes rate or name";
    return -1;
  }
  if (arg.starts_with("--filter=")) {
    o.filter = std::string(arg.substr(9));
    return 1;
  }
  if (arg.starts_with("--rows=")) {
    return intValue(arg.substr(7), o.rows);
  }
  if (arg.starts_with("--columns=")) {
    return intValue(arg.substr(10), o.columns);
  }
  if (arg.starts_with("--frames=")) {
    return intValue(arg.substr(9), o.frames);
  }
  return 0;
}

void TopTable::AddDatagram(const aggregator::DecodedDatagram& d, std::size_t bytes,
                           runtime::WallTime arrival) {
  const std::int64_t sec = wallSecond(arrival);
  if (sec != countSecond_) {
    const bool next = sec == countSecond_ + 1;
    datagramsLast_ = next ? datagramsNow_ : 0;
    observationsLast_ = next ? observationsNow_ : 0;
    bytesLast_ = next ? bytesNow_ : 0;
    datagramsNow_ = observationsNow_ = bytesNow_ = 0;
    countSecond_ = sec;
  }
  ++datagramsNow_;
  bytesNow_ += bytes;
  observationsNow_ += d.observations.size();
  for (const telemetry::Observation& o : d.observations) {
    if (hostsSeen_ == 0) {
      hostsSeen_ = o.Host + 1;
    } else if (hostsSeen_ != o.Host + 1) {
      hostsSeen_ = kManyHosts;
    }
    auto key = std::make_pair(o.Name, o.Host);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= maxNames_) {
        ++dropped_;
        continue;
      }
      it = entries_.emplace(std::move(key), Entry{}).first;
      it->second.second = std::numeric_limits<std::int64_t>::min();
    }
    Entry& e = it->second;
    const std::int64_t clock = o.Timestamp != 0 ? static_cast<std::int64_t>(o.Timestamp) : sec;
    if (e.second != std::numeric_limits<std::int64_t>::min() && clock > e.second &&
        e.type == o.Type) {
      const double dt = static_cast<double>(clock - e.second);
      if (o.Type == 'd') {
        e.rate = o.Value >= e.value ? (o.Value - e.value) / dt : 0;  // a reset: no growth
      } else if (o.Type == 'c') {
        e.rate = o.Value / dt;
      } else {
        e.rate = (o.Value - e.value) / dt;
      }
    } else if (clock < e.second || e.type != o.Type) {
      e.rate.reset();  // the clock went back or the metric changed kind: start over
    }
    if (clock != e.second || e.second == std::numeric_limits<std::int64_t>::min()) {
      e.second = clock;
    }
    e.value = o.Value;
    e.type = o.Type;
    e.lastSeen = arrival;
    e.host = o.Host;
  }
}

std::string TopTable::Render(const View& v, runtime::WallTime now) const {
  struct Line {
    const std::string* name;
    const Entry* e;
  };
  std::vector<Line> shown;
  for (const auto& [key, e] : entries_) {
    if (v.filter == nullptr || v.filter->Matches(key.first)) {
      shown.push_back(Line{&key.first, &e});
    }
  }
  if (v.sort == SortBy::kName) {
    // The map's order already is name, then host.
  } else {
    std::stable_sort(shown.begin(), shown.end(), [](const Line& a, const Line& b) {
      const bool ra = a.e->rate.has_value(), rb = b.e->rate.has_value();
      if (ra != rb) {
        return ra;
      }
      return ra && std::fabs(*a.e->rate) > std::fabs(*b.e->rate);
    });
  }

  const std::int64_t nowSec = wallSecond(now);
  const bool hosts = hostsSeen_ == kManyHosts;
  const std::size_t valueW = 16, typeW = 4, rateW = 14, seenW = 9, hostW = hosts ? 12 : 0;
  const std::size_t fixed = valueW + typeW + rateW + seenW + 4 + (hosts ? hostW + 1 : 0);
  const std::size_t columns = static_cast<std::size_t>(std::max(v.columns, 40));
  const std::size_t nameW = columns > fixed + 16 ? columns - fixed - 1 : 16;

  std::string out;
  const std::time_t tt = static_cast<std::time_t>(nowSec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char clock[32];
  std::strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S UTC", &tm);
  out += "hux-aggr-listen --top on " + v.address + "  " + clock + "\r\n";

  std::string status = std::to_string(entries_.size()) + " names";
  if (v.filter != nullptr) {
    status += ", " + std::to_string(shown.size()) + " matching /" + EscapeForTerminal(v.filterText) + "/";
  }
  status += "; last second: " + std::to_string(datagramsLast_) + " datagrams, " +
            std::to_string(observationsLast_) + " observations, " + std::to_string(bytesLast_) +
            " bytes";
  if (malformed_ != 0) {
    status += "; " + std::to_string(malformed_) + " malformed";
  }
  if (dropped_ != 0) {
    status += "; " + std::to_string(dropped_) + " names not kept (table full)";
  }
  status += v.typingFilter ? "; filter: " + EscapeForTerminal(v.typing) + "_"
                           : std::string("; sort: ") + (v.sort == SortBy::kRate ? "rate" : "name") +
                                 " (keys n r / q)";
  out += status.substr(0, columns) + "\r\n";

  std::string head = fit("NAME", nameW) + " ";
  if (hosts) {
    head += fit("HOST", hostW) + " ";
  }
  head += rightAligned("VALUE", valueW) + " " + fit("TYPE", typeW) + " " +
          rightAligned("RATE/S", rateW) + " " + rightAligned("LAST SEEN", seenW);
  out += head + "\r\n";

  const std::size_t room = static_cast<std::size_t>(std::max(v.rows - 3, 1));
  const bool cut = shown.size() > room;
  const std::size_t lines = cut ? room - 1 : shown.size();
  for (std::size_t i = 0; i < lines; ++i) {
    const Entry& e = *shown[i].e;
    std::string line = fit(EscapeForTerminal(*shown[i].name), nameW) + " ";
    if (hosts) {
      line += fit(std::to_string(e.host), hostW) + " ";
    }
    // Durations travel in nanoseconds and read best in microseconds, as the plain encoding
    // writes them.
    const bool micros = e.type == 't';
    const std::string unit = micros ? "us" : "";
    line += rightAligned(number(micros ? e.value / 1000 : e.value) + unit, valueW) + " ";
    const char type = e.type >= 0x20 && e.type < 0x7f ? static_cast<char>(e.type) : '?';
    line += fit(std::string(1, type), typeW) + " ";
    line += rightAligned(e.rate ? rateText(micros ? *e.rate / 1000 : *e.rate) + unit : "-", rateW) +
            " ";
    const auto ago = std::max<std::int64_t>(0, nowSec - wallSecond(e.lastSeen));
    line += rightAligned(text::FormatDuration(std::chrono::seconds(ago)) + " ago", seenW);
    out += line + "\r\n";
  }
  if (cut) {
    out += "... " + std::to_string(shown.size() - lines) + " more (narrow with / or --filter)\r\n";
  }
  return out;
}

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Puts the terminal on standard input into character-at-a-time mode without echo, and back.
// VMIN=1, VTIME=0: a read returns as soon as one byte is there, and returns 0 only at the
// end of input (the terminal hung up). With VMIN=0 a read that finds no key waiting returns
// 0 too, which cannot be told from the end; the loop reads once per readiness instead of
// reading until nothing is left, so it never blocks.
class RawInput {
 public:
  RawInput() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~RawInput() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  bool Active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

void writeAll(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int RunTop(int fd, const std::string& address, const TopOptions& options) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: poll returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  TopTable table;
  TopTable::View view;
  view.sort = options.sort;
  view.address = address;
  std::optional<NameFilter> filter;
  auto setFilter = [&](const std::string& f) {
    if (f.empty()) {
      filter.reset();
      view.filter = nullptr;
      view.filterText.clear();
      return true;
    }
    filter.emplace(f);
    view.filter = &*filter;
    view.filterText = f;
    return true;
  };
  setFilter(options.filter);

  RawInput keys;
  bool keysOpen = keys.Active();
  const bool tty = ::isatty(STDOUT_FILENO);
  if (tty) {
    writeAll("\x1b[?25l");  // hide the cursor while the table is redrawn
  }
  runtime::Clock& clock = runtime::SystemClock();
  std::vector<std::uint8_t> buf(65536);
  int frames = 0;
  std::int64_t drawnSecond = -1;
  bool redraw = true;
  while (gStop == 0) {
    const runtime::WallTime now = clock.Now();
    if (redraw || wallSecond(now) != drawnSecond) {
      winsize ws{};
      const bool sized = tty && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0;
      view.rows = options.rows > 0 ? options.rows : (sized ? ws.ws_row - 1 : 40);
      view.columns = options.columns > 0 ? options.columns : (sized ? ws.ws_col : 120);
      writeAll("\x1b[H\x1b[2J" + table.Render(view, now));
      drawnSecond = wallSecond(now);
      redraw = false;
      if (options.frames > 0 && ++frames >= options.frames) {
        break;
      }
    }
    const auto untilNext = std::chrono::seconds(drawnSecond + 1) - now.time_since_epoch();
    const int timeout = static_cast<int>(
        std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(untilNext).count() + 1,
                                 1, 1000));
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(p, keysOpen ? 2 : 1, timeout);
    if (ready <= 0) {
      continue;
    }
    if (p[0].revents & POLLIN) {
      // Drain what is queued, but come back to the screen in time.
      for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
          break;
        }
        if (static_cast<std::size_t>(n) > buf.size()) {
          table.AddMalformed();
          continue;
        }
        auto dec = aggregator::DecodeDatagram(
            std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        if (!dec.Ok()) {
          table.AddMalformed();
          continue;
        }
        table.AddDatagram(*dec, static_cast<std::size_t>(n), clock.Now());
      }
    }
    if (keysOpen && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[1].revents & POLLIN)) {
      keysOpen = false;  // the terminal went away: no more keys, and no busy polling
    }
    if (keysOpen && (p[1].revents & POLLIN)) {
      // One read per readiness: poll said a byte is there, so it does not block; keys typed
      // faster than that wait in the terminal for the next turn of the loop.
      char keysRead[64];
      const ssize_t got = ::read(STDIN_FILENO, keysRead, sizeof keysRead);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        keysOpen = false;  // end of input (or a terminal that went away)
      }
      for (ssize_t k = 0; k < got; ++k) {
        const char c = keysRead[k];
        const TopTable::View before = view;
        if (view.typingFilter) {
          if (c == '\n' || c == '\r') {
            if (setFilter(view.typing)) {
              view.typingFilter = false;
            }
          } else if (c == 0x1b) {
            view.typingFilter = false;  // Esc: keep the old filter
          } else if (c == 0x7f || c == 0x08) {
            if (!view.typing.empty()) {
              view.typing.pop_back();
            }
          } else if (c >= 0x20 && c < 0x7f) {
            view.typing.push_back(c);
          }
        } else if (c == 'q') {
          gStop = 1;
        } else if (c == 'n') {
          view.sort = SortBy::kName;
        } else if (c == 'r') {
          view.sort = SortBy::kRate;
        } else if (c == '/') {
          view.typingFilter = true;
          view.typing = view.filterText;
        }
        // Other bytes (a terminal's answers, stray keys) change nothing and draw nothing.
        redraw = redraw || view.sort != before.sort || view.typingFilter != before.typingFilter ||
                 view.typing != before.typing || view.filterText != before.filterText ||
                 gStop != 0;
      }
    }
  }
  if (tty) {
    writeAll("\x1b[?25h\r\n");
  }
  return 0;
}

}  // namespace hux::aggrlisten
