#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "afd/detectors/pile_up_detector.h"

namespace hux::afd::replay {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Geometry, in SVG user units (pixels at 100 % zoom).
constexpr double kMarginLeft = 86;    // y tick labels and the rotated axis title
constexpr double kMarginRight = 26;
constexpr double kPanelTitle = 24;    // above each plot area
constexpr double kPanelHeight = 170;
constexpr double kPanelBelow = 46;    // x tick labels and the axis title
constexpr double kHeader = 112;       // title, subtitle, legend
constexpr double kSectionTitle = 30;
constexpr double kColumnHeader = 54;  // detector name and its selected models

const char* const kSeriesColour = "#1f3b73";
const char* const kBandFill = "#9ecae1";
const char* const kBandEdge = "#3182bd";
const char* const kFaultFill = "#e6550d";
const char* const kNoVerdictFill = "#ececec";

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes are not allowed in XML 1.0 text.
        out.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c);
    }
  }
  return out;
}

std::string utc(std::uint32_t t, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::strftime(buf, sizeof buf, format, &tm);  // formats are the literals below
#pragma GCC diagnostic pop
  return buf;
}

// A value in at most four significant digits with an SI suffix: 950, 1.2k, 20M.
std::string si(double v) {
  if (v == 0) {
    return "0";
  }
  const double a = std::fabs(v);
  const char* suffix = "";
  double scaled = v;
  if (a >= 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);  // 1e+308: no suffix makes that short
    return buf;
  }
  if (a >= 1e12) {
    scaled = v / 1e12, suffix = "T";
  } else if (a >= 1e9) {
    scaled = v / 1e9, suffix = "G";
  } else if (a >= 1e6) {
    scaled = v / 1e6, suffix = "M";
  } else if (a >= 1e4) {
    scaled = v / 1e3, suffix = "k";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g%s", scaled, suffix);
  return buf;
}

// 1, 2, 2.5 or 5 times a power of ten, at least `raw`.
double niceStep(double raw) {
  if (!(raw > 0) || !std::isfinite(raw)) {
    return 1;
  }
  const double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * p >= raw) {
      return m * p;
    }
  }
  return 10 * p;
}

struct Window {
  std::uint32_t from = 0;
  std::uint32_t to = 0;  // inclusive
  double Seconds() const { return static_cast<double>(to) - from + 1; }
};

// The y mapping of one panel: linear, or logarithmic when the values span several decades
// (a stalled disk's queue grows by orders of magnitude while the quiet level is a few
// requests; on a linear axis the quiet level would be a flat line at zero).
struct YAxis {
  bool log = false;
  double lo = 0;
  double hi = 1;
  double top = 0;     // pixel row of hi
  double height = 1;  // pixels from hi to lo

  double Y(double v) const {
    double f;
    if (log) {
      const double lv = v > 0 ? std::log10(v) : std::log10(lo);
      f = (lv - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
    } else {
      f = (v - lo) / (hi - lo);
    }
    f = std::clamp(f, -0.02, 1.02);  // off-scale values sit just outside the frame
    return top + height * (1 - f);
  }
};

YAxis chooseAxis(std::vector<double> values, const std::vector<double>& bounds, double extra) {
  YAxis a;
  std::vector<double> finite;
  for (double v : values) {
    if (std::isfinite(v)) {
      finite.push_back(v);
    }
  }
  if (finite.empty()) {
    return a;
  }
  std::sort(finite.begin(), finite.end());
  double lo = finite.front();
  double hi = finite.back();
  const double median = finite[finite.size() / 2];
  // Interval bounds count only near the values: a model that has just seen a stall has huge
  // error bands, which would squash everything else into one line.
  const double span = std::max(hi - lo, std::max(std::fabs(median), 1.0));
  for (double b : bounds) {
    if (std::isfinite(b)) {
      lo = std::min(lo, std::max(b, finite.front() - 0.5 * span));
      hi = std::max(hi, std::min(b, finite.back() + 0.5 * span));
    }
  }
  if (std::isfinite(extra)) {
    lo = std::min(lo, extra);
    hi = std::max(hi, extra);
  }
  // Counts and rates are never negative; bounds below zero are drawn at the bottom edge.
  if (finite.front() >= 0) {
    lo = std::max(lo, 0.0);
  }
  if (median > 0 && hi / median > 200) {
    a.log = true;
    double minPositive = kInf;
    for (double v : finite) {
      if (v > 0) {
        minPositive = std::min(minPositive, v);
      }
    }
    for (double b : bounds) {
      if (std::isfinite(b) && b > 0) {
        minPositive = std::min(minPositive, b);
      }
    }
    a.lo = std::pow(10, std::floor(std::log10(std::max(minPositive, 1e-9))));
    a.hi = std::pow(10, std::ceil(std::log10(hi)));
    if (a.hi <= a.lo) {
      a.hi = a.lo * 10;
    }
    return a;
  }
  if (lo > 0 && lo < 0.25 * hi) {
    lo = 0;  // start at zero when it is near anyway
  }
  if (hi == lo) {
    hi = lo + 1;
    lo = lo - 1;
  }
  const double step = niceStep((hi - lo) / 5);
  a.lo = std::floor(lo / step) * step;
  a.hi = std::ceil(hi / step) * step;
  return a;
}

struct Bucket {
  double vmin = kInf, vmax = -kInf;   // the series
  double lo = kInf, hi = -kInf;       // the interval band (its widest extent)
  bool rows = false;
  bool noVerdict = false;
};

class Svg {
 public:
  void Add(const std::string& s) { out_ += s; out_ += '\n'; }
  void Text(double x, double y, std::string_view text, std::string_view attrs = "") {
    Add("<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + std::string(attrs) + ">" +
        escape(text) + "</text>");
  }
  std::string& Str() { return out_; }

