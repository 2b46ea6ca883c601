/*
 * Exercises the life of a sign-in session against a real datastore in a temporary directory:
 * opening, finding by cookie or by id, listing, expiry, the cap on open sessions, sign-out and the
 * CSRF check. Tests create a user, open sessions at chosen instants through the fixture's helpers,
 * then look at the results through the session functions and, in places, at the stored keys, the
 * record or the raw file. Times are mostly passed in as arguments, so hours can pass without
 * waiting. A lookup result has two layers: the outer one tells failure from success, the inner one
 * whether a session was found.
 */
#include "session/session.h"

#include "base/encoding.h"
#include "data/core_keys.h"
#include "data/datastore.h"
#include "log/log.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::session {
namespace {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// 32 bytes are ten groups of three plus two left over: 40 characters, then 3 more and one "=", 44
// in all. The pattern is used with regex_match, so nothing may precede or follow.
const std::regex kBase64Of32(R"([A-Za-z0-9+/]{43}=)");

class SessionTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Must follow the base SetUp, which makes the fresh directory current; before that the setting
    // would be written elsewhere. 4 is the lowest cost bcrypt accepts, which keeps password
    // hashing quick.
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", json::value(4)).has_value());
    // One instant for the whole test: expected times are offsets from it and do not drift while
    // the test runs.
    now_ = std::chrono::system_clock::now();
  }

  static user::User makeUser(const std::string& name) {
    user::User u;
    u.Password = "password of " + name;
    EXPECT_TRUE(user::New(name, u).has_value());
    return u;
  }

  // An empty `expires` leaves the session to the default lifetime of twelve hours. The function
  // returns a value, so it cannot use ASSERT; on failure it records the error and hands back an
  // empty Session, and the test goes on.
  static Session open(const user::User& u, TimePoint at, std::string expires = "") {
    Session base;
    base.Expires = std::move(expires);
    base.IPAddress = "1.2.3.4";
    base.UserAgent = "test agent";
    auto s = New(&u, base, at);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : Session{};
  }

  // Keeps the order All gives, which callers compare with ElementsAre. The call is not a pure
  // read: sessions expired at `at` are removed from the store.
  static std::vector<std::string> listed(const user::User& u, TimePoint at) {
    auto all = All(&u, at);
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> ids;
    if (all)
      for (const auto& s : *all) ids.push_back(s.ID);
    return ids;
  }

  // The stored keys of the session datastore, decoded.
  static std::vector<std::string> storedKeys() { return testing::CoreKeys(data::kSessionDS); }

  TimePoint now_;
};

