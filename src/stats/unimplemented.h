#pragma once

// The suite's collectors that have no source on FreeBSD: their tasks keep their place in
// the task table and end at once.

#include "polytick/ticker.h"

namespace hux::stats {

// Subscribe to the ticker under their own names, take their tick queue and unsubscribe
// at once, producing nothing.
void GetCpusFreq(polytick::Ticker& ticker);
void GetSocketStatus(polytick::Ticker& ticker);

}  // namespace hux::stats
