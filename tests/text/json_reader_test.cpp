#include "text/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace hux::text {
namespace {

TEST(ReadJsonTest, EveryMalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n\t", "unexpected end of JSON input"},
      {"cut in an object", R"({"a": 1)", "unexpected end of JSON input"},
      {"cut in a string", R"({"a": "b)", "unexpected end of JSON input"},
      {"word after the object", R"({"a": 1} x)", "invalid character 'x' after top-level value"},
      {"second object", "{}\n{}", "invalid character '{' after top-level value"},
      {"extra brace", R"({"a": 1}})", "invalid character '}' after top-level value"},
      {"string after a string", R"("a" "b")", "invalid character '\"' after top-level value"},
      {"number after a number", "1 2", "invalid character '2' after top-level value"},
      {"bad literal", R"({"a": tru})", "invalid character '}' at offset 9 of JSON input"},
      {"bare word", "{x}", "invalid character 'x' at offset 1 of JSON input"},
      {"control byte", "{\x01}", "invalid character '\\x01' at offset 1 of JSON input"},
      {"number beyond a double", R"({"x": 1e999})", "number 1e999 is out of range of a 64-bit float"},
      {"negative too", "[-1e999]", "number -1e999 is out of range of a 64-bit float"},
      {"deep arrays", std::string(50000, '[') + std::string(50000, ']'),
       "JSON input nested deeper than 128 levels"},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) {
           s += "{\"a\":";
         }
         return s + "1" + std::string(50000, '}');
       }(),
       "JSON input nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc = 5;
    runtime::Status st = ReadJson(c.in, doc);
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Message(), c.error);
    EXPECT_TRUE(doc.is_null());
  }
}

TEST(ReadJsonTest, WellFormedDocuments) {
  // A configuration file as installed on a host, and the deepest nesting allowed.
  const std::string installed =
      "{\n  \"api-token\": \"agent-own-token\",\n  \"max-processes\": 7,\n"
      "  \"disk-full-threshold-warn\": 12.5,\n  \"enable-cloudwatch\": false\n}\n";
  nlohmann::json doc;
  ASSERT_TRUE(ReadJson(installed, doc).Ok());
  EXPECT_EQ(doc["max-processes"], 7);
  EXPECT_EQ(doc["disk-full-threshold-warn"], 12.5);

  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  ASSERT_TRUE(ReadJson(deepest, doc).Ok());
  EXPECT_FALSE(ReadJson("[" + deepest + "]", doc).Ok());
  EXPECT_TRUE(ReadJson("[[1]]", doc, 2).Ok());
  EXPECT_FALSE(ReadJson("[[[1]]]", doc, 2).Ok());
  ASSERT_TRUE(ReadJson(R"({"a": 1.7976931348623157e308} )", doc).Ok());
  EXPECT_EQ(doc["a"], 1.7976931348623157e308);
}

}  // namespace
}  // namespace hux::text
