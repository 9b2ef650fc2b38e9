#pragma once

// Zero-terminated strings in kernel records.

#include <span>

#include "runtime/result.h"
#include "sys/layouts/bytes.h"

namespace hux::sys {

// The bytes before the first zero byte; without a zero byte, the error "EOF".
runtime::Result<layouts::Bytes> GetCSlice(layouts::Bytes b);

}  // namespace hux::sys
