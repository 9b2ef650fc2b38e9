#include "config/slices.h"

namespace hux::config {

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += items_[i];
  }
  return out;
}

runtime::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  if (pieces.empty()) {
    return runtime::Error("empty list");
  }
  items_ = std::move(pieces);
  return {};
}

}  // namespace hux::config
