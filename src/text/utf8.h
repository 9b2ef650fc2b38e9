#pragma once

// Minimal UTF-8 helpers shared by the quoting, formatting and JSON code.

#include <cstdint>
#include <string>
#include <string_view>

namespace hux::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed; 1 with kRuneError for an invalid byte
};

// Decodes the code point starting at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid and decode as (kRuneError, 1).
DecodedRune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Go's unicode.IsPrint, approximated: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Controls, format characters, non-ASCII spaces, private use,
// surrogates and non-characters are not printable.
bool IsPrint(char32_t r);

}  // namespace hux::text