 private:
  std::string out_;
};

struct PanelSpec {
  const Replayed* r;
  const Trace* trace;
  bool concurrency;  // which of the two series
  Window w;
  double x0, y0, width;
  int panelId;
};

double xOf(const PanelSpec& p, double t) {
  return p.x0 + (t - p.w.from) / p.w.Seconds() * p.width;
}

void timeAxis(Svg& svg, const PanelSpec& p, double yBase) {
  static const double steps[] = {1,    2,    5,     10,    15,    30,    60,     120,
                                 300,  600,  900,   1800,  3600,  7200,  10800,  21600,
                                 43200, 86400, 172800, 604800, 2592000, 31536000};
  const double maxTicks = std::max(2.0, p.width / 95);
  double step = steps[std::size(steps) - 1];
  for (double s : steps) {
    if (p.w.Seconds() / s <= maxTicks) {
      step = s;
      break;
    }
  }
  const char* format = step >= 86400 ? "%m-%d" : (step >= 60 ? "%H:%M" : "%H:%M:%S");
  for (double t = std::ceil(p.w.from / step) * step; t <= p.w.to; t += step) {
    const double x = xOf(p, t);
    svg.Add("<line x1=\"" + num(x) + "\" y1=\"" + num(yBase) + "\" x2=\"" + num(x) + "\" y2=\"" +
            num(yBase + 5) + "\" stroke=\"#444\"/>");
    svg.Text(x, yBase + 18, utc(static_cast<std::uint32_t>(t), format),
             "class=\"tick\" text-anchor=\"middle\"");
  }
  std::string title = "time (UTC), " + utc(p.w.from, "%Y-%m-%d");
  if (utc(p.w.from, "%Y-%m-%d") != utc(p.w.to, "%Y-%m-%d")) {
    title += " to " + utc(p.w.to, "%Y-%m-%d");
  }
  svg.Text(p.x0 + p.width / 2, yBase + 36, title, "class=\"axis\" text-anchor=\"middle\"");
}

void valueAxis(Svg& svg, const PanelSpec& p, const YAxis& a, std::string_view title) {
  std::vector<double> ticks;
  if (a.log) {
    // Every decade, or every few when the values span many (a wild row at 1e308).
    const double decades = std::round(std::log10(a.hi / a.lo));
    const double every = std::max(1.0, std::ceil(decades / 8));
    for (double d = 0; d <= decades; d += every) {
      ticks.push_back(a.lo * std::pow(10, d));
    }
  } else {
    const double step = niceStep((a.hi - a.lo) / 5);
    for (double v = a.lo; v <= a.hi + step * 1e-6; v += step) {
      ticks.push_back(std::fabs(v) < step * 1e-9 ? 0 : v);
    }
  }
  for (double v : ticks) {
    const double y = a.Y(v);
    svg.Add("<line x1=\"" + num(p.x0) + "\" y1=\"" + num(y) + "\" x2=\"" + num(p.x0 + p.width) +
            "\" y2=\"" + num(y) + "\" class=\"grid\"/>");
    svg.Text(p.x0 - 6, y + 4, si(v), "class=\"tick\" text-anchor=\"end\"");
  }
  const double cx = p.x0 - 62;
  const double cy = a.top + a.height / 2;
  svg.Text(cx, cy, title,
           "class=\"axis\" text-anchor=\"middle\" transform=\"rotate(-90 " + num(cx) + " " +
               num(cy) + ")\"");
}

void panel(Svg& svg, const PanelSpec& p) {
  const Replayed& r = *p.r;
  const Trace& tr = *p.trace;
  const std::vector<models::Interval>* intervals =
      tr.hasModels ? (p.concurrency ? &tr.concurrency : &tr.throughput) : nullptr;
  const bool pileUpLine = !tr.hasModels && p.concurrency;

  // One bucket per pixel column, or per second when the window is shorter than the panel.
  const std::size_t nb = static_cast<std::size_t>(std::min(p.width, p.w.Seconds()));
  std::vector<Bucket> buckets(nb);
  std::vector<double> values, bounds;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const Row& row = r.rows[i];
    if (row.time < p.w.from || row.time > p.w.to) {
      continue;
    }
    const double v = p.concurrency ? row.concurrency : row.throughput;
    auto b = static_cast<std::size_t>((row.time - p.w.from) / p.w.Seconds() * nb);
    Bucket& bk = buckets[std::min(b, nb - 1)];
    bk.rows = true;
    if (std::isfinite(v)) {
      bk.vmin = std::min(bk.vmin, v);
      bk.vmax = std::max(bk.vmax, v);
      values.push_back(v);
    }
    if (intervals != nullptr && i < intervals->size()) {
      const models::Interval& iv = (*intervals)[i];
      if (std::isfinite(iv.Lower()) && std::isfinite(iv.Upper())) {
        bk.lo = std::min(bk.lo, iv.Lower());
        bk.hi = std::max(bk.hi, iv.Upper());
        bounds.push_back(iv.Lower());
        bounds.push_back(iv.Upper());
      } else {
        bk.noVerdict = true;
      }
    }
  }
  YAxis a = chooseAxis(values, bounds, pileUpLine ? pileup::kConcurrencyThreshold : NAN);
  a.top = p.y0;
  a.height = kPanelHeight;
  const double bw = p.width / static_cast<double>(nb);
  auto bx = [&](std::size_t b) { return p.x0 + (static_cast<double>(b) + 0.5) * bw; };

