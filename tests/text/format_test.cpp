#include "text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/clock.h"

namespace hux::text {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": want " + cases[i].want);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// Expected values are what Go's fmt prints for the same format and operand.
TEST(SprintfTest, Integers) {
  check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%5d|", 42), "   42|"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d", 7), "   007"},
      {Sprintf("%.0d", 0), ""},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%08x", 0xbeef), "0000beef"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%#o", 8), "010"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%c", 0x41), "A"},
      {Sprintf("%c", 0xe9), "\xC3\xA9"},
      {Sprintf("%q", 0x41), "'A'"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#v", 7u), "0x7"},
      {Sprintf("%#v", -7), "-7"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, uint16_t{1}, uint8_t{1}), "int int64 uint16 uint8"},
      {Sprintf("%*d", 4, 1), "   1"},
      {Sprintf("%-*d|", 3, 1), "1  |"},
      {Sprintf("%*d", -3, 1), "1  "},
  });
}

TEST(SprintfTest, Floats) {
  check({
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 1.5f), "1.5"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f", 2.345), "2.35"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%8.3f|", -3.14159), "  -3.142|"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%+.1f", 3.0), "+3.0"},
      {Sprintf("%e", 123456.789), "1.234568e+05"},
      {Sprintf("%E", 0.000123), "1.230000E-04"},
      {Sprintf("%.3e", 0.0), "0.000e+00"},
      {Sprintf("%g", 1e6), "1e+06"},
      {Sprintf("%g", 123456.0), "123456"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%.3g", 100.0), "100"},
      {Sprintf("%.2g", 100.0), "1e+02"},
      {Sprintf("%g", 1e-7), "1e-07"},
      {Sprintf("%G", 1e-7), "1E-07"},
      {Sprintf("%#g", 1.0), "1.00000"},
      {Sprintf("%#.3g", 2.0), "2.00"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprintf("%5.1f", std::numeric_limits<double>::infinity()), " +Inf"},
      {Sprintf("%05v", std::nan("")), "  NaN"},
      {Sprintf("%+f", std::nan("")), "+NaN"},
      {Sprintf("%+v", std::nan("")), "NaN"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%.2f/sec", 1.0 / 3), "0.33/sec"},
      {Sprintf("%T %T", 1.0, 1.0f), "float64 float32"},
      {Sprintf("%#v", 1.0), "1"},
      {Sprintf("%#v", 1e6), "1e+06"},
  });
}

TEST(SprintfTest, TextsAndBools) {
  check({
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%v", std::string("abc")), "abc"},
      {Sprintf("%5s|", "ab"), "   ab|"},
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%.2s", "abcdef"), "ab"},
      {Sprintf("%.1s", "\xC3\xA9t\xC3\xA9"), "\xC3\xA9"},
      {Sprintf("%3s|", "\xC3\xA9"), "  \xC3\xA9|"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%#q", "ab"), "`ab`"},
      {Sprintf("%#q", "a`b"), "\"a`b\""},
      {Sprintf("%+q", "\xC3\xA9"), "\"\\u00e9\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("% x", "hi"), "68 69"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("% #X", "hi"), "0X68 0X69"},
      {Sprintf("%#v", "a"), "\"a\""},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%v", false), "false"},
      {Sprintf("%6t|", true), "  true|"},
      {Sprintf("%T", "x"), "string"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%c%c", 'o', 'k'), "ok"},
      {Sprintf("%v", 'x'), "x"},
  });
}

TEST(SprintfTest, ErrorsOfTheFormat) {
  check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("no verbs", 3), "no verbs%!(EXTRA int=3)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[1]d %[1]d", 7), "7 7"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
  });
}

