#include "reference.h"

#include <algorithm>
#include <array>

#include "text/text.h"
#include "text/utf8.h"

namespace hux::bridge {

extern const char kMetricsReferenceText[];

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// How a unit of the reference is written in Prometheus's base units.
struct UnitRule {
  std::string_view unit;
  std::string_view dropToken;  // the name's own spelling of the unit, taken out
  std::string_view suffix;     // the base unit, put at the end
  double divisor;  // wire value / divisor = value in the base unit
};
constexpr std::array kUnitRules = {
    UnitRule{"µs", "us", "seconds", 1e6},
    UnitRule{"µs/s", "us", "seconds_per_second", 1e6},
    UnitRule{"bytes", "bytes", "bytes", 1},
    UnitRule{"bytes/s", "bytes", "bytes_per_second", 1},
    UnitRule{"‰", "pml", "ratio", 1e3},
};

const UnitRule* unitRule(std::string_view unit) {
  for (const auto& r : kUnitRules) {
    if (r.unit == unit) {
      return &r;
    }
  }
  return nullptr;
}

Kind kindOf(std::uint8_t type) {
  switch (type) {
    case 'd':
    case 'c':
      return Kind::kCounter;
    case 't':
      return Kind::kSummary;
    default:
      return Kind::kGauge;
  }
}

// Words the exposition formats use for their own sample suffixes.
bool reservedLastWord(std::string_view w) {
  return w == "count" || w == "sum" || w == "bucket" || w == "total" || w == "created" ||
         w == "info";
}

std::string unitWords(std::string_view unit) {
  std::string out;
  for (char c : unit) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      alnum = true;
    }
    if (alnum) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') {
    out.pop_back();
  }
  return out;
}

// The family name of a row for the name components `comps` (the observed ones, or the
// row's own words when computing it for the row itself).
std::string familyName(const Reference::Row& row, const std::vector<std::string_view>& comps) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const auto& c = row.components[i];
    if (c.placeholder && !LabelForPlaceholder(c.text).empty()) {
      continue;
    }
    parts.emplace_back(comps[i]);
  }
  if (parts.empty()) {
    parts.emplace_back("value");
  }
  if (row.summed) {
    parts.insert(parts.end() - 1, "all");
  }
  const UnitRule* rule = unitRule(row.unit);
  std::vector<std::string> tokens;
  for (auto t : split(parts.back(), '_')) {
    if (t.empty() || (rule != nullptr && t == rule->dropToken)) {
      continue;
    }
    tokens.emplace_back(t);
  }
  parts.pop_back();
  std::string_view suffix = rule != nullptr ? rule->suffix : std::string_view();
  if (row.type == 't') {
    suffix = "seconds";
  }
  if (row.type == 'g' && suffix.empty() && !tokens.empty() && reservedLastWord(tokens.back())) {
    std::string words = unitWords(row.unit);
    tokens.push_back(words.empty() ? "value" : words);
  }
  if (!suffix.empty()) {
    std::string joined;
    for (const auto& t : tokens) {
      joined += joined.empty() ? "" : "_";
      joined += t;
    }
    if (joined.size() < suffix.size() ||
        joined.compare(joined.size() - suffix.size(), suffix.size(), suffix) != 0) {
      tokens.emplace_back(suffix);
    }
  }
  std::string out = "hux";
  for (const auto& p : parts) {
    out += "_";
    out += p;
  }
  for (const auto& t : tokens) {
    out += "_";
    out += t;
  }
  return LegalMetricName(out);
}

std::vector<std::string_view> ownWords(const Reference::Row& row) {
  std::vector<std::string_view> out;
  for (const auto& c : row.components) {
    out.push_back(c.text);
  }
  return out;
}

std::string helpText(std::string_view meaning) {
  std::string out;
  for (char c : meaning) {
    if (c != '`') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view LabelForPlaceholder(std::string_view word) {
  if (word == "device" || word == "interface") {
    return "device";  // node_exporter's name for both
  }
  if (word == "cpu") {
    return "cpu";
  }
  if (word == "program") {
    return "program";
  }
  return {};
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s, i);
    if (r.rune == text::kRuneError && r.size == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.size)));
    }
    i += static_cast<std::size_t>(r.size);
  }
  return out;
}

std::string LegalMetricName(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) {
    out.insert(out.begin(), '_');
  }
  return out;
}

