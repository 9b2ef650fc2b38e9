#include "text/text.h"

#include "text/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hux::text {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, GoEscapes) {
  struct Case {
    std::string in, want, wantAscii;
  } cases[] = {
      {"", "\"\"", "\"\""},
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\"", "\"\\x00\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\\u00e9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\U0001f600\""},
      {"bad\xff", "\"bad\\xff\"", "\"bad\\xff\""},
      {"\xC2\xA0", "\"\\u00a0\"", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\"", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\"", "\"\\ufeff\""},
      {"'", "\"'\"", "\"'\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(QuoteASCII(c.in), c.wantAscii);
    auto back = Unquote(c.want);
    ASSERT_TRUE(back.Ok());
    // Invalid bytes come back as the same byte through \x.
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(0xE9, true), "'\\u00e9'");
}

TEST(QuoteTest, UnquoteForms) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"\"a\\tb\"", true, "a\tb"},
      {"`raw\\n`", true, "raw\\n"},
      {"`a\r\nb`", true, "a\nb"},
      {"'x'", true, "x"},
      {"'\\n'", true, "\n"},
      {"\"\\u00e9\\U0001F600\\101\\x41\"", true,
       "\xC3\xA9\xF0\x9F\x98\x80"
       "AA"},
      {"\"\\'\"", false, ""},
      {"'ab'", false, ""},
      {"''", false, ""},
      {"\"abc", false, ""},
      {"abc", false, ""},
      {"\"a\"b\"", false, ""},
      {"\"a\nb\"", false, ""},
      {"\"\\q\"", false, ""},
      {"\"\\uD800\"", false, ""},
      {"\"\\400\"", false, ""},
      {"\"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Unquote(c.in);
    ASSERT_EQ(r.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.Err().Message(), "invalid syntax");
    }
  }
  EXPECT_TRUE(CanBackquote("a\tb"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
}

TEST(DurationTest, FormatLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 30min + 5s + 1ms, "1h30m5.001s"},
      {-5s, "-5s"},
      {-1us, "-1\xC2\xB5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DurationTest, ParseLikeGo) {
  struct Case {
    std::string in;
    bool ok;
    std::chrono::nanoseconds want;
    std::string err;
  } cases[] = {
      {"0", true, 0s, ""},
      {"5s", true, 5s, ""},
      {"+5s", true, 5s, ""},
      {"-5s", true, -5s, ""},
      {"1h30m", true, 90min, ""},
      {"1.5s", true, 1500ms, ""},
      {".5s", true, 500ms, ""},
      {"1.s", true, 1s, ""},
      {"300ms", true, 300ms, ""},
      {"2us", true, 2us, ""},
      {"2\xC2\xB5s", true, 2us, ""},
      {"2\xCE\xBCs", true, 2us, ""},
      {"10ns", true, 10ns, ""},
      {"1h0m0s", true, 1h, ""},
      {"0.0000000001h", true, 360ns, ""},
      {"9223372036854775807ns", true, std::chrono::nanoseconds(INT64_MAX), ""},
      {"-9223372036854775808ns", true, std::chrono::nanoseconds(INT64_MIN), ""},
      {"", false, 0s, "time: invalid duration \"\""},
      {"-", false, 0s, "time: invalid duration \"-\""},
      {"5", false, 0s, "time: missing unit in duration \"5\""},
      {"5x", false, 0s, "time: unknown unit \"x\" in duration \"5x\""},
      {".s", false, 0s, "time: invalid duration \".s\""},
      {"s", false, 0s, "time: invalid duration \"s\""},
      {"1s ", false, 0s, "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", false, 0s, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", false, 0s, "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_EQ(r.Ok(), c.ok) << (r.Ok() ? "" : r.Err().Message());
    if (c.ok) {
      EXPECT_EQ(r->count(), c.want.count());
    } else {
      EXPECT_EQ(r.Err().Message(), c.err);
    }
  }
}

TEST(NumberTest, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::string number, plain, jsonFile, json;
  } cases[] = {
      {0, "0", "0", "0", "0"},
      {1, "1", "1", "1", "1"},
      {-1, "-1", "-1", "-1", "-1"},
      {0.5, "0.5", "0.5", "0.5", "0.5"},
      {50, "50", "50", "50", "50"},
      {999999, "999999", "999999", "999999", "999999"},
      {1e6, "1000000", "1000000", "1e+06", "1000000"},
      {2.5e7, "25000000", "25000000", "2.5e+07", "25000000"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21", "1e+21"},
      {0.0001, "0.0001", "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001", "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001", "1e-06", "0.000001"},
      {1e-7, "1e-07", "0.0000001", "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "0.00000000015", "1.5e-10", "1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789", "123456.789", "123456.789"},
      {1234567.5, "1234567.5", "1234567.5", "1.2345675e+06", "1234567.5"},
      {1e100, "1e+100", std::string("1") + std::string(100, '0'), "1e+100", "1e+100"},
      {inf, "+Inf", "+Inf", "+Inf", "null"},
      {-inf, "-Inf", "-Inf", "-Inf", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(FormatNumber(c.v), c.number);
    EXPECT_EQ(FormatPlainDecimal(c.v), c.plain);
    EXPECT_EQ(FormatJsonFileNumber(c.v), c.jsonFile);
    EXPECT_EQ(FormatJsonNumber(c.v), c.json);
  }
  EXPECT_EQ(FormatNumber(std::nan("")), "NaN");
  EXPECT_EQ(FormatJsonNumber(std::nan("")), "null");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(NumberTest, AppendFloatMatchesStrconv) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string want;
  } cases[] = {
      {1.0, 'e', -1, "1e+00"},
      {1234.5, 'e', 2, "1.23e+03"},
      {1234.5, 'E', -1, "1.2345E+03"},
      {0.000123, 'g', -1, "0.000123"},
      {0.0000123, 'g', -1, "1.23e-05"},
      {1234.5, 'f', 0, "1234"},
      {1235.5, 'f', 0, "1236"},
      {1e-320, 'g', -1, "1e-320"},
      {5e-324, 'e', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {12.0, 'g', 1, "1e+01"},
      {0.5, 'f', -1, "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendFloat(out, c.v, c.fmt, c.prec);
    EXPECT_EQ(out, c.want);
  }
  std::string f32;
  AppendFloat(f32, 0.1f, 'g', -1, 32);
  EXPECT_EQ(f32, "0.1");
}

// The hand-read grammar must agree with from_chars wherever a C++ library has both, and
// give the expected values where it stands alone (libc++).
TEST(NumberTest, FromCharsForDoubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr auto kGeneral = std::chars_format::general;
  constexpr auto kFixed = std::chars_format::fixed;
  struct Case {
    std::string in;
    std::chars_format fmt;
    double want;  // NaN: want NaN; -1 with ec set: value untouched
    std::size_t used;
    std::errc ec;
  } cases[] = {
      {"0", kGeneral, 0, 1, {}},
      {"1.5", kGeneral, 1.5, 3, {}},
      {"-0.25 rest", kGeneral, -0.25, 5, {}},
      {"12.", kGeneral, 12, 3, {}},
      {".5", kGeneral, 0.5, 2, {}},
      {"1e3", kGeneral, 1000, 3, {}},
      {"2.5E-2x", kGeneral, 0.025, 6, {}},
      {"1e", kGeneral, 1, 1, {}},       // an exponent without digits is not part of it
      {"1e+", kGeneral, 1, 1, {}},
      {"1e3", kFixed, 1, 1, {}},        // fixed reads no exponent
      {"0.08 0.03", kGeneral, 0.08, 4, {}},
      {"123456789012345678901234567890", kGeneral, 1.2345678901234568e29, 30, {}},
      {"NaN", kGeneral, nan, 3, {}},
      {"nan(123)", kGeneral, nan, 8, {}},
      {"nan(", kGeneral, nan, 3, {}},
      {"inf", kGeneral, inf, 3, {}},
      {"-Infinity", kGeneral, -inf, 9, {}},
      {"infinit", kGeneral, inf, 3, {}},
      {"1e400", kGeneral, -1, 5, std::errc::result_out_of_range},
      {"", kGeneral, -1, 0, std::errc::invalid_argument},
      {"+1", kGeneral, -1, 0, std::errc::invalid_argument},
      {" 1", kGeneral, -1, 0, std::errc::invalid_argument},
      {"-", kGeneral, -1, 0, std::errc::invalid_argument},
      {".", kGeneral, -1, 0, std::errc::invalid_argument},
      {"e5", kGeneral, -1, 0, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const char* first = c.in.data();
    const char* last = first + c.in.size();
    double v = -1;
    const auto check = [&](std::from_chars_result r) {
      EXPECT_EQ(r.ptr - first, static_cast<std::ptrdiff_t>(c.used));
      EXPECT_EQ(r.ec, c.ec);
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, c.want);
      }
    };
    check(detail::FromCharsByStrtod(first, last, v, c.fmt));
    v = -1;
    check(FromChars(first, last, v, c.fmt));
#if defined(__cpp_lib_to_chars)
    v = -1;
    check(std::from_chars(first, last, v, c.fmt));
#endif
  }
}

// A double beyond the float range is an infinity at 32 bits, as strconv formats it.
TEST(NumberTest, AppendFloat32BeyondFloatRange) {
  for (char fmt : {'e', 'E', 'f', 'g', 'G'}) {
    for (int prec : {-1, 0, 3}) {
      SCOPED_TRACE(std::string(1, fmt).append(std::to_string(prec)));
      std::string big;
      AppendFloat(big, 1e300, fmt, prec, 32);
      EXPECT_EQ(big, "+Inf");
      std::string small;
      AppendFloat(small, -3.5e38, fmt, prec, 32);
      EXPECT_EQ(small, "-Inf");
    }
  }
  std::string largest;
  AppendFloat(largest, 3.4028234663852886e38, 'g', -1, 32);
  EXPECT_EQ(largest, "3.4028235e+38");
}

TEST(PathTest, CleanAndJoinLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"a/b/../../c/..", "."},
      {"unix:///var/run/sock", "unix:/var/run/sock"},
      {"//x//y//", "/x/y"},
      {"./", "."},
      {"abc/def/../../..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath({"/var/lock/pellmoss", "hux-os-metrics_42"}),
            "/var/lock/pellmoss/hux-os-metrics_42");
  EXPECT_EQ(JoinPath({"a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "/x"}), "/x");
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
}

TEST(ReplaceAllTest, EveryOccurrenceOnceLeftToRight) {
  struct Case {
    std::string text, what, with, want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"xyz", "", "_", "xyz"},  // nothing to look for
      {"", "x", "y", ""},
      {"aaaa", "aa", "b", "bb"},  // occurrences do not overlap
      {"aaa", "aa", "b", "ba"},
      // The replacement holds what is searched for: the search goes on behind it.
      {"x", "x", "xxxxx", "xxxxx"},
      {"key=x&x", "x", "xxxxx", "key=xxxxx&xxxxx"},
      {"ab", "a", "aa", "aab"},
      {"secret secret", "secret", "", " "},
      {"no match here", "zz", "y", "no match here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.what);
    EXPECT_EQ(ReplaceAll(c.text, c.what, c.with), c.want);
  }
}

// Everything up to the last "@" is hidden, whatever a URI parser would make of it: a
// password may hold any of "/?#@" unescaped.
TEST(MaskUriUserinfoTest, HidesEverythingUpToTheLastAt) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://user:pass@host:1080", "socks5://xxxxx@host:1080"},
      {"http://user:pa/ss@host:3128/x", "http://xxxxx@host:3128/x"},
      {"http://user:pa?ss@host:3128", "http://xxxxx@host:3128"},
      {"http://user:pa#ss@host:3128", "http://xxxxx@host:3128"},
      {"http://user:p@s?s#@host:3128", "http://xxxxx@host:3128"},
      {"socks5://token@host:1080", "socks5://xxxxx@host:1080"},
      {"http://host:3128", "http://host:3128"},
      {"http://@host:3128", "http://@host:3128"},
      {"user:pass@host:1080", "xxxxx@host:1080"},
      {"auto", "auto"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskUriUserinfo(in), want);
  }
}

TEST(SplitCommaListTest, TrimmedItemsWithoutEmptyOnes) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f "), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(SplitCommaList(""), List{});
  EXPECT_EQ(SplitCommaList(" , ,,"), List{});
  EXPECT_EQ(SplitCommaList("a, .b ,,\tc\n"), (List{"a", ".b", "c"}));
  EXPECT_EQ(SplitCommaList("10.0.0.0/8,*.example.com"), (List{"10.0.0.0/8", "*.example.com"}));
}

TEST(EqualFoldTest, AsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("Content-Encoding", "content-ENCODING"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("gzip", "gzi"));
  EXPECT_FALSE(EqualFold("gzip", "gzip "));
  EXPECT_FALSE(EqualFold("[", "{")) << "only letters fold";
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89")) << "no folding beyond ASCII";
}

TEST(HexTest, BytesDigitsAndEscapes) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexEncode(""), "");
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[v]), v);
  }
  std::string out = "a";
  AppendPercentEscape(out, 0x2f);
  AppendPercentEscape(out, 0xe9);
  AppendPercentEscape(out, 0x00);
  EXPECT_EQ(out, "a%2F%E9%00");
}

// Form encoding as url.QueryEscape and the form encoders of HTTP libraries write it.
TEST(QueryEscapeTest, FormEncodingOfOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"metric.type = \"x\"", "metric.type+%3D+%22x%22"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {"urn:ietf:params:oauth:grant-type:jwt-bearer",
       "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryEscape(in), want);
  }
}

}  // namespace
}  // namespace hux::text
