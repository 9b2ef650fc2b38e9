#include "config/flag_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/choose.h"
#include "config/slices.h"
#include "config/values.h"
#include "runtime/failure.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;

struct Opts {
  bool b = false;
  std::int64_t n = 4;
  std::uint64_t u = 0;
  double f = 1;
  std::chrono::nanoseconds d = 5s;
  std::string s = "keep";
  StringSlice list{"x", "y"};
  StringChoose choice = StringChoose::New({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto").Value();

  void Register(FlagSet& fs) {
    fs.BoolVar(&b, "b", false, "a bool");
    fs.IntVar(&n, "n", 4, "an int");
    fs.UintVar(&u, "u", 0, "a uint64");
    fs.Float64Var(&f, "f", 1, "a float");
    fs.DurationVar(&d, "d", 5s, "a duration");
    fs.StringVar(&s, "s", "keep", "a string");
    fs.Var(list, "list", "a list");
    fs.Var(choice, "choice", "a choice");
  }
};

TEST(FlagSetTest, SyntaxErrorsReadAsTheSuiteKnowsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"unknown", {"-nope"}, "flag provided but not defined: -nope"},
      {"unknown with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"bad int", {"--n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {"int out of range",
       {"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {"negative uint", {"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {"bad float", {"-f=1.2.3"}, "invalid value \"1.2.3\" for flag -f: parse error"},
      {"float out of range",
       {"-f=1e400"},
       "invalid value \"1e400\" for flag -f: value out of range"},
      {"bad duration", {"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {"bad bool", {"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {"empty bool", {"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {"missing argument", {"-s"}, "flag needs an argument: -s"},
      {"three dashes", {"---s=x"}, "bad flag syntax: ---s=x"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"double dash equals", {"--=x"}, "bad flag syntax: --=x"},
      {"empty list", {"-list", ",,"}, "invalid value \",,\" for flag -list: empty list"},
      {"choice outside map",
       {"-choice=sometimes"},
       "invalid value \"sometimes\" for flag -choice: value not allowed"},
      {"error after good ones", {"-n=7", "-s", "v", "-q"}, "flag provided but not defined: -q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opts o;
    FlagSet fs("test");
    o.Register(fs);
    runtime::Status st = fs.Parse(c.args);
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Message(), c.error);
  }
}

TEST(FlagSetTest, ValuesAndWhereParsingStops) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string b, n, s, list;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"separate value", {"-s", "v", "-n", "7"}, "false", "7", "v", "x,y", {}},
      {"double dash and equals", {"--s=v=w", "--n=0x10"}, "false", "16", "v=w", "x,y", {}},
      {"bare bool", {"-b", "-n=0o17"}, "true", "15", "keep", "x,y", {}},
      {"bool takes no next argument",
       {"-b", "false", "-n=3"},
       "true",
       "4",
       "keep",
       "x,y",
       {"false", "-n=3"}},
      {"bool after equals", {"--b=F"}, "false", "4", "keep", "x,y", {}},
      {"lone double dash", {"-n=1", "--", "-n=2"}, "false", "1", "keep", "x,y", {"-n=2"}},
      {"lone dash is an argument", {"-", "-n=2"}, "false", "4", "keep", "x,y", {"-", "-n=2"}},
      {"first non-option", {"run", "-n=2"}, "false", "4", "keep", "x,y", {"run", "-n=2"}},
      {"last of repeats", {"-n=1", "-n", "2", "-list=a,,b"}, "false", "2", "keep", "a,b", {}},
      {"string value that looks like an option", {"-s", "-n"}, "false", "4", "-n", "x,y", {}},
      {"empty string", {"-s="}, "false", "4", "", "x,y", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opts o;
    FlagSet fs("test");
    o.Register(fs);
    ASSERT_TRUE(fs.Parse(c.args).Ok());
    EXPECT_EQ(fs.Lookup("b")->value->String(), c.b);
    EXPECT_EQ(fs.Lookup("n")->value->String(), c.n);
    EXPECT_EQ(o.s, c.s);
    EXPECT_EQ(o.list.String(), c.list);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, RejectedValueLeavesTheOptionAsItWas) {
  Opts o;
  FlagSet fs("test");
  o.Register(fs);
  ASSERT_TRUE(fs.Set("n", "6").Ok());
  ASSERT_TRUE(fs.Set("choice", "true").Ok());
  EXPECT_FALSE(fs.Set("n", "abc").Ok());
  EXPECT_FALSE(fs.Set("n", "99999999999999999999").Ok());
  EXPECT_FALSE(fs.Set("f", "x").Ok());
  EXPECT_FALSE(fs.Set("d", "1 s").Ok());
  EXPECT_FALSE(fs.Set("b", "yes").Ok());
  EXPECT_FALSE(fs.Set("list", ",").Ok());
  runtime::Status st = fs.Set("choice", "maybe");
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "value not allowed");
  EXPECT_EQ(o.n, 6);
  EXPECT_EQ(o.f, 1);
  EXPECT_EQ(o.d, 5s);
  EXPECT_FALSE(o.b);
  EXPECT_EQ(o.list.String(), "x,y");
  EXPECT_EQ(o.choice.String(), "true");
  EXPECT_EQ(o.choice.Int(), 1);
  EXPECT_TRUE(o.choice.Is("true"));
  EXPECT_FALSE(fs.WasSet("f"));
  EXPECT_TRUE(fs.WasSet("n"));
}

TEST(FlagSetTest, SetByNameAndVisitOrder) {
  Opts o;
  FlagSet fs("test");
  o.Register(fs);
  runtime::Status st = fs.Set("zzz", "1");
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "no such flag -zzz");
  EXPECT_EQ(fs.Set("", "1").Err().Message(), "no such flag -");

  ASSERT_TRUE(fs.Set("s", "a").Ok());
  ASSERT_TRUE(fs.Set("b", "1").Ok());
  std::vector<std::string> set;
  fs.Visit([&](const Flag& f) { set.push_back(f.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"b", "s"}));
  std::vector<std::string> all;
  fs.VisitAll([&](const Flag& f) { all.push_back(f.name + "=" + f.defValue); });
  EXPECT_EQ(all, (std::vector<std::string>{"b=false", "choice=auto", "d=5s", "f=1", "list=x,y",
                                           "n=4", "s=keep", "u=0"}));
}

TEST(FlagSetTest, BadDefinitionsAreProgrammingErrors) {
  FlagSet fs("prog");
  bool a = false;
  fs.BoolVar(&a, "a", false, "");
  EXPECT_THROW(fs.BoolVar(&a, "a", false, ""), runtime::Panic);
  EXPECT_THROW(fs.BoolVar(&a, "-x", false, ""), runtime::Panic);
  EXPECT_THROW(fs.BoolVar(&a, "x=y", false, ""), runtime::Panic);
}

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
