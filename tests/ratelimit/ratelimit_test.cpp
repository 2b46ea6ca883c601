#include "ratelimit/ratelimit.h"

#include "data/core_keys.h"
#include "data/datastore.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::ratelimit {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

class RateLimitTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    t0_ = std::chrono::system_clock::now();
  }

  // Whether a request of `kind` from `ip` at t0 + `at` passes, recording it first (a public write).
  bool writePasses(double limit, milliseconds at, const char* ip = "1.2.3.4",
                   std::string_view kind = kPublicWrite) {
    auto check = AttemptRequest(ip, kind, limit, t0_ + at);
    EXPECT_TRUE(check.has_value()) << check.error().Text();
    return check && !check->Over();
  }

  // A logon: refused when over the limit, else counted as a failed one.
  bool failedLogonPasses(double limit, milliseconds at, const char* ip = "1.2.3.4") {
    auto check = OverLimit(ip, kAuthentication, limit, t0_ + at);
    EXPECT_TRUE(check.has_value()) << check.error().Text();
    if (!check || check->Over()) return false;
    EXPECT_TRUE(InsertAttempt(ip, kAuthentication, limit, t0_ + at).has_value());
    return true;
  }

  // The stored keys, decoded.
  static std::vector<std::string> storedKeys() { return testing::CoreKeys(data::kRateLimitDS); }

  TimePoint t0_;
};

TEST_F(RateLimitTest, AttemptsAreStoredByKindAddressAndTime) {
  ASSERT_TRUE(InsertAttempt("1.2.3.4", kAuthentication, 10, t0_).has_value());
  const std::string when = FormatRFC3339Nano(t0_);
  const std::string key = "authentication_1.2.3.4_" + when;
  EXPECT_THAT(storedKeys(), ElementsAre(key));
  auto ds = data::OpenCoreDS(data::kRateLimitDS);
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(*ds->GetText(key), R"({"ipAddress":"1.2.3.4","when":")" + when + R"(","type":"authentication"})");
}

TEST_F(RateLimitTest, ALimitOfThreeRefusesTheFourthWriteUntilTheMinuteHasPassed) {
  EXPECT_TRUE(writePasses(3, milliseconds(0)));
  EXPECT_TRUE(writePasses(3, milliseconds(1000)));
  EXPECT_TRUE(writePasses(3, milliseconds(2000)));

  auto refused = AttemptRequest("1.2.3.4", kPublicWrite, 3, t0_ + milliseconds(3000));
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->Over());
  const Error& failure = *refused->refusal;
  EXPECT_TRUE(IsFail(failure));
  EXPECT_TRUE(IsEqual(failure, ErrExceededLimit));
  EXPECT_EQ(failure.Text(), "Maximum request limit has been reached. Please try again later.");
  EXPECT_EQ(WriteJson(failure.Data()), R"({"ipAddress":"1.2.3.4","when":")" +
                                           FormatRFC3339Nano(t0_ + milliseconds(3000)) +
                                           R"(","type":"publicWriteLimit"})");
  EXPECT_EQ(refused->delay, seconds(0));

  // At 60.5 s the first attempt is more than a minute old: the refused one still counts.
  EXPECT_FALSE(writePasses(3, milliseconds(60500)));
  // At 62.5 s the first three have left; the check deletes them.
  EXPECT_TRUE(writePasses(3, milliseconds(62500)));
  EXPECT_EQ(storedKeys().size(), 3u);
}

TEST_F(RateLimitTest, LimitsBelowOneWidenTheWindow) {
  // 0.5 per minute: one write per two minutes.
  EXPECT_TRUE(writePasses(0.5, milliseconds(0)));
  EXPECT_FALSE(writePasses(0.5, seconds(30)));
  EXPECT_FALSE(writePasses(0.5, seconds(100))) << "the first write is inside the two-minute window";
  EXPECT_TRUE(writePasses(0.5, seconds(221)));

  // Logons count only failures: the third attempt after two failed ones is refused.
  EXPECT_TRUE(failedLogonPasses(0.5, seconds(0)));
  EXPECT_TRUE(failedLogonPasses(0.5, seconds(1)));
  EXPECT_FALSE(failedLogonPasses(0.5, seconds(2)));
  EXPECT_TRUE(failedLogonPasses(0.5, seconds(122)));
}

