// The number forms every message and wire body uses, over every double (NaN payloads,
// subnormals, the largest values) and every format and precision AppendFloat takes; the
// shortest forms must read back to the same value. Also the readers of option values that
// come from files and the environment: durations and quoted texts.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_input.h"
#include "text/text.h"

using namespace hux;

namespace {

void readsBack(const std::string& s, double v) {
  if (!std::isfinite(v)) {
    return;
  }
  char* end = nullptr;
  const double back = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || back != v) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const double v = in.Int<double>();
  static constexpr char kFmts[] = {'e', 'E', 'f', 'g', 'G'};
  const char fmt = kFmts[in.Byte() % sizeof kFmts];
  // -1 (shortest) and precisions up to a few hundred digits, as %.Nf would ask.
  const int prec = static_cast<int>(in.Byte() % 128) * 3 - 1;
  const int bits = in.Byte() % 2 == 0 ? 64 : 32;

  std::string out;
  text::AppendFloat(out, v, fmt, prec, bits);
  if (prec == -1 && bits == 64) {
    readsBack(out, v);
  }
  readsBack(text::FormatNumber(v), v);
  readsBack(text::FormatPlainDecimal(v), v);
  readsBack(text::FormatJsonFileNumber(v), v);
  readsBack(text::FormatJsonNumber(v), v);

  const std::string_view rest = in.Rest();
  (void)text::ParseDuration(rest);
  if (auto u = text::Unquote(rest)) {
    // What Quote writes, Unquote reads back.
    auto again = text::Unquote(text::Quote(*u));
    if (!again || *again != *u) {
      std::abort();
    }
  }
  (void)text::Quote(rest);
  (void)text::QuoteASCII(rest);
  (void)text::CanBackquote(rest);
  return 0;
}