  const std::string clip = "clip" + std::to_string(p.panelId);
  svg.Add("<clipPath id=\"" + clip + "\"><rect x=\"" + num(p.x0) + "\" y=\"" + num(p.y0 - 3) +
          "\" width=\"" + num(p.width) + "\" height=\"" + num(kPanelHeight + 6) +
          "\"/></clipPath>");
  svg.Add("<g class=\"panel\" data-series=\"" + std::string(p.concurrency ? "concurrency" : "throughput") +
          "\" data-from=\"" + std::to_string(p.w.from) + "\" data-to=\"" + std::to_string(p.w.to) +
          "\">");
  svg.Add("<rect x=\"" + num(p.x0) + "\" y=\"" + num(p.y0) + "\" width=\"" + num(p.width) +
          "\" height=\"" + num(kPanelHeight) + "\" fill=\"#fff\"/>");

  // Stretches without a verdict: the models are still warming up or none qualifies yet.
  bool labelled = false;
  for (std::size_t b = 0; b < nb;) {
    if (!buckets[b].noVerdict) {
      ++b;
      continue;
    }
    std::size_t e = b;
    while (e < nb && (buckets[e].noVerdict || !buckets[e].rows)) {
      ++e;
    }
    const double x = p.x0 + static_cast<double>(b) * bw;
    const double w = static_cast<double>(e - b) * bw;
    svg.Add("<rect class=\"no-verdict\" x=\"" + num(x) + "\" y=\"" + num(p.y0) + "\" width=\"" +
            num(w) + "\" height=\"" + num(kPanelHeight) + "\" fill=\"" + kNoVerdictFill + "\"/>");
    if (!labelled && w > 190) {
      svg.Text(x + 6, p.y0 + 14, "no verdict: models warming up or none qualifies",
               "class=\"note\"");
      labelled = true;
    }
    b = e;
  }
  valueAxis(svg, p, a, p.concurrency ? "requests in flight" : "per second");
  svg.Text(p.x0 + p.width, p.y0 - 6,
           std::string(p.concurrency ? "requests in flight" : "throughput per second") +
               (a.log ? ", log scale" : ""),
           "class=\"note\" text-anchor=\"end\"");