TEST_F(SessionTest, NewGivesTheClearKeyAndStoresOnlyHashes) {
  auto bob = makeUser("bob");
  Session s = open(bob, now_);
  // A key is the username, an underscore and the clear id; 4 is the length of "bob_".
  const std::string clearID = s.Key().substr(4);
  EXPECT_EQ(s.Key().substr(0, 4), "bob_");
  EXPECT_TRUE(std::regex_match(clearID, kBase64Of32)) << s.Key();
  EXPECT_TRUE(std::regex_match(s.ID, kBase64Of32));
  EXPECT_TRUE(std::regex_match(s.ClearCSRFToken(), kBase64Of32));
  EXPECT_NE(s.ID, clearID);
  EXPECT_NE(s.CSRFToken, s.ClearCSRFToken());
  EXPECT_EQ(s.StoredKey(), "bob_" + s.ID);
  EXPECT_EQ(s.Created, FormatRFC3339(now_));
  ASSERT_NE(s.User(), nullptr);
  EXPECT_EQ(s.User()->Username(), "bob");
  // Same user and same instant as the first session, so a token built from those alone would
  // repeat here.
  EXPECT_NE(open(bob, now_).ClearCSRFToken(), s.ClearCSRFToken()) << "every session has its own token";
  // Sessions already stored keep working: the id is SHA-256 of the clear id, the CSRF token the
  // HMAC-SHA256 of a fixed label under the clear id, and the stored token SHA-256 of that.
  auto sha256 = [](std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr);
    return Base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
  };
  unsigned char mac[SHA256_DIGEST_LENGTH];
  constexpr std::string_view kLabel = "tarnwick CSRF token";
  // The HMAC key is the 44-character text of the clear id, not the 32 bytes it decodes to. Keying
  // with the decoded bytes would give another token.
  HMAC(EVP_sha256(), clearID.data(), static_cast<int>(clearID.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), mac, nullptr);
  EXPECT_EQ(s.ID, sha256(clearID));
  EXPECT_EQ(s.ClearCSRFToken(), Base64Encode(std::span<const std::uint8_t>(mac, sizeof mac)));
  EXPECT_EQ(s.CSRFToken, sha256(s.ClearCSRFToken()));

  // The stored record: the hashed id and token, never the clear ones.
  auto ds = data::OpenCoreDS(data::kSessionDS);
  ASSERT_TRUE(ds.has_value());
  auto record = ds->GetText(s.StoredKey());
  ASSERT_TRUE(record.has_value());
  // Compared as whole text, so member names and their order are fixed too. There is no "expires"
  // member, as this session was opened without one.
  EXPECT_EQ(*record, R"({"id":")" + s.ID + R"(","CSRFToken":")" + s.CSRFToken +
                         R"(","ipAddress":"1.2.3.4","created":")" + s.Created +
                         R"(","userAgent":"test agent"})");
  // Closes the datastore files before the raw file is read. The path below is relative to the
  // test's data directory.
  data::store::Halt();
  std::ifstream file("core/session.ds", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(file), {});
  EXPECT_THAT(bytes, Not(HasSubstr(clearID)));
  EXPECT_THAT(bytes, Not(HasSubstr(s.ClearCSRFToken())));

  // The cookie's value finds the session again, with the same CSRF token and the user loaded.
  auto found = Get(s.Key());
  // The outer check must come first: the inner optional exists only if the lookup itself
  // succeeded.
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, s.ID);
  EXPECT_EQ((*found)->Key(), s.Key());
  EXPECT_EQ((*found)->ClearCSRFToken(), s.ClearCSRFToken());
  ASSERT_NE((*found)->User(), nullptr);
  EXPECT_EQ((*found)->User()->Username(), "bob");
  EXPECT_TRUE((*found)->MatchesCookie(s.Key()));
  EXPECT_FALSE((*found)->MatchesCookie("bob_" + s.ID)) << "the hashed id is not a cookie";
  EXPECT_FALSE(Get("bob_" + s.ID)->has_value()) << "the hashed id is not a cookie";
}

TEST_F(SessionTest, CookiesCarryTheClearKeyAndSignOutDropsIt) {
  auto bob = makeUser("bob");
  Session browserSession = open(bob, now_);
  auto cookie = browserSession.Cookie(false);
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(cookie->Name, "tarnwick_session");
  EXPECT_EQ(cookie->Value, browserSession.Key());
  EXPECT_EQ(cookie->Path, "/");
  EXPECT_TRUE(cookie->HttpOnly);
  EXPECT_FALSE(cookie->Secure);
  EXPECT_EQ(cookie->SameSite, "Lax");
  // Without an expiry on the session the cookie names no end either: Expires is absent and MaxAge
  // stays 0, unlike the negative value of the sign-out cookie.
  EXPECT_FALSE(cookie->Expires.has_value());
  EXPECT_EQ(cookie->MaxAge, 0);

  const std::string expires = FormatRFC3339(now_ + hours(24));
  auto withExpiry = open(bob, now_, expires).Cookie(true);
  ASSERT_TRUE(withExpiry.has_value());
  EXPECT_TRUE(withExpiry->Secure);
  ASSERT_TRUE(withExpiry->Expires.has_value());
  // Compared in text form, so any precision lost when the expiry was formatted cannot make the two
  // differ.
  EXPECT_EQ(FormatRFC3339(*withExpiry->Expires), expires);

  EXPECT_FALSE(Session{}.Cookie(false).has_value()) << "no cookie without a key";
  auto listedSession = GetByID(browserSession.ID, bob);
  ASSERT_TRUE(listedSession.has_value() && listedSession->has_value());
  EXPECT_FALSE((*listedSession)->Cookie(false).has_value()) << "a session found by id has no clear key";
  // Matching still works without the clear key, since the cookie's clear id can be hashed and
  // compared with the stored id.
  EXPECT_TRUE((*listedSession)->MatchesCookie(browserSession.Key()));

  Cookie signOut = SignOutCookie(true);
  EXPECT_EQ(signOut.Name, "tarnwick_session");
  EXPECT_EQ(signOut.Value, "");
  EXPECT_EQ(signOut.Path, "/");
  EXPECT_LT(signOut.MaxAge, 0) << "Max-Age=0";
  EXPECT_TRUE(signOut.Secure);
}

