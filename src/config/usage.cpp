// Help output: the text form for people (--help, --help-secret) and the JSON document for
// tools (--help-json). Both list the options in name order; the text form also shows every
// option's current value, masked for sensitive options.

#include <string>

#include "config/config.h"
#include "text/json_writer.h"
#include "text/text.h"

namespace hux::config {

namespace {

// Help texts start in column 32: the "  -name="default"" part is padded to 30 bytes, or, when
// it is 31 bytes or longer, followed by a line end and 30 blanks; one more blank follows.
constexpr std::size_t kHelpColumn = 30;
constexpr std::size_t kValueNameWidth = 27;

// Usage texts keep "<", ">" and "&" as they are.
void appendJsonString(std::string_view s, std::string& out) {
  text::AppendJsonString(out, s, /*escapeHtml=*/false);
}

// Re-indents compact JSON with two blanks per level, keeping empty [] and {} on one line
// and whatever follows the document (its line end) as it is.
std::string indentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool needIndent = false;
  bool inString = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * d), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        ++depth;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        --depth;
        if (needIndent) {
          needIndent = false;  // empty: stays "{}" / "[]"
        } else {
          newline(depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void Config::Usage(bool showHidden) {
  Init();
  const std::set<std::string> hidden = hiddenSet();
  std::string s = Name + " is " + Synopsis + "\n\n";
  flagSet_->VisitAll([&](const Flag& f) {
    if (!showHidden && hidden.count(f.name) != 0) {
      return;
    }
    std::string left = "  -" + f.name + "=" + text::Quote(f.defValue);
    if (left.size() <= kHelpColumn) {
      left.resize(kHelpColumn, ' ');
    } else {
      left += '\n';
      left.append(kHelpColumn, ' ');
    }
    s += left;
    s += ' ';
    s += f.usage;
    s += '\n';
  });
  s += "\n";
  s += "\n  Flag                         Current "
       "value\n--------------------------------------------";
  s += "\n";
  flagSet_->VisitAll([&](const Flag& f) {
    if (!showHidden && hidden.count(f.name) != 0) {
      return;
    }
    s += "  -";
    s += f.name;
    if (f.name.size() < kValueNameWidth) {
      s.append(kValueNameWidth - f.name.size(), ' ');
    }
    s += ' ';
    s += text::Quote(ShownValue(f));
    s += '\n';
  });
  out() << s;
  out().flush();
}

std::string Config::MarshalUsage(bool showHidden) {
  Init();
  const std::set<std::string> hidden = hiddenSet();
  std::string doc = "{\"name\":";
  appendJsonString(Name, doc);
  doc += ",\"version\":";
  appendJsonString(Version.String(), doc);
  if (!Synopsis.empty()) {
    doc += ",\"synopsis\":";
    appendJsonString(Synopsis, doc);
  }
  doc += ",\"buildVersion\":";
  appendJsonString(BuildVersion, doc);
  doc += ",\"options\":";
  std::string options;
  flagSet_->VisitAll([&](const Flag& f) {
    const bool isHidden = hidden.count(f.name) != 0;
    if (!showHidden && isHidden) {
      return;
    }
    options += options.empty() ? "[" : ",";
    options += "{\"name\":";
    appendJsonString(f.name, options);
    options += ",\"description\":";
    appendJsonString(f.usage, options);
    options += ",\"default\":";
    appendJsonString(f.defValue, options);
    if (showHidden) {
      options += isHidden ? ",\"scope\":\"hidden\"" : ",\"scope\":\"public\"";
    }
    options += '}';
  });
  doc += options.empty() ? "null" : options + "]";
  doc += "}\n";
  return doc;
}

void Config::UsageJSON(bool showHidden, bool indent) {
  const std::string doc = MarshalUsage(showHidden);
  out() << (indent ? indentJson(doc) : doc);
  out().flush();
}

}  // namespace hux::config
