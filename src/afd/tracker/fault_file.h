#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/records.h"
#include "runtime/result.h"

namespace hux::afd::tracker {

// Fault files are small; anything bigger in the shared directory is not one of them, and is
// not read past this many bytes.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;

// The file's text: the event record as one JSON object (keys in the service's order, <, >
// and & escaped), then a newline. Fails on a number JSON cannot carry (NaN, infinities).
runtime::Result<std::string> EncodeFaultFile(const api::Event& event);

// Reads an event record from a fault file's text. Keys match case-insensitively, unknown
// keys are ignored, null leaves a field at zero; a value of the wrong type or out of range is
// an error, as is text after the object.
runtime::Result<api::Event> DecodeFaultFile(std::string_view text);

// Whether `id` may become part of a file name: non-empty, at most 128 characters, letters,
// digits, '-' and '_' only. This agent's identifiers are hexadecimal, so this only refuses
// records that would place a file outside the directory or under an odd name.
bool SafeFileNameComponent(std::string_view id);

}  // namespace hux::afd::tracker
