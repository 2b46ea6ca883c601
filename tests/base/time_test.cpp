#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarnwick {
namespace {

using namespace std::chrono;

// Sets TZ for one test and restores it afterwards.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2024-03-01T12:34:56Z
const TimePoint kSample = sys_days(year(2024) / 3 / 1) + hours(12) + minutes(34) + seconds(56);

TEST(Time, FormatsLocalTimeWithOffset) {
  struct Case {
    const char* zone;
    std::string text;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-01T12:34:56Z"},         {"CET-1", "2024-03-01T13:34:56+01:00"},
      {"EST5", "2024-03-01T07:34:56-05:00"},    {"IST-5:30", "2024-03-01T18:04:56+05:30"},
      {"NST3:30", "2024-03-01T09:04:56-03:30"},
  };
  for (const auto& c : cases) {
    FixedZone zone(c.zone);
    EXPECT_EQ(FormatRFC3339(kSample + milliseconds(999)), c.text) << c.zone;
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, kSample);
  }
}

TEST(Time, NanosecondFormDropsTrailingZerosAndRoundTrips) {
  FixedZone zone("UTC0");
  struct Case {
    nanoseconds extra;
    std::string text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2024-03-01T12:34:56Z"},
      {nanoseconds(100'000'000), "2024-03-01T12:34:56.1Z"},
      {nanoseconds(123'450'000), "2024-03-01T12:34:56.12345Z"},
      {nanoseconds(1), "2024-03-01T12:34:56.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(kSample + c.extra), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, kSample + c.extra);
  }
  // Before 1970 the fraction still counts forward from the whole second.
  TimePoint early =
      sys_days(year(1969) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(250);
  EXPECT_EQ(FormatRFC3339Nano(early), "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(*ParseRFC3339("1969-12-31T23:59:59.25Z"), early);
}

TEST(Time, ParseRejectsMalformedAndOutOfRange) {
  const char* bad[] = {
      "",
      "2024-03-01",
      "2024-03-01 12:34:56Z",
      "2024-03-01T12:34:56",
      "2024-03-01T12:34:56+0100",
      "2024-03-01T12:34:56.Z",
      "2024-03-01T12:34:56.1234567891Z",
      "2024-02-30T12:34:56Z",
      "2024-13-01T12:34:56Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:34:56+24:00",
      "2024-03-01T12:34:56Zjunk",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text)) << text;
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00-00:30"));
}

TEST(HTTPDate, FormatsAndParsesEveryForm) {
  EXPECT_EQ(FormatHTTPDate(kSample + milliseconds(999)), "Fri, 01 Mar 2024 12:34:56 GMT");
  EXPECT_EQ(FormatHTTPDate(sys_days(year(1969) / 12 / 31) + hours(23) + milliseconds(500)),
            "Wed, 31 Dec 1969 23:00:00 GMT");
  const TimePoint t = sys_days(year(2006) / 1 / 2) + hours(15) + minutes(4) + seconds(5);
  struct Case {
    const char* text;
    TimePoint want;
  };
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", t},
      {"Monday, 02-Jan-06 15:04:05 GMT", t},
      {"Mon Jan  2 15:04:05 2006", t},
      {"Mon Jan 02 15:04:05 2006", t},
      {" \tMon, 02 Jan 2006 15:04:05 GMT ", t},
      {"Thursday, 31-Dec-70 23:59:59 GMT",
       sys_days(year(1970) / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"Sunday, 01-Jan-68 00:00:00 GMT", sys_days(year(2068) / 1 / 1)},
      {"Thu, 29 Feb 2024 00:00:00 GMT", sys_days(year(2024) / 2 / 29)},
      {"Fri, 01 Mar 2024 12:34:56 GMT", kSample},
      {"Sun, 31 Dec 2023 23:59:60 GMT", sys_days(year(2024) / 1 / 1)},  // a leap second: the next second
      {"Tue, 02 Jan 2006 15:04:05 GMT", t},                             // the day name is not checked
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(HTTPDate, RefusesMalformedAndOutOfRangeFields) {
  const char* bad[] = {
      "",
      "yesterday",
      "Mon, 02 Jan 2006 15:04:05 PST",
      "Mon, 02 Jan 2006 15:04:05 gmt",
      "Mon, 02 Jan 2006 15:04:05",
      "Mon, 02 Jan 2006 15:04:05 GMTx",
      "mon, 02 Jan 2006 15:04:05 GMT",
      "Mon, 02 jan 2006 15:04:05 GMT",
      "Mon, 02 Foo 2006 15:04:05 GMT",
      "Xyz, 02 Jan 2006 15:04:05 GMT",
      "Mon,02 Jan 2006 15:04:05 GMT",
      // signs and negative fields
      "Mon, -2 Jan 2006 15:04:05 GMT",
      "Mon, +2 Jan 2006 15:04:05 GMT",
      "Mon, 02 Jan -006 15:04:05 GMT",
      "Mon, 02 Jan 2006 -1:04:05 GMT",
      "Mon, 02 Jan 2006 15:-4:05 GMT",
      "Mon, 02 Jan 2006 15:04:-5 GMT",
      "Monday, 02-Jan--6 15:04:05 GMT",
      "Mon Jan -2 15:04:05 2006",
      "Mon Jan  2 15:04:05 -006",
      // digit counts of the form
      "Mon, 2 Jan 2006 15:04:05 GMT",
      "Mon, 02 Jan 06 15:04:05 GMT",
      "Mon, 02 Jan 20060 15:04:05 GMT",
      "Mon, 02 Jan 2006 5:04:05 GMT",
      "Monday, 02-Jan-2006 15:04:05 GMT",
      "Mon, 02-Jan-06 15:04:05 GMT",
      "Mon Jan 2 15:04:05 2006",
      // out of range
      "Mon, 00 Jan 2006 15:04:05 GMT",
      "Mon, 32 Jan 2006 15:04:05 GMT",
      "Mon, 30 Feb 2024 15:04:05 GMT",
      "Mon, 29 Feb 2023 15:04:05 GMT",
      "Mon, 31 Apr 2006 15:04:05 GMT",
      "Mon, 02 Jan 2006 24:00:00 GMT",
      "Mon, 02 Jan 2006 15:60:05 GMT",
      "Mon, 02 Jan 2006 15:04:61 GMT",
      "Mon Jan 00 15:04:05 2006",
  };
  for (const char* text : bad) {
    auto got = ParseHTTPDateSeconds(text);
    EXPECT_FALSE(got) << text;
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrorKind::Protocol)) << text;
    }
  }
}

TEST(HTTPDate, FarDatesParseAsSecondsButNotAsTimePoints) {
  // "Never expires" dates are common; the clock's nanosecond ticks end in 2262.
  auto far = ParseHTTPDateSeconds("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, 253402300799);
  EXPECT_FALSE(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"));
  EXPECT_EQ(*ParseHTTPDateSeconds("Sat, 01 Jan 0000 00:00:00 GMT"), -62167219200);
  EXPECT_FALSE(ParseHTTPDate("Sat, 01 Jan 0000 00:00:00 GMT"));
}

}  // namespace
}  // namespace tarnwick
