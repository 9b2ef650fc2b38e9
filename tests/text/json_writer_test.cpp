#include "text/json_writer.h"

#include <gtest/gtest.h>

namespace hux::text {
namespace {

TEST(JsonWriterTest, KeepsOrderAndShortestNumbers) {
  JsonWriter w;
  w.BeginObject()
      .Key("zeta")
      .Number(1)
      .Key("alpha")
      .Number(0.5)
      .Key("list")
      .BeginArray()
      .Int(-3)
      .Uint(18446744073709551615u)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("small")
      .Number(1e-7)
      .Key("big")
      .Number(1e21)
      .Key("raw")
      .Raw("{\"x\":1}")
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .Key("a")
      .String("b")
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Str(),
            "{\"zeta\":1,\"alpha\":0.5,\"list\":[-3,18446744073709551615,true,null],"
            "\"empty\":{},\"small\":1e-7,\"big\":1e+21,\"raw\":{\"x\":1},"
            "\"nested\":[{\"a\":\"b\"},[]]}");
}

TEST(JsonWriterTest, EscapesLikeEncodingJson) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", true, "\"plain\""},
      {"q\"b\\", true, "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", true, "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x1f", 2), true, "\"\\u0000\\u001f\""},
      {"<a&b>", true, "\"\\u003ca\\u0026b\\u003e\""},
      {"<a&b>", false, "\"<a&b>\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff"
       "end",
       true, "\"bad\\ufffdend\""},
      {"\x7f", true, "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
  JsonWriter noHtml(false);
  noHtml.BeginObject().Key("<k>").String("&").EndObject();
  EXPECT_EQ(noHtml.Str(), "{\"<k>\":\"&\"}");
}

}  // namespace
}  // namespace hux::text
