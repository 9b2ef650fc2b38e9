// The time stamps of the services' answers.

#include "cloud/aws/time_format.h"

#include <gtest/gtest.h>

namespace hux::aws {
namespace {

TEST(TimeFormatTest, Iso8601FromAnswers) {
  struct Case {
    const char* text;
    const char* want;  // "" for no time
  };
  const Case cases[] = {
      {"2026-12-20T09:47:44.766477Z", "2026-12-20T09:47:44Z"},  // moto's STS
      {"2016-11-19T16:32:11Z", "2016-11-19T16:32:11Z"},
      {"2016-11-19T18:32:11+02:00", "2016-11-19T16:32:11Z"},
      {"4052-12-20T09:47:44Z", ""},  // beyond the clock's nanosecond range
      {"2016-11-19", ""},
      {"2016-11-19T16:32:11 trailing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseIso8601(c.text);
    EXPECT_EQ(t ? FormatIso8601(*t) : std::string(), c.want);
  }
}

}  // namespace
}  // namespace hux::aws