TEST_F(SessionTest, GetFindsNothingForUnknownKeysAndFailsForADeletedUser) {
  auto bob = makeUser("bob");
  Session s = open(bob, now_);
  // In turn: nothing at all, no separator, an existing user with an unknown id, and a user that
  // does not exist. Each counts as "not found", not as a failure.
  for (const char* value : {"", "no-underscore", "bob_unknown", "carol_x"}) {
    auto found = Get(value);
    ASSERT_TRUE(found.has_value()) << value;
    EXPECT_FALSE(found->has_value()) << value;
  }
  ASSERT_TRUE(user::Delete("bob").has_value());
  auto orphan = Get(s.Key());
  // With the user gone, the same cookie gives an error rather than an empty result, so callers
  // must handle both.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(IsEqual(orphan.error(), user::ErrLogon));
}

// Each thread keeps copies of the sessions it read. A session that ends must be refused at once on
// every thread, also by readers racing its end; so must one that a restored file lacks.
TEST_F(SessionTest, AnEndedSessionIsRefusedAtOnceOnEveryThread) {
  auto bob = makeUser("bob");
  // Far above the number of sessions opened here, so the cap cannot end one and only Expire or the
  // restore can.
  ASSERT_TRUE(setting::Set("MaxOpenSessions", json::value(1000)).has_value());
  constexpr int kReaders = 3;
  for (int round = 0; round < 10; ++round) {
    Session s = open(bob, std::chrono::system_clock::now());
    std::atomic<bool> ended{false};
    std::atomic<int> servedAfterEnd{0};
    // Counts the three readers and the main thread.
    std::latch read(kReaders + 1);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        // Read before the latch, so each thread has already been served the live session when it
        // is ended.
        auto first = Get(s.Key());
        EXPECT_TRUE(first.has_value() && first->has_value());
        read.arrive_and_wait();
        while (!ended.load()) (void)Get(s.Key());
        auto after = Get(s.Key());
        // A failed lookup is counted as well: the right answer is a successful lookup that finds
        // nothing.
        if (!after.has_value() || after->has_value()) ++servedAfterEnd;
      });
    }
    read.arrive_and_wait();
    ASSERT_TRUE(s.Expire().has_value());
    // Set only after Expire has returned. A reader that sees the flag therefore starts its last
    // Get after the end; results from the loop before it may go either way and are ignored.
    ended = true;
    // The readers use this round's locals by reference, so they must finish before the count is
    // read and the locals go out of scope.
    for (auto& t : readers) t.join();
    EXPECT_EQ(servedAfterEnd.load(), 0) << "round " << round;
  }

  const std::string saved = (dir_ / "saved.ds").string();
  // Taken before `later` is opened, so the saved file does not hold that session.
  ASSERT_TRUE(data::CopySnapshot(data::kSessionDS, saved, 0600).has_value());
  Session later = open(bob, now_);
  // Serves the session once on this thread, so the check after the restore would notice a copy
  // that outlived the file.
  ASSERT_TRUE(Get(later.Key())->has_value());
  ASSERT_TRUE(data::Replace(data::kSessionDS, saved).has_value());
  auto restored = Get(later.Key());
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->has_value());
}

