// JSON configuration files: one object whose members are option names and whose values give
// the option's text. Files only fill options that no earlier source (or earlier file) set.

#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/values.h"
#include "files/read_file.h"
#include "text/format.h"
#include "text/json_reader.h"
#include "text/text.h"

namespace hux::config {

namespace {

// A configuration file is a few kilobytes; anything this large is not one, and reading it
// whole would let a stray path exhaust memory.
constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The text an option receives for a member value. Numbers arrive as 64-bit floats and take
// the shortest general form (1e+06 from one million on); lists and objects take the
// default rendering of a list or map ([a b], map[k:v]), which most options reject. The
// reader bounds the nesting, so the recursion here is bounded too.
void appendValueText(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += text::FormatJsonFileNumber(static_cast<double>(v.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += text::FormatJsonFileNumber(static_cast<double>(v.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out += text::FormatJsonFileNumber(v.get<double>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += ' ';
        }
        first = false;
        appendValueText(e, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted, as the map form is
        if (!first) {
          out += ' ';
        }
        first = false;
        out += k;
        out += ':';
        appendValueText(e, out);
      }
      out += ']';
      break;
    }
    default:  // null (and discarded, which parse never yields)
      out += "<nil>";
      break;
  }
}

// A whole number for an integer option, in plain digits: the exponent form (1e+06) of the
// general rule is no integer text, which made every integer from one million on unusable.
// Digits too large for the option still reach it and fail as out of range.
std::optional<std::string> wholeNumberText(const nlohmann::json& v, const Value* target) {
  const bool signedTarget = dynamic_cast<const IntValue*>(target) != nullptr;
  const bool unsignedTarget = dynamic_cast<const UintValue*>(target) != nullptr;
  if (!signedTarget && !unsignedTarget) {
    return std::nullopt;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return FormatInt(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return FormatUint(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d) {
        return text::FormatPlainDecimal(d);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The text of a top-level member's number exactly as the file wrote it, for messages: the
// reader keeps a number as a 64-bit value, and one too large for an integer comes back as
// the nearest double, whose digits the user never wrote (18446744073709551616 would read
// 18446744073709552000). Only floating-point events carry their text; integers read
// exactly, so their own digits are what was written.
class WrittenNumbers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit WrittenNumbers(std::string member) : member_(std::move(member)) {}
  const std::optional<std::string>& Text() const { return text_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& s) override {
    if (depth_ == 1 && inMember_) {
      text_ = s;  // a later duplicate wins, as it does in the parsed document
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      inMember_ = k == member_;
    }
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::string member_;
  int depth_ = 0;
  bool inMember_ = false;
  std::optional<std::string> text_;
};

// The value text to quote in a message about `name`: a number as the file wrote it,
// anything else as it was handed to the option.
std::string textAsWritten(std::string_view content, const std::string& name,
                          const nlohmann::json& value, const std::string& given) {
  if (!value.is_number_float()) {
    return given;
  }
  WrittenNumbers numbers(name);
  // The document was read whole before, so it parses again; its depth was bounded then.
  (void)nlohmann::json::sax_parse(content.begin(), content.end(), &numbers);
  return numbers.Text().value_or(given);
}

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

runtime::Status Config::readFile(const std::string& path) {
  // The reader opens without blocking, so that a FIFO (or a device) named as a configuration
  // file cannot hold start-up in open() waiting for a writer; only a regular file is read.
  files::FileRead file = files::ReadFileCapped(path, kMaxConfigFileBytes);
  switch (file.failure) {
    case files::ReadFailure::kNone:
      break;
    case files::ReadFailure::kOpen:
      if (!trialPass_ && flagWasSet("config-file") && ConfigFileStrict) {
        return file.Err(path);
      }
      return {};
    case files::ReadFailure::kTooLarge:
      return runtime::Error(text::Sprintf("read %s: larger than %d bytes, not a configuration file",
                                          path, kMaxConfigFileBytes));
    case files::ReadFailure::kStat:
    case files::ReadFailure::kNotRegular:
    case files::ReadFailure::kRead:
      return {};  // opens but is no file to read (a FIFO, a directory): skipped, as unreadable
  }
  const std::string& content = file.data;
  if (runtime::Status st = readJsonBuffer(content); !st) {
    return runtime::Error(path + ": " + st.Err().Message());
  }
  return {};
}

runtime::Status Config::readJsonBuffer(std::string_view content) {
  nlohmann::json doc;
  if (runtime::Status st = text::ReadJson(content, doc); !st) {
    return st;
  }
  if (!doc.is_object()) {
    return runtime::Error(
        text::Sprintf("json: cannot unmarshal %s into an object of option values", kindName(doc)));
  }
  FlagSet& flags = Flags();
  for (const auto& [name, value] : doc.items()) {
    if (flagWasSet(name)) {
      continue;
    }
    const Flag* flag = flags.Lookup(name);
    if (flag == nullptr) {
      sources_[name] = std::string(kSourceCfgfile);  // unknown names are ignored
      continue;
    }
    std::string textValue;
    if (auto whole = wholeNumberText(value, flag->value)) {
      textValue = std::move(*whole);
    } else {
      appendValueText(value, textValue);
    }
    if (runtime::Status st = flags.Set(name, textValue); !st) {
      if (IsSensitive(name)) {
        return runtime::Error(text::Sprintf("invalid value for option %s: %v", name, st.Err()));
      }
      return runtime::Error(text::Sprintf("invalid value %q for option %s: %v",
                                          textAsWritten(content, name, value, textValue), name,
                                          st.Err()));
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return {};
}

}  // namespace hux::config
