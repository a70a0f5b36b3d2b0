#include "web/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace web {
namespace {

constexpr std::time_t kMtime = 1557380760;
constexpr const char* kMtimeText = "Thu, 09 May 2019 05:46:00 GMT";

TEST(HttpDateTest, FormatsAndParses) {
  EXPECT_EQ(FormatHttpDate(kMtime), kMtimeText);
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(kMtimeText), kMtime);
  // The two older forms HTTP still allows, and the letter case of names.
  EXPECT_EQ(ParseHttpDate("Thursday, 09-May-19 05:46:00 GMT"), kMtime);
  EXPECT_EQ(ParseHttpDate("Thu May  9 05:46:00 2019"), kMtime);
  EXPECT_EQ(ParseHttpDate("thu, 09 MAY 2019 05:46:00 GMT"), kMtime);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Leap days, and a date before 1970.
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  for (const char* bad :
       {"", "Thu, 09 May 2019 05:46:00", "9 May 2019",
        "Thu, 09 Foo 2019 05:46:00 GMT", "Thu, 09 May 2019 25:46:00 GMT",
        "Thu, 09 May 2019 05:46:00 GMT trailing"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace web
