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

}  // namespace
}  // namespace hux::config
