#include "replay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

#include "afd/detectors/stall_detector.h"
#include "afd/faults/fault_detector.h"
#include "afd/models/interval.h"
#include "runtime/clock.h"
#include "text/decimal.h"
#include "text/json_writer.h"
#include "text/text.h"

namespace hux::afd::replay {
namespace {

runtime::Result<double> parseValue(std::string_view field, const char* what) {
  std::string_view s = text::TrimSpace(field);
  const std::string_view shown = s;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = text::FromChars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return runtime::Error(std::string("bad ") + what + " \"" + std::string(shown) +
                          "\" (want a decimal number or NaN)");
  }
  return v;
}

// Reads one line of at most kMaxLineLength characters; false at the end of the input.
runtime::Result<bool> readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  while (true) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      return any;
    }
    any = true;
    if (c == '\n') {
      return true;
    }
    if (line.size() >= kMaxLineLength) {
      return runtime::Error("line longer than " + std::to_string(kMaxLineLength) + " characters");
    }
    line.push_back(static_cast<char>(c));
  }
}

std::string number(double v) { return models::FormatFixed(v, 6); }

}  // namespace

runtime::Result<Row> ParseRow(std::string_view line) {
  std::string_view fields[3];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = line.find(',', pos);
    if (n == 3) {
      return runtime::Error("too many fields (want time,throughput,concurrency)");
    }
    fields[n++] = line.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - pos);
    if (comma == std::string_view::npos) {
      break;
    }
    pos = comma + 1;
  }
  if (n != 3) {
    return runtime::Error("want 3 fields (time,throughput,concurrency), got " + std::to_string(n));
  }
  Row row;
  const std::string_view t = text::TrimSpace(fields[0]);
  std::uint64_t time = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), time);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() ||
      time > std::numeric_limits<std::uint32_t>::max()) {
    return runtime::Error("bad time \"" + std::string(t) + "\" (want Unix seconds)");
  }
  row.time = static_cast<std::uint32_t>(time);
  auto x = parseValue(fields[1], "throughput");
  if (!x.Ok()) {
    return x.Err();
  }
  auto y = parseValue(fields[2], "concurrency");
  if (!y.Ok()) {
    return y.Err();
  }
  row.throughput = *x;
  row.concurrency = *y;
  return row;
}

