// The JSON writer of the request bodies: numbers and strings as Go's encoder writes them, and
// the Base64 of byte fields.

#include "api/json_out.h"

#include <gtest/gtest.h>

#include <string>

#include "api/endpoints.h"

namespace hux::api {
namespace {

TEST(JsonBodies, NumbersAndStrings) {
  struct Num {
    double v;
    const char* want;
  } nums[] = {{0, "0"},        {1, "1"},
              {-2.5, "-2.5"},  {1e20, "100000000000000000000"},
              {1e21, "1e+21"}, {1e-6, "0.000001"},
              {1e-7, "1e-7"},  {123456789.125, "123456789.125"},
              {0.1, "0.1"},    {-1.5e-9, "-1.5e-9"}};
  for (const auto& n : nums) {
    SCOPED_TRACE(n.want);
    EXPECT_EQ(JsonOut::FormatDouble(n.v), n.want);
  }
  struct Str {
    std::string in;
    const char* want;
  } strs[] = {{"plain", R"("plain")"},
              {"<a&b>", R"("\u003ca\u0026b\u003e")"},
              {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
              {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
              {"bad\xff", R"("bad\ufffd")"},
              {"\xe2\x80\xa8", R"("\u2028")"},
              {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}};
  for (const auto& s : strs) {
    SCOPED_TRACE(s.want);
    std::string out;
    JsonOut::AppendString(out, s.in);
    EXPECT_EQ(out, s.want);
  }
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
}

}  // namespace
}  // namespace hux::api
