#pragma once

// Draws a replayed series as an SVG picture: per detector (side by side) the throughput and
// the concurrency over time, the prediction interval each row was judged against, the
// stretches where the detector had no verdict yet, and every fault it found shaded with its
// peak severity and length beside it. A second row of panels zooms in around the faults.

#include <string>

#include "replay.h"

namespace hux::afd::replay {

// The SVG document (standalone, UTF-8). `source` names the series in the title.
std::string RenderSvg(const Replayed& replayed, const std::string& source);

}  // namespace hux::afd::replay