TEST_F(RateLimitTest, NoLimitRecordsAndRefusesNothing) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(InsertAttempt("1.2.3.4", kAuthentication, 1, t0_ + seconds(i)).has_value());
  ASSERT_TRUE(OverLimit("1.2.3.4", kAuthentication, 1, t0_ + seconds(3))->Over());
  for (double limit : {0.0, -1.0}) {
    EXPECT_FALSE(OverLimit("1.2.3.4", kAuthentication, limit, t0_ + seconds(3))->Over()) << limit;
    EXPECT_TRUE(writePasses(limit, seconds(3))) << limit;
  }
  EXPECT_EQ(storedKeys().size(), 3u) << "nothing recorded without a limit";
}

TEST_F(RateLimitTest, AddressesAndKindsAreCountedApart) {
  EXPECT_TRUE(writePasses(1, seconds(0), "1.2.3.45"));
  EXPECT_TRUE(writePasses(1, seconds(0), "1.2.3.4", kAuthentication));
  EXPECT_TRUE(writePasses(1, seconds(1), "1.2.3.4"));
  EXPECT_FALSE(writePasses(1, seconds(2), "1.2.3.4"));

  // A check of one address deletes only its own old attempts.
  EXPECT_TRUE(writePasses(1, seconds(200), "1.2.3.4"));
  const auto keys = storedKeys();
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.starts_with("publicWriteLimit_1.2.3.45_"); }),
            1);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.starts_with("authentication_1.2.3.4_"); }),
            1);
}

// A thread remembers the addresses it found without attempts; failed logons that another thread
// records for such an address, alone or racing its checks, must count at once.
TEST_F(RateLimitTest, AttemptsRecordedOnAnotherThreadCountAtOnce) {
  ASSERT_TRUE(failedLogonPasses(2, seconds(0), "5.6.7.8"));  // this thread knows 1.2.3.4 as clean
  auto clean = OverLimit("1.2.3.4", kAuthentication, 2, t0_);
  ASSERT_TRUE(clean.has_value() && !clean->Over());
  // Attempts at one instant would share a key: these are a millisecond apart.
  std::thread([&] {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(InsertAttempt("1.2.3.4", kAuthentication, 2, t0_ + milliseconds(i)).has_value());
  }).join();
  auto over = OverLimit("1.2.3.4", kAuthentication, 2, t0_);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->Over());

  // Checks racing the recording of the failures that put an address over its limit: once those are
  // recorded, every checking thread refuses it.
  std::atomic<bool> recorded{false};
  std::atomic<int> passedAfter{0};
  std::latch checking(3 + 1);
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i) {
    checkers.emplace_back([&] {
      (void)OverLimit("9.9.9.9", kAuthentication, 2, t0_);
      checking.arrive_and_wait();
      while (!recorded.load()) (void)OverLimit("9.9.9.9", kAuthentication, 2, t0_);
      auto after = OverLimit("9.9.9.9", kAuthentication, 2, t0_);
      if (!after.has_value() || !after->Over()) ++passedAfter;
    });
  }
  checking.arrive_and_wait();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(InsertAttempt("9.9.9.9", kAuthentication, 2, t0_ + milliseconds(i)).has_value());
  recorded = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(passedAfter.load(), 0);
}

TEST_F(RateLimitTest, TheRefusalDelayIsRateLimitWaitInWholeSeconds) {
  ASSERT_TRUE(InsertAttempt("5.6.7.8", kPublicWrite, 0.5, t0_).has_value());
  const std::pair<double, seconds> cases[] = {{2.7, seconds(2)}, {0, seconds(0)}, {-3, seconds(0)}};
  for (const auto& [wait, delay] : cases) {
    ASSERT_TRUE(setting::Set("RateLimitWait", json::value(wait)).has_value());
    t0_ += milliseconds(1);
    auto check = AttemptRequest("5.6.7.8", kPublicWrite, 0.5, t0_);
    ASSERT_TRUE(check.has_value());
    ASSERT_TRUE(check->Over());
    EXPECT_EQ(check->delay, delay) << wait;
  }
}

}  // namespace
}  // namespace tarnwick::ratelimit