TEST_F(SessionTest, ExpiryFollowsExpiresOrTwelveHoursAfterCreation) {
  auto bob = makeUser("bob");
  Session plain = open(bob, now_);
  // One second to either side of the limit, which leaves room for a fraction of a second lost in
  // the text form of Created.
  EXPECT_FALSE(plain.IsExpired(now_ + hours(12) - seconds(1)));
  EXPECT_TRUE(plain.IsExpired(now_ + hours(12) + seconds(1)));

  Session dated = open(bob, now_, FormatRFC3339(now_ + hours(48)));
  // 47 hours is well past the default twelve, so an explicit expiry replaces the default rather
  // than being cut to it.
  EXPECT_FALSE(dated.IsExpired(now_ + hours(47)));
  EXPECT_TRUE(dated.IsExpired(now_ + hours(49)));

  // A stored time that cannot be read counts as 1970, and says so in the log.
  Session broken = dated;
  // Set on the object directly, as New refuses an expiry it cannot parse.
  broken.Expires = "tomorrow";
  EXPECT_TRUE(broken.IsExpired(now_));
  log::Iter errors;
  errors.Type = "error";
  auto entries = log::Get(errors);
  ASSERT_TRUE(entries.has_value());
  ASSERT_FALSE(entries->empty());
  EXPECT_THAT(entries->back().Log, HasSubstr("Error parsing session expiration: "));
}