  svg.Add("<g clip-path=\"url(#" + clip + ")\">");
  // The prediction interval: one filled band per run of buckets that have one.
  if (intervals != nullptr) {
    for (std::size_t b = 0; b < nb;) {
      if (!(buckets[b].lo <= buckets[b].hi)) {
        ++b;
        continue;
      }
      std::size_t e = b;
      while (e < nb && buckets[e].lo <= buckets[e].hi) {
        ++e;
      }
      // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for a literal + string.
      std::string upper, lower, poly;
      for (std::size_t k = b; k < e; ++k) {
        const double xl = p.x0 + static_cast<double>(k) * bw;
        const double xr = xl + bw;
        upper.append(k == b ? "M" : "L")
            .append(num(xl))
            .append(",")
            .append(num(a.Y(buckets[k].hi)))
            .append("L")
            .append(num(xr))
            .append(",")
            .append(num(a.Y(buckets[k].hi)));
      }
      for (std::size_t k = e; k-- > b;) {
        const double xl = p.x0 + static_cast<double>(k) * bw;
        const double xr = xl + bw;
        lower.append(k + 1 == e ? "M" : "L")
            .append(num(xr))
            .append(",")
            .append(num(a.Y(buckets[k].lo)))
            .append("L")
            .append(num(xl))
            .append(",")
            .append(num(a.Y(buckets[k].lo)));
      }
      poly = upper + "L" + lower.substr(1) + "Z";
      svg.Add("<path class=\"interval\" d=\"" + poly + "\" fill=\"" + kBandFill +
              "\" fill-opacity=\"0.55\" stroke=\"none\"/>");
      svg.Add("<path d=\"" + upper + "\" fill=\"none\" stroke=\"" + kBandEdge +
              "\" stroke-width=\"0.8\"/>");
      svg.Add("<path d=\"" + lower + "\" fill=\"none\" stroke=\"" + kBandEdge +
              "\" stroke-width=\"0.8\"/>");
      b = e;
    }
  }
  if (pileUpLine) {
    const double y = a.Y(pileup::kConcurrencyThreshold);
    svg.Add("<line class=\"threshold\" x1=\"" + num(p.x0) + "\" y1=\"" + num(y) + "\" x2=\"" +
            num(p.x0 + p.width) + "\" y2=\"" + num(y) +
            "\" stroke=\"" + kBandEdge + "\" stroke-dasharray=\"6 4\"/>");
    svg.Text(p.x0 + 6, y - 4, "pile-up threshold: 100 for 60 s", "class=\"note\"");
  }
  // The series: a vertical stroke per bucket from its lowest to its highest value, joined.
  std::string d;
  bool pen = false;
  for (std::size_t b = 0; b < nb; ++b) {
    if (!(buckets[b].vmin <= buckets[b].vmax)) {
      pen = false;
      continue;
    }
    d.append(pen ? "L" : "M").append(num(bx(b))).append(",").append(num(a.Y(buckets[b].vmin)));
    if (buckets[b].vmax != buckets[b].vmin) {
      d += "L" + num(bx(b)) + "," + num(a.Y(buckets[b].vmax));
    }
    pen = true;
  }
  svg.Add("<path class=\"series\" d=\"" + d + "\" fill=\"none\" stroke=\"" + kSeriesColour +
          "\" stroke-width=\"1.2\" stroke-linejoin=\"round\"/>");
  svg.Add("</g>");

