#pragma once

// Go-style formatting, so messages keep the placeholders they are specified with:
// %v %+v %#v %T %s %q %d %x %X %o %b %c %f %e %g %t %%, widths, precisions and the
// flags - + # 0 and blank. Sprint joins operands (a blank between two operands when
// neither is a text), Sprintln joins with blanks and adds "\n".
//
// An operand is formatted by its type: integers, floating point, bool, texts, errors
// (runtime::Error prints its message), durations (FormatDuration), time points, vectors
// and maps (%v: [a b c], map[k:v]), optionals (empty: <nil>), pointers (nil: <nil>),
// and any type with an ADL-found `void HuxFormat(text::FormatState&, const T&, char verb)`.

#include <string>
#include <string_view>

#include "text/format_impl.h"  // Arg and the per-type formatters

namespace hux::text {

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return sprintfArgs(format, list, sizeof...(A));
}

template <class... A>
std::string Sprint(const A&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return sprintArgs(list, sizeof...(A), false);
}

template <class... A>
std::string Sprintln(const A&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return sprintArgs(list, sizeof...(A), true);
}

}  // namespace hux::text
