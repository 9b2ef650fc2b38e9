#pragma once

// Placeholders such as "{RUNDIR}" inside path-like option values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hux::common {

// Replaces the first `placeholder` in `text` by `replacement` and cleans the result as a
// slash-separated path ("{RUNDIR}/hux-aggregator/ipc.gob" with "/var/run/pellmoss" gives
// "/var/run/pellmoss/hux-aggregator/ipc.gob"). A text without the placeholder, or an empty
// placeholder, comes back unchanged ("127.0.0.1:8034" stays as it is).
std::string ReplacePathPart(std::string_view text, std::string_view placeholder,
                            std::string_view replacement);
// ReplacePathPart on every element, into a new list of the same length.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& texts,
                                              std::string_view placeholder,
                                              std::string_view replacement);
// An absent list stays absent.
std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& texts, std::string_view placeholder,
    std::string_view replacement);

}  // namespace hux::common
