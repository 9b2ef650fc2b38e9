#pragma once

// The system's value notations, in one place. Every message, wire body and file that
// prints a value goes through these so the forms agree everywhere.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace hux::text {

// %q: a double-quoted text with Go-style escapes (\", \\, \n, \t, \xNN, \u00e9 kept
// printable, invalid UTF-8 as \x..).
std::string Quote(std::string_view s);
// Quote with every non-ASCII code point escaped (\u00e9), Go's QuoteToASCII (%+q).
std::string QuoteASCII(std::string_view s);
// A single-quoted rune ('a', '\n', '\u00e9' with ascii), Go's QuoteRune (%q of a number).
std::string QuoteRune(char32_t r, bool ascii = false);
// Whether s can be written as a `raw` text unchanged (no control characters but tab, no
// backquote, valid UTF-8).
bool CanBackquote(std::string_view s);
// The inverse of Quote (accepts "..." and `...`), for parsing quoted option values.
runtime::Result<std::string> Unquote(std::string_view s);

// Durations as 5s, 2m0s, 1h0m0s, 1.5s, 300ms, 1µs, 0s (Go's time.Duration.String).
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "1h30m", "1.5s", "300ms", "2µs", "2us", "-5s", "0" (Go's time.ParseDuration);
// the error reads: time: invalid duration "x".
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's time.Time default notation in local time:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros, left out when 0).
std::string FormatTime(std::chrono::system_clock::time_point t);

// Numbers.
// Go's strconv.AppendFloat: fmt one of 'e' 'E' 'f' 'g' 'G'; prec -1 = shortest digits that
// read back; bitSize 32 formats as a float.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bitSize = 64);
// Shortest text that reads back to the same double, %v style: 1, 0.5, 1e+21, 1e-07, NaN,
// +Inf, -Inf (Go's strconv.FormatFloat(v, 'g', -1, 64) with %v's exponent thresholds).
std::string FormatNumber(double v);
// Shortest round-trip digits in plain decimal, never an exponent (1000000, 0.000001).
std::string FormatPlainDecimal(double v);
// The form used for numbers read from JSON configuration files: exponent from 1e+06 up
// and below 1e-04 (50, 999999, 1e+06, 2.5e+07, 0.5, 1e-05). Go's %v of float64 with
// shortest precision and exponent threshold 21 replaced by 'g' with shortest digits.
std::string FormatJsonFileNumber(double v);
// A JSON number: shortest digits, exponent only below 1e-6 or from 1e21 (as JSON
// encoders write them), integers without a fraction (1, not 1.0).
std::string FormatJsonNumber(double v);

// %v of common values.
std::string FormatBool(bool b);                                 // true / false
std::string FormatList(const std::vector<std::string>& items);  // [a b c]

// A URI with its user information hidden, for showing: everything between "://" (or the
// start, without one) and the last "@" becomes "xxxxx" ("http://xxxxx@proxy:3128"). The
// last "@" of the whole text is taken, whatever a URI parser would make of the rest, so a
// password holding an unescaped "/", "?", "#" or "@" is hidden all the same; a text without
// "@" is returned as it is.
std::string MaskUriUserinfo(std::string_view uri);

// `text` with every occurrence of `what` replaced by `with`, left to right. The search goes
// on after each replacement, never inside it, so it ends even when `with` contains `what`
// (hiding the secret "x" behind "xxxxx"). An empty `what` leaves the text as it is.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);

// `s` without the ASCII white space (" \t\r\n\v\f") at either end.
std::string_view TrimSpace(std::string_view s);

// The items of a comma-separated list as the environment gives them ("a, .b,,c"): each
// trimmed of white space, empty ones left out.
std::vector<std::string_view> SplitCommaList(std::string_view list);

// Whether `a` and `b` are the same text but for the case of ASCII letters, as HTTP compares
// header names and tokens ("Content-Encoding", "content-encoding").
bool EqualFold(std::string_view a, std::string_view b);

// Hexadecimal digits, by value.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);
// Two lower-case digits a byte ("00ff1a"): digests, random identifiers, build ids.
std::string HexEncode(std::string_view bytes);
// "%" and the byte's two upper-case digits, as URIs and forms escape a byte ("%2F").
void AppendPercentEscape(std::string& out, unsigned char b);
// A form or query value: letters, digits and "-_.~" as they are, a blank as "+", every
// other byte percent-escaped (application/x-www-form-urlencoded; "a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

// Paths (Go's path.Clean / path.Join on slash-separated paths).
std::string CleanPath(std::string_view p);
std::string JoinPath(const std::vector<std::string_view>& parts);

}  // namespace hux::text