  // Faults of this detector: shaded from their first row to the first row without the fault,
  // at least a few pixels wide so a short stall shows on a long series.
  int k = 0;
  std::uint32_t lastRow = 0;
  for (const Row& row : r.rows) {
    lastRow = std::max(lastRow, row.time);
  }
  for (const FaultSpan& s : r.spans) {
    if (s.detector != tr.detector) {
      continue;
    }
    const double start = s.start;
    const double end = s.end ? *s.end : static_cast<double>(lastRow) + 1;
    if (end < p.w.from || start > p.w.to + 1.0) {
      continue;
    }
    const double xs = std::max(p.x0, xOf(p, start));
    const double xe = std::min(p.x0 + p.width, std::max(xOf(p, end), xs + 3));
    svg.Add("<rect class=\"fault\" data-start=\"" + std::to_string(s.start) + "\" data-end=\"" +
            (s.end ? std::to_string(*s.end) : std::string("ongoing")) + "\" x=\"" + num(xs) +
            "\" y=\"" + num(p.y0) + "\" width=\"" + num(xe - xs) + "\" height=\"" +
            num(kPanelHeight) + "\" fill=\"" + kFaultFill + "\" fill-opacity=\"0.28\" stroke=\"" +
            kFaultFill + "\" stroke-width=\"1\"/>");
    char label[96];
    std::snprintf(label, sizeof label, "severity %.1f, %g s from %s%s", s.peakSeverity,
                  s.duration, utc(s.start, "%H:%M:%S").c_str(), s.end ? "" : ", ongoing");
    const bool left = xs > p.x0 + p.width * 0.6;
    const double ly = p.y0 + 15 + 15 * (k % 3);
    svg.Text(left ? xs - 5 : xe + 5, ly, label,
             std::string("class=\"severity\" text-anchor=\"") + (left ? "end" : "start") + "\"");
    ++k;
  }
  svg.Add("<rect x=\"" + num(p.x0) + "\" y=\"" + num(p.y0) + "\" width=\"" + num(p.width) +
          "\" height=\"" + num(kPanelHeight) + "\" fill=\"none\" stroke=\"#444\"/>");
  timeAxis(svg, p, p.y0 + kPanelHeight);
  svg.Add("</g>");
}

// The selected model's parameters, shortened to what an operator compares: "(a=..., b=...,
// m=...)" without the running state.
std::string modelParams(const std::string& model) {
  if (model.empty()) {
    return "none qualified";
  }
  const auto close = model.find(')');
  return close == std::string::npos ? model : model.substr(0, close + 1);
}

}  // namespace