runtime::Status Run(const Options& options, std::istream& in, const std::string& source,
                    std::ostream& out, Replayed* keep) {
  FaultDetector fd(runtime::SystemClock(), [n = 0]() mutable { return std::string("f").append(std::to_string(++n)); });
  if (options.detectors.empty()) {
    return runtime::Error("no detector given");
  }
  if (auto st = fd.Register(options.detectors); !st.Ok()) {
    return st;
  }
  // Each name once, in the order given; the fault detector keys its detectors by name.
  std::vector<std::string> names;
  for (const auto& n : options.detectors) {
    if (std::find(names.begin(), names.end(), n) == names.end()) {
      names.push_back(n);
    }
  }
  std::vector<stall::Detector*> stallDetectors;
  for (const auto& n : names) {
    stallDetectors.push_back(dynamic_cast<stall::Detector*>(fd.DetectorFor(n)));
  }
  stall::Detector* stallDetector = stallDetectors.front();
  if (keep != nullptr) {
    *keep = Replayed{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      keep->traces.push_back(Trace{names[i], stallDetectors[i] != nullptr, {}, {}, {}, {}});
    }
  }

  std::vector<FaultSpan> spans;
  std::map<const api::Event*, std::size_t> open;  // record -> index in spans
  std::string line;
  std::size_t lineNo = 0;
  bool header = false;
  auto fail = [&](const std::string& what) {
    return runtime::Status(runtime::Error(source + ":" + std::to_string(lineNo) + ": " + what));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  while (true) {
    auto got = readLine(in, line);
    ++lineNo;
    if (!got.Ok()) {
      return fail(got.Err().Message());
    }
    if (!*got) {
      break;
    }
    const std::string_view content = text::TrimSpace(line);
    if (content.empty()) {
      continue;
    }
    if (!header) {
      if (content != "time,throughput,concurrency") {
        return fail("want the header time,throughput,concurrency");
      }
      header = true;
      continue;
    }
    auto row = ParseRow(content);
    if (!row.Ok()) {
      return fail(row.Err().Message());
    }
    if (keep != nullptr) {
      keep->rows.push_back(*row);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (stallDetectors[i] == nullptr) {
          continue;
        }
        auto iv = stallDetectors[i]->PredictionIntervals();
        Trace& tr = keep->traces[i];
        tr.throughput.push_back(iv.Ok() ? iv->throughput : models::Interval(nan, nan));
        tr.concurrency.push_back(iv.Ok() ? iv->concurrency : models::Interval(nan, nan));
      }
    }
    if (options.intervals) {
      out << row->time << " t=" << number(row->throughput) << " c=" << number(row->concurrency);
      if (stallDetector != nullptr) {
        auto iv = stallDetector->PredictionIntervals();
        if (iv.Ok()) {
          out << " t_interval=" << iv->throughput.String()
              << " c_interval=" << iv->concurrency.String();
        } else {
          out << " (" << iv.Err().Message() << ")";
        }
      }
    }
    const bool inFault = fd.AddObservation(row->throughput, row->concurrency, row->time);
    if (options.intervals) {
      out << (inFault ? " FAULT" : "") << "\n";
    }
    for (const auto& r : fd.UnrecordedFaults()) {
      open[r.get()] = spans.size();
      spans.push_back(FaultSpan{r->Category, r->Start, std::nullopt, 0, 0});
    }
    for (const auto& r : fd.EndedFaults()) {
      auto it = open.find(r.get());
      if (it == open.end()) {
        continue;
      }
      FaultSpan& span = spans[it->second];
      span.end = row->time;
      span.duration = r->Duration;
      span.peakSeverity = r->Score;
      open.erase(it);
    }
  }
  if (!header) {
    return fail("empty input: want the header time,throughput,concurrency");
  }
  // Faults still going on at the end of the series: the records are shared with the
  // detector, so they hold the figures reached so far.
  for (auto& [record, index] : open) {
    spans[index].duration = record->Duration;
    spans[index].peakSeverity = record->Score;
  }
  if (keep != nullptr) {
    keep->spans = spans;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (stallDetectors[i] == nullptr) {
        continue;
      }
      const auto t = stallDetectors[i]->ThroughputOptimizer().Select();
      const auto c = stallDetectors[i]->ConcurrencyOptimizer().Select();
      keep->traces[i].throughputModel = t.Ok() ? t.model->String() : "";
      keep->traces[i].concurrencyModel = c.Ok() ? c.model->String() : "";
    }
  }

  if (options.json) {
    text::JsonWriter w;
    w.BeginArray();
    for (const auto& s : spans) {
      w.BeginObject();
      w.Key("detector").String(s.detector);
      w.Key("start").Uint(s.start);
      w.Key("end");
      if (s.end) {
        w.Uint(*s.end);
      } else {
        w.Null();
      }
      w.Key("duration").Number(s.duration);
      w.Key("peak_severity").Number(s.peakSeverity);
      w.EndObject();
    }
    w.EndArray();
    out << w.Str() << "\n";
    return {};
  }
  for (const auto& s : spans) {
    out << s.detector << " start=" << s.start
        << " end=" << (s.end ? std::to_string(*s.end) : std::string("ongoing"))
        << " duration=" << text::FormatJsonNumber(s.duration)
        << " peak_severity=" << number(s.peakSeverity) << "\n";
  }
  out << spans.size() << (spans.size() == 1 ? " fault\n" : " faults\n");
  return {};
}

}  // namespace hux::afd::replay
