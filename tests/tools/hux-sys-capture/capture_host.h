#pragma once

#include "sys/fixture/fixture_platform.h"

namespace hux::capturetest {
// The host the capture program sees through the shim, and how often it waited.
extern sys::fixture::FixturePlatform* gHost;
extern int gPauses;
}  // namespace hux::capturetest
