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

}  // namespace
}  // namespace tarnwick
