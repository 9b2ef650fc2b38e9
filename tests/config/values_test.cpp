#include "config/values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/choose.h"
#include "config/slices.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;

TEST(ValuesTest, IntegerSyntax) {
  struct Case {
    const char* text;
    std::int64_t value;
    NumErr err;
  };
  const Case cases[] = {
      {"0", 0, NumErr::kNone},
      {"-12", -12, NumErr::kNone},
      {"+12", 12, NumErr::kNone},
      {"0x1F", 31, NumErr::kNone},
      {"0X1f", 31, NumErr::kNone},
      {"0o17", 15, NumErr::kNone},
      {"017", 15, NumErr::kNone},
      {"0b101", 5, NumErr::kNone},
      {"1_000", 1000, NumErr::kNone},
      {"0x_ff", 255, NumErr::kNone},
      {"9223372036854775807", INT64_MAX, NumErr::kNone},
      {"-9223372036854775808", INT64_MIN, NumErr::kNone},
      {"9223372036854775808", INT64_MAX, NumErr::kRange},
      {"-9223372036854775809", INT64_MIN, NumErr::kRange},
      {"", 0, NumErr::kSyntax},
      {"-", 0, NumErr::kSyntax},
      {"08", 0, NumErr::kSyntax},
      {"0x", 0, NumErr::kSyntax},
      {"1_", 0, NumErr::kSyntax},
      {"_1", 0, NumErr::kSyntax},
      {"1__0", 0, NumErr::kSyntax},
      {" 1", 0, NumErr::kSyntax},
      {"1e3", 0, NumErr::kSyntax},
      {"1.0", 0, NumErr::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedInt r = ParseInt(c.text);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.value, c.value);
  }
  EXPECT_EQ(ParseUint("18446744073709551615").value, UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").err, NumErr::kRange);
  EXPECT_EQ(ParseUint("+1").err, NumErr::kSyntax);
}

TEST(ValuesTest, FloatSyntaxAndText) {
  struct Case {
    const char* text;
    NumErr err;
    const char* printed;  // the option's text form after Set
  };
  const Case cases[] = {
      {"1", NumErr::kNone, "1"},
      {"10", NumErr::kNone, "10"},
      {"-0.5", NumErr::kNone, "-0.5"},
      {".5", NumErr::kNone, "0.5"},
      {"5.", NumErr::kNone, "5"},
      {"1e6", NumErr::kNone, "1e+06"},
      {"999999", NumErr::kNone, "999999"},
      {"1E-5", NumErr::kNone, "1e-05"},
      {"0.0001", NumErr::kNone, "0.0001"},
      {"1_000.5", NumErr::kNone, "1000.5"},
      {"0x1p-2", NumErr::kNone, "0.25"},
      {"inf", NumErr::kNone, "+Inf"},
      {"-Infinity", NumErr::kNone, "-Inf"},
      {"NaN", NumErr::kNone, "NaN"},
      {"1e-400", NumErr::kNone, "0"},
      {"1e400", NumErr::kRange, nullptr},
      {"-1e400", NumErr::kRange, nullptr},
      {"0x1", NumErr::kSyntax, nullptr},
      {"+nan", NumErr::kSyntax, nullptr},
      {"infin", NumErr::kSyntax, nullptr},
      {"1e", NumErr::kSyntax, nullptr},
      {"e5", NumErr::kSyntax, nullptr},
      {".", NumErr::kSyntax, nullptr},
      {"1_", NumErr::kSyntax, nullptr},
      {"", NumErr::kSyntax, nullptr},
      {"1 ", NumErr::kSyntax, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFloat(c.text).err, c.err);
    double v = 42;
    FloatValue fv(&v);
    runtime::Status st = fv.Set(c.text);
    EXPECT_EQ(st.Ok(), c.err == NumErr::kNone);
    if (c.printed != nullptr) {
      EXPECT_EQ(fv.String(), c.printed);
    } else {
      EXPECT_EQ(v, 42);
    }
  }
}

TEST(ValuesTest, BoolSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(ParseBool(t).Value());
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseBool(t).Value());
  }
  for (const char* t : {"yes", "tRUE", "", "2", " true"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseBool(t).Ok());
  }
}

TEST(ValuesTest, DurationsPrintWithUnits) {
  std::chrono::nanoseconds d{};
  DurationValue dv(&d);
  const std::pair<const char*, const char*> cases[] = {
      {"5s", "5s"},     {"120s", "2m0s"},   {"1h", "1h0m0s"}, {"1h30m", "1h30m0s"},
      {"1.5s", "1.5s"}, {"300ms", "300ms"}, {"2us", "2µs"},   {"0", "0s"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    ASSERT_TRUE(dv.Set(in).Ok());
    EXPECT_EQ(dv.String(), out);
  }
}

TEST(ValuesTest, StringSliceAndChoose) {
  StringSlice s;
  EXPECT_EQ(s.Set(",,").Err().Message(), "empty list");
  EXPECT_EQ(s.Set("").Err().Message(), "empty list");
  ASSERT_TRUE(s.Set("a,,b").Ok());
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Set(" a , b").Ok());
  EXPECT_EQ(s.Items(), (std::vector<std::string>{" a ", " b"}));
  EXPECT_EQ(s.String(), " a , b");

  auto bad = StringChoose::New({{"auto", 0}}, "never");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "Invalid StringChoose map default option [never]");
  auto c = StringChoose::New({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto").Value();
  EXPECT_EQ(c.String(), "auto");
  EXPECT_EQ(c.Int(), 0);
  ASSERT_TRUE(c.Set("false").Ok());
  EXPECT_EQ(c.Int(), 2);
  EXPECT_FALSE(c.Set("FALSE").Ok());
  EXPECT_TRUE(c.Is("false"));
}

}  // namespace
}  // namespace hux::config