TEST(SprintfTest, CompositeValues) {
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> words{"a", "b c"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::unordered_map<int, std::string> um{{3, "c"}, {1, "a"}, {2, "b"}};
  std::optional<int> none;
  std::optional<int> some = 4;
  const int* nullp = nullptr;
  int five = 5;
  auto up = std::make_unique<int>(6);
  runtime::Error err("sysctl kern.cp_times: no such file or directory");
  check({
      {Sprintf("%v", ints), "[1 2 3]"},
      {Sprintf("%d", ints), "[1 2 3]"},
      {Sprintf("%x", std::vector<int>{10, 255}), "[a ff]"},
      {Sprintf("%v", words), "[a b c]"},
      {Sprintf("%q", words), "[\"a\" \"b c\"]"},
      {Sprintf("%#v", words), "[]string{\"a\", \"b c\"}"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%#v", m), "map[string]int{\"a\":1, \"b\":2}"},
      {Sprintf("%v", um), "map[1:a 2:b 3:c]"},
      {Sprintf("%T", m), "map[string]int"},
      {Sprintf("%T", ints), "[]int"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%d", none), "%!d(*int=<nil>)"},
      {Sprintf("%#v", none), "(*int)(nil)"},
      {Sprintf("%v", some), "4"},
      {Sprintf("%v", nullp), "<nil>"},
      {Sprintf("%v", &five), "5"},
      {Sprintf("%v", up), "6"},
      {Sprintf("%v", err), "sysctl kern.cp_times: no such file or directory"},
      {Sprintf("%s", err), "sysctl kern.cp_times: no such file or directory"},
      {Sprintf("%q", runtime::Error("x")), "\"x\""},
      {Sprintf("%#v", runtime::Error("x")), "&errors.errorString{s:\"x\"}"},
      {Sprintf("%d", runtime::Error("x")), "&{%!d(string=x)}"},
      {Sprintf("%v", runtime::Status()), "<nil>"},
      {Sprintf("%v", runtime::Status(runtime::Error("bad"))), "bad"},
      {Sprintf("%v", 5s), "5s"},
      {Sprintf("%v", 2min), "2m0s"},
      {Sprintf("%s", 1500ms), "1.5s"},
      {Sprintf("%d", 1500ms), "1500000000"},
      {Sprintf("%#v", 1s), "1000000000"},
      {Sprintf("%T", 1s), "time.Duration"},
      {Sprintf("%v", std::vector<std::chrono::nanoseconds>{1s, 300ms}), "[1s 300ms]"},
  });
}

struct Fault {
  std::string name;
  double value;
  int count;
};
void HuxFormat(FormatState& st, const Fault& f, char verb) {
  st.WriteRecord("afd.Fault", {{"Name", f.name}, {"Value", f.value}, {"Count", f.count}}, verb);
}
std::string HuxTypeName(const Fault&) { return "afd.Fault"; }

struct Named {
  std::string String() const { return "named!"; }
};

TEST(SprintfTest, UserTypes) {
  Fault f{"disk", 0.5, 3};
  check({
      {Sprintf("%v", f), "{disk 0.5 3}"},
      {Sprintf("%+v", f), "{Name:disk Value:0.5 Count:3}"},
      {Sprintf("%#v", f), "afd.Fault{Name:\"disk\", Value:0.5, Count:3}"},
      {Sprintf("%T", f), "afd.Fault"},
      {Sprintf("%v", std::vector<Fault>{f}), "[{disk 0.5 3}]"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%q", Named{}), "\"named!\""},
      {Sprintf("%d", Named{}), "%!d(hux::text::(anonymous namespace)::Named=named!)"},
      {Sprint(Named{}, Named{}), "named! named!"},
  });
}

TEST(SprintTest, BlanksOnlyBetweenNonTexts) {
  check({
      {Sprint("a", "b"), "ab"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {Sprint("x=", 1.5), "x=1.5"},
      {Sprint(runtime::Error("e1"), runtime::Error("e2")), "e1 e2"},
      {Sprint(), ""},
      {Sprintln("OS:", "freebsd", "13.2-RELEASE"), "OS: freebsd 13.2-RELEASE\n"},
      {Sprintln("a", 1, "b"), "a 1 b\n"},
      {Sprintln(), "\n"},
      {Sprint(nullptr, 1), "<nil> 1"},
  });
}

TEST(SprintfTest, WallTimeInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  runtime::WallTime t{std::chrono::seconds(1714979289)};
  EXPECT_EQ(Sprintf("%v", t), "2024-05-06 07:08:09 +0000 UTC");
  EXPECT_EQ(Sprintf("%v", t + 500ms), "2024-05-06 07:08:09.5 +0000 UTC");
  EXPECT_EQ(Sprintf("%T", t), "time.Time");
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  // Microseconds: the finest step of system_clock with libc++ (libstdc++'s is 1ns).
  EXPECT_EQ(Sprintf("%s", t + 1us), "2024-05-06 03:08:09.000001 -0400 EDT");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace hux::text
