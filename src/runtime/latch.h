#pragma once

// Latch lives beside Channel (select needs both complete).
#include "runtime/channel.h"
