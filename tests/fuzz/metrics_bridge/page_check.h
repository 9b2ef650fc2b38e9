#pragma once

// What a scraper insists on in a page of /metrics: every byte UTF-8, every line a comment
// or a sample with a legal name, well-quoted labels and a number. One bad line makes
// Prometheus throw the whole scrape away, every host's series with it.

#include <string_view>

#include "store.h"

namespace hux::fuzz {

// Aborts (the fuzzer's crash) at the first thing a scraper would refuse.
void CheckPage(std::string_view page, bridge::Format format);

}  // namespace hux::fuzz