TEST_F(SessionTest, NewRefusesExpiriesTooFarAheadOrUnreadable) {
  auto bob = makeUser("bob");
  ASSERT_TRUE(setting::Set("SessionMaxDaysTillExpire", json::value(30)).has_value());
  // One minute inside the 30-day limit; `open` itself checks that it is accepted. The 31 days
  // below are a day beyond it.
  open(bob, now_, FormatRFC3339(now_ + hours(24 * 30) - minutes(1)));

  Session base;
  base.Expires = FormatRFC3339(now_ + hours(24 * 31));
  auto tooFar = New(&bob, base, now_);
  ASSERT_FALSE(tooFar.has_value());
  EXPECT_TRUE(IsFail(tooFar.error()));
  EXPECT_EQ(tooFar.error().Text(),
            "Session Expiration date is set too far into the future.  See SessionMaxDaysTillExpire setting.");
  EXPECT_EQ(WriteJson(tooFar.error().Data()), R"({"expires":")" + base.Expires + R"("})");

  base.Expires = "next week";
  auto unreadable = New(&bob, base, now_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(IsFail(unreadable.error()));
  EXPECT_THAT(unreadable.error().Text(), ::testing::StartsWith("Error parsing session expiration: "));

  EXPECT_EQ(New(nullptr, Session{}, now_).error().Text(), "Invalid authentication");
  EXPECT_EQ(All(nullptr, now_).error().Text(), "Invalid user");
  // The one session is that opened at the start of the test, just inside the limit.
  EXPECT_EQ(listed(bob, now_).size(), 1u) << "refused sessions are not stored";
}

TEST_F(SessionTest, TheCapEndsTheOldestSessionsButNeverTheNewOne) {
  auto bob = makeUser("bob");
  ASSERT_TRUE(setting::Set("MaxOpenSessions", json::value(2)).has_value());
  Session first = open(bob, now_);
  // Starts lie a second apart so that "oldest" is well defined. With a cap of 2, opening the third
  // ends the first.
  Session second = open(bob, now_ + seconds(1));
  Session third = open(bob, now_ + seconds(2));
  EXPECT_THAT(listed(bob, now_ + seconds(3)), ElementsAre(second.ID, third.ID));
  EXPECT_FALSE(Get(first.Key())->has_value());

  // A cap of 0 would leave no session at all if taken literally. The new one is kept, and the
  // second and third end.
  ASSERT_TRUE(setting::Set("MaxOpenSessions", json::value(0)).has_value());
  Session only = open(bob, now_ + seconds(4));
  EXPECT_THAT(listed(bob, now_ + seconds(5)), ElementsAre(only.ID));
  EXPECT_TRUE(Get(only.Key())->has_value());
}

TEST_F(SessionTest, ListingDropsExpiredSessionsFromTheStore) {
  auto bob = makeUser("bob");
  Session shortLived = open(bob, now_, FormatRFC3339(now_ + minutes(10)));
  Session longLived = open(bob, now_ + seconds(1));
  EXPECT_THAT(listed(bob, now_ + seconds(1)), ElementsAre(shortLived.ID, longLived.ID));
  // The short session ended at ten minutes; the other runs for twelve hours from its start.
  EXPECT_THAT(listed(bob, now_ + minutes(11)), ElementsAre(longLived.ID));
  // Looks at the keys in the store itself: the expired session was deleted, not merely left out of
  // the list.
  EXPECT_THAT(storedKeys(), ElementsAre(longLived.StoredKey()));
}

TEST_F(SessionTest, EndAllEndsEverySessionOfOneUserOnly) {
  auto a = makeUser("a");
  // The keys of "a_b" also begin with "a_", so a plain prefix match for user "a" would catch them.
  auto ab = makeUser("a_b");
  open(a, now_);
  // Started 13 hours back, past the twelve-hour default. The count of 3 below shows that opening
  // another user's session does not sweep it away.
  open(a, now_ - hours(13));  // expired, still stored
  Session ofAB = open(ab, now_);
  ASSERT_EQ(storedKeys().size(), 3u);
  ASSERT_TRUE(EndAll("a", now_).has_value());
  EXPECT_THAT(storedKeys(), ElementsAre(ofAB.StoredKey()));
  // A user without sessions is no error.
  EXPECT_TRUE(EndAll("nobody", now_).has_value());
}

TEST_F(SessionTest, AUserNamedWithAnUnderscoreIsNotAnotherUsersPrefix) {
  auto a = makeUser("a");
  auto ab = makeUser("a_b");
  Session ofA = open(a, now_);
  Session ofAB = open(ab, now_);
  EXPECT_THAT(listed(a, now_), ElementsAre(ofA.ID));
  EXPECT_THAT(listed(ab, now_), ElementsAre(ofAB.ID));
  // The key has the form "a_b_" plus the id, so the name must be split off at the last underscore.
  // Standard Base64 has no underscore, so the id cannot confuse that split.
  EXPECT_EQ((*Get(ofAB.Key()))->User()->Username(), "a_b");

  // "a" cannot reach the session of "a_b" by an id that holds the rest of its key.
  EXPECT_FALSE(GetByID("b_" + ofAB.ID, a)->has_value());
  // The bare id fails as well: it belongs to a key under "a_b", not under "a".
  EXPECT_FALSE(GetByID(ofAB.ID, a)->has_value());
  auto own = GetByID(ofA.ID, a);
  ASSERT_TRUE(own.has_value() && own->has_value());
  // A session found by id has no clear key, yet it can be ended, and the cookie then stops
  // working.
  ASSERT_TRUE((*own)->Expire().has_value());
  EXPECT_FALSE(Get(ofA.Key())->has_value());
  EXPECT_TRUE(Get(ofAB.Key())->has_value());
}

TEST_F(SessionTest, CSRFCheck) {
  auto bob = makeUser("bob");
  // Goes through Get, as a request with a cookie would, so the token checked is the one derived
  // again from the cookie's value.
  Session s = *Get(open(bob, now_).Key()).value();
  EXPECT_TRUE(s.CheckCSRF(s.ClearCSRFToken(), now_).has_value());

  // Besides empty and unrelated text: the stored hash, which must not pass for the token itself,
  // and the right token with one character more, which a prefix comparison would accept.
  for (std::string wrong : {std::string(), std::string("wrong"), s.CSRFToken, s.ClearCSRFToken() + "x"}) {
    auto check = s.CheckCSRF(wrong, now_);
    ASSERT_FALSE(check.has_value()) << wrong;
    EXPECT_TRUE(IsFail(check.error()));
    EXPECT_EQ(check.error().Text(), "Invalid CSRFToken");
    EXPECT_EQ(check.error().Data(), json::value(wrong));
  }
  // The token is right but the session is 13 hours old, so expiry alone refuses it, with its own
  // message and no data.
  auto expired = s.CheckCSRF(s.ClearCSRFToken(), now_ + hours(13));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Text(), "Your session has expired");
  EXPECT_TRUE(expired.error().Data().is_null());
}

}  // namespace
}  // namespace tarnwick::session
