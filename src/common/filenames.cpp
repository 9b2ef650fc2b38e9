#include "common/filenames.h"

#include "text/text.h"

namespace hux::common {

std::string ReplacePathPart(std::string_view text, std::string_view placeholder,
                            std::string_view replacement) {
  if (placeholder.empty()) {
    return std::string(text);
  }
  size_t at = text.find(placeholder);
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  return text::JoinPath({text.substr(0, at), replacement, text.substr(at + placeholder.size())});
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& texts,
                                              std::string_view placeholder,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    out.push_back(ReplacePathPart(t, placeholder, replacement));
  }
  return out;
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& texts, std::string_view placeholder,
    std::string_view replacement) {
  if (!texts.has_value()) {
    return std::nullopt;
  }
  return ReplacePathPartSlice(*texts, placeholder, replacement);
}

}  // namespace hux::common