std::string RenderSvg(const Replayed& r, const std::string& source) {
  const std::size_t ncol = std::max<std::size_t>(1, r.traces.size());
  const double plotW = ncol == 1 ? 1000 : (ncol == 2 ? 620 : 470);
  const double colW = kMarginLeft + plotW + kMarginRight;
  const double width = 16 + static_cast<double>(ncol) * colW;

  Window all;
  if (!r.rows.empty()) {
    all.from = r.rows.front().time;
    all.to = r.rows.front().time;
    for (const Row& row : r.rows) {
      all.from = std::min(all.from, row.time);
      all.to = std::max(all.to, row.time);
    }
  }
  // Around the faults: every fault of every detector, with room on both sides, so the
  // columns stay comparable.
  std::optional<Window> detail;
  if (!r.spans.empty()) {
    std::uint32_t from = r.spans.front().start, to = from;
    for (const FaultSpan& s : r.spans) {
      from = std::min(from, s.start);
      to = std::max(to, s.end.value_or(all.to));
    }
    const double pad = std::max(60.0, 1.5 * (static_cast<double>(to) - from));
    Window w;
    w.from = static_cast<std::uint32_t>(std::max<double>(all.from, from - pad));
    w.to = static_cast<std::uint32_t>(std::min<double>(all.to, to + pad));
    if (w.Seconds() < all.Seconds()) {
      detail = w;
    }
  }

  const double block = kPanelTitle + kPanelHeight + kPanelBelow;
  const double section = kSectionTitle + kColumnHeader + 2 * block;
  const double height = kHeader + section * (detail ? 2 : 1) + 10;

  Svg svg;
  svg.Add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  svg.Add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
          num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
          "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">");
  svg.Add("<style>text{fill:#222}.title{font-size:18px;font-weight:bold}"
          ".sub{font-size:12.5px;fill:#444}.section{font-size:15px;font-weight:bold}"
          ".column{font-size:14px;font-weight:bold}.model{font-size:11px;fill:#555}"
          ".ptitle{font-size:12.5px;font-weight:bold;fill:#333}.tick{font-size:10.5px;fill:#444}"
          ".axis{font-size:11.5px;fill:#333}.note{font-size:11px;fill:#777}"
          ".severity{font-size:11.5px;font-weight:bold;fill:#a63603}"
          ".grid{stroke:#ddd;stroke-width:0.7}.legend{font-size:12px}</style>");
  svg.Add("<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>");

  // Header: what was replayed, what was found, and the legend.
  svg.Text(16, 28, "hux-afd-replay: " + source, "class=\"title\"");
  std::string sub = std::to_string(r.rows.size()) + " rows, " +
                    (r.rows.empty() ? std::string("empty")
                                    : utc(all.from, "%Y-%m-%d %H:%M:%S") + " to " +
                                          utc(all.to, "%Y-%m-%d %H:%M:%S") + " UTC");
  sub += "; faults:";
  for (const Trace& tr : r.traces) {
    int n = 0;
    for (const FaultSpan& s : r.spans) {
      n += s.detector == tr.detector ? 1 : 0;
    }
    sub += " " + tr.detector + " " + std::to_string(n);
  }
  svg.Text(16, 48, sub, "class=\"sub\"");
  double lx = 16;
  const double ly = 74;
  auto legend = [&](const std::string& swatch, const std::string& label, double w) {
    svg.Add(swatch);
    svg.Text(lx + 34, ly + 4, label, "class=\"legend\"");
    lx += w;
  };
  legend("<path d=\"M" + num(lx) + "," + num(ly) + "h26\" stroke=\"" + kSeriesColour +
             "\" stroke-width=\"2\"/>",
         "observed series", 150);
  legend("<rect x=\"" + num(lx) + "\" y=\"" + num(ly - 7) + "\" width=\"26\" height=\"14\" fill=\"" +
             kBandFill + "\" fill-opacity=\"0.55\" stroke=\"" + kBandEdge + "\"/>",
         "prediction interval of the selected model (the row is judged against it)", 500);
  legend("<rect x=\"" + num(lx) + "\" y=\"" + num(ly - 7) + "\" width=\"26\" height=\"14\" fill=\"" +
             kFaultFill + "\" fill-opacity=\"0.28\" stroke=\"" + kFaultFill + "\"/>",
         "fault, with peak severity and length", 270);
  legend("<rect x=\"" + num(lx) + "\" y=\"" + num(ly - 7) + "\" width=\"26\" height=\"14\" fill=\"" +
             std::string(kNoVerdictFill) + "\" stroke=\"#bbb\"/>",
         "no verdict yet", 150);
  svg.Text(16, 98,
           "A stall needs throughput below its interval and concurrency above its interval at "
           "the same row.",
           "class=\"sub\"");

  int panelId = 0;
  auto drawSection = [&](double y, const Window& w, const std::string& title, bool models) {
    svg.Text(16, y + 20, title, "class=\"section\"");
    for (std::size_t c = 0; c < r.traces.size(); ++c) {
      const Trace& tr = r.traces[c];
      const double x0 = 16 + static_cast<double>(c) * colW + kMarginLeft;
      double yy = y + kSectionTitle;
      svg.Add("<g class=\"detector\" data-detector=\"" + escape(tr.detector) + "\">");
      svg.Text(x0, yy + 16, tr.detector, "class=\"column\"");
      int faults = 0;
      for (const FaultSpan& s : r.spans) {
        faults += s.detector == tr.detector ? 1 : 0;
      }
      svg.Text(x0 + plotW, yy + 16,
               faults == 0 ? std::string("no fault") : std::to_string(faults) + (faults == 1 ? " fault" : " faults"),
               "class=\"column\" text-anchor=\"end\"");
      if (!models) {
        svg.Text(x0, yy + 32, "the same rows, closer", "class=\"model\"");
      } else if (tr.hasModels) {
        svg.Text(x0, yy + 32, "selected at the end: throughput " + modelParams(tr.throughputModel),
                 "class=\"model\"");
        svg.Text(x0, yy + 46,
                 "selected at the end: concurrency " + modelParams(tr.concurrencyModel),
                 "class=\"model\"");
      } else {
        svg.Text(x0, yy + 32, "no models: a fault after 60 s at or above the threshold",
                 "class=\"model\"");
      }
      yy += kColumnHeader;
      for (bool conc : {false, true}) {
        svg.Text(x0, yy + 16, conc ? "Concurrency" : "Throughput", "class=\"ptitle\"");
        panel(svg, PanelSpec{&r, &tr, conc, w, x0, yy + kPanelTitle, plotW, panelId++});
        yy += block;
      }
      svg.Add("</g>");
    }
  };
  double y = kHeader;
  drawSection(y, all, "Whole series", true);
  y += section;
  if (detail) {
    drawSection(y, *detail,
                "Around the faults: " + utc(detail->from, "%H:%M:%S") + " to " +
                    utc(detail->to, "%H:%M:%S") + " UTC",
                false);
  }
  svg.Add("</svg>");
  return std::move(svg.Str());
}

}  // namespace hux::afd::replay