Reference Reference::FromMarkdown(std::string_view text) {
  Reference ref;
  std::vector<Row> perX;  // rows whose unit is "as per X", expanded below
  std::vector<std::string> perXWord;
  for (auto line : split(text, '\n')) {
    line = text::TrimSpace(line);
    if (line.size() < 3 || line[0] != '|') {
      continue;
    }
    auto cells = split(line, '|');
    if (cells.size() < 6) {
      continue;
    }
    auto nameCell = text::TrimSpace(cells[1]);
    if (nameCell.size() < 3 || nameCell.front() != '`' || nameCell.back() != '`') {
      continue;
    }
    nameCell = nameCell.substr(1, nameCell.size() - 2);
    Row row;
    for (auto comp : split(nameCell, '.')) {
      Component c;
      if (comp.size() > 2 && comp.front() == '<' && comp.back() == '>') {
        c.placeholder = true;
        c.text = std::string(comp.substr(1, comp.size() - 2));
        ++row.placeholders;
      } else {
        c.text = std::string(comp);
      }
      row.components.push_back(std::move(c));
    }
    row.unit = std::string(text::TrimSpace(cells[3]));
    row.meaning = helpText(text::TrimSpace(cells[5]));
    std::string asPer;
    if (row.unit.rfind("as per ", 0) == 0) {
      asPer = row.unit.substr(7);
    }
    for (auto t : split(text::TrimSpace(cells[2]), ',')) {
      t = text::TrimSpace(t);
      if (t.size() != 1 || std::string_view("cdgt").find(t[0]) == std::string_view::npos) {
        continue;
      }
      Row typed = row;
      typed.type = static_cast<std::uint8_t>(t[0]);
      if (asPer.empty()) {
        ref.rows_.push_back(std::move(typed));
      } else {
        perX.push_back(std::move(typed));
        perXWord.push_back(asPer);
      }
    }
  }
  // "os.disk.<statistic>, as per device": one row for each per-device statistic, with that
  // row's type, unit and meaning, named after the summed row's own prefix.
  const std::size_t plain = ref.rows_.size();
  for (std::size_t k = 0; k < perX.size(); ++k) {
    const Row& sum = perX[k];
    for (std::size_t i = 0; i < plain; ++i) {
      const Row& part = ref.rows_[i];
      bool hasX = std::any_of(part.components.begin(), part.components.end(),
                              [&](const Component& c) {
                                return c.placeholder && c.text == perXWord[k];
                              });
      if (!hasX || part.type != sum.type) {
        continue;
      }
      Row made;
      made.components.assign(sum.components.begin(), sum.components.end() - 1);
      made.components.push_back(part.components.back());
      made.placeholders = 0;
      for (const auto& c : made.components) {
        made.placeholders += c.placeholder ? 1 : 0;
      }
      made.type = part.type;
      made.unit = part.unit;
      made.meaning = part.meaning + ", summed over all " + perXWord[k] + "s";
      if (familyName(made, ownWords(made)) == familyName(part, ownWords(part))) {
        made.summed = true;
      }
      bool dup = std::any_of(ref.rows_.begin(), ref.rows_.end(), [&](const Row& r) {
        return r.type == made.type && ownWords(r) == ownWords(made);
      });
      if (!dup) {
        ref.rows_.push_back(std::move(made));
      }
    }
  }
  return ref;
}

const Reference& Reference::Builtin() {
  static const Reference ref = FromMarkdown(kMetricsReferenceText);
  return ref;
}

MatchStatus Reference::Resolve(std::string_view name, std::uint8_t type, Match& out) const {
  auto comps = split(name, '.');
  const Row* best = nullptr;
  bool otherType = false;
  for (const Row& row : rows_) {
    if (row.components.size() != comps.size()) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < comps.size() && match; ++i) {
      const auto& c = row.components[i];
      match = c.placeholder ? !comps[i].empty() : c.text == comps[i];
    }
    if (!match) {
      continue;
    }
    if (row.type != type) {
      otherType = true;
      continue;
    }
    if (best == nullptr || row.placeholders < best->placeholders) {
      best = &row;
    }
  }
  out = Match{};
  if (best == nullptr) {
    if (otherType) {
      return MatchStatus::kTypeMismatch;
    }
    std::string fam = LegalMetricName("hux_" + std::string(name));
    if (type == 't') {
      fam += "_seconds";
    }
    out.family.name = std::move(fam);
    out.family.help = "Sent as " + ValidUtf8(name) + " (not in the metrics reference)";
    out.family.kind = kindOf(type);
    out.family.divisor = type == 't' ? 1e9 : 1;
    return MatchStatus::kOk;
  }
  out.family.name = familyName(*best, comps);
  out.family.help = best->meaning;
  out.family.kind = kindOf(type);
  out.family.documented = true;
  const UnitRule* rule = unitRule(best->unit);
  out.family.divisor = type == 't' ? 1e9 : rule != nullptr ? rule->divisor : 1;
  if (out.family.divisor != 1) {
    out.family.help += rule != nullptr && rule->suffix == "ratio" ? " (here as a ratio, 1 = all)"
                                                                  : " (here in seconds)";
  }
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const auto& c = best->components[i];
    if (c.placeholder) {
      auto label = LabelForPlaceholder(c.text);
      if (!label.empty()) {
        out.labelName = std::string(label);
        out.labelValue = ValidUtf8(comps[i]);
      }
    }
  }
  return MatchStatus::kOk;
}

}  // namespace hux::bridge
