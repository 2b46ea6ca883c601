// The session API through the root handler: opening a session only with name and password, its
// cookie, the caller's list of sessions (by their hashed ids) and ending one, which drops the cookie.
#include "account_api_fixture.h"

#include "base/time.h"
#include "server/startup.h"

#include <gmock/gmock.h>

#include <chrono>

namespace tarnwick::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kSessions = "/v1/auth/session/";
const std::string kCreated = R"({"status":"success"})";
// Expected for a POST from Anonymous too, though such a request has neither a token nor a session:
// what counts is that name and password are missing.
const std::string kNotFromCredentials =
    R"({"status":"fail","message":"Sessions cannot be generated from a security Token or another session."})";

class SessionAPITest : public AccountAPITest {
 protected:
  // isSSL outlives a single test, and one test below turns it on. Left on, it would add "Secure"
  // to the cookies that later tests compare letter for letter.
  void TearDown() override {
    isSSL = false;
    AccountAPITest::TearDown();
  }

  // Reads the store directly, so the API's answers are checked against something other than
  // themselves. The user must exist, as the result of Get is dereferenced unchecked. A failed read
  // is recorded as a test failure and gives an empty list, since ASSERT_TRUE cannot be used in a
  // function that returns a value.
  static std::vector<session::Session> sessionsOf(const char* name) {
    auto u = user::Get(name);
    auto all = session::All(&*u);
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<session::Session>{};
  }
  // The reply is built from what is stored at the moment of the call. In a table of cases that is
  // when the table is set up, before the first request is served.
  static std::string listed(const char* name) {
    return R"({"status":"success","data":)" + WriteJson(ToJsonValue(sessionsOf(name))) + "}";
  }
  // The id goes into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string idQuery(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
};

TEST_F(SessionAPITest, WhoMayDoWhatAndTheFailures) {
  // 31 days is refused here and 29 days is accepted in the next test, so the limit in force lies
  // between them. The text is made once because the reply echoes it, and a second reading of the
  // clock could differ.
  const std::string tooFar = FormatRFC3339(std::chrono::system_clock::now() + 24h * 31);
  struct Case {
    const char* method;
    Who who;
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {"GET", Who::Anonymous, "", 404, notFound(kSessions)},
      {"GET", Who::AnnLimitedToken, "", 404, notFound(kSessions)},
      {"GET", Who::Ann, "", 200, listed("ann")},
      {"GET", Who::AnnToken, "", 200, listed("ann")},
      {"GET", Who::Bob, "", 200, R"({"status":"success","data":[]})"},
      {"POST", Who::Anonymous, "", 400, kNotFromCredentials},
      {"POST", Who::AnnSession, "", 400, kNotFromCredentials},
      {"POST", Who::AnnToken, "", 400, kNotFromCredentials},
      {"POST", Who::AnnLimitedToken, "", 400, kNotFromCredentials},
      {"POST", Who::Ann, R"({"expires":")" + tooFar + R"("})", 400,
       R"({"status":"fail","data":{"expires":")" + tooFar +
           R"(","ipAddress":"192.0.2.1"},"message":"Session Expiration date is set too far into the future.  See SessionMaxDaysTillExpire setting."})"},
      {"POST", Who::Ann, R"({"expires":7})", 400,
       R"({"status":"fail","message":"member \"expires\": expected a string, got a number"})"},
      {"DELETE", Who::Anonymous, "", 404, notFound(kSessions)},
      {"DELETE", Who::AnnLimitedToken, "", 404, notFound(kSessions)},
      // Without an "id" only a session ends itself.
      {"DELETE", Who::Ann, "", 404, notFound(kSessions)},
      {"DELETE", Who::Ann, idQuery("unknown"), 404, notFound(kSessions)},
      // Another user's session is no session of the caller's.
      {"DELETE", Who::Bob, idQuery(annSession.ID), 404, notFound(kSessions)},
      {"DELETE", Who::AnnSessionWithoutCSRF, "", 400,
       R"({"status":"fail","data":"","message":"Invalid CSRFToken"})"},
  };
  // The rows share one data directory. None of them may open or end a session, or the lists worked
  // out beforehand would no longer match.
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.body + " as " + nameOf(c.who);
    Served s = call(c.method, kSessions, c.who, c.body);
    EXPECT_EQ(s.code, c.code) << what;
    EXPECT_EQ(s.body, c.reply) << what;
    // Neither a listing nor a refusal may set or clear a cookie.
    EXPECT_EQ(s.header.Get("Set-Cookie"), "") << what;
  }
  // The one session is annSession, which the fixture opened.
  EXPECT_EQ(sessionsOf("ann").size(), 1u) << "nothing opened or ended";
}

TEST_F(SessionAPITest, OpeningASessionGivesItsCookie) {
  http::Header agent;
  agent.Set("User-Agent", "test agent");
  Served opened = call("POST", kSessions, Who::Bob, "", agent);
  EXPECT_EQ(opened.code, 201);
  EXPECT_EQ(opened.body, kCreated);
  EXPECT_EQ(opened.header.Get("Content-Type"), "application/json");
  const std::string cookie(opened.header.Get("Set-Cookie"));
  // No expiry asked for: a browser-session cookie.
  EXPECT_THAT(cookie,
              MatchesRegex(R"(tarnwick_session=bob_[A-Za-z0-9+/]{43}=; Path=/; HttpOnly; SameSite=Lax)"));

  // The cookie signs bob on; the list shows the stored, hashed id, never the key in the cookie.
  const std::string key = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  // The key runs from the first "=" to the first ";", so it keeps the "=" that ends its base64
  // part. Anonymous alone gets 404 from this path, so the 200 below is owed to the cookie.
  http::Header withCookie;
  withCookie.Set("Cookie", std::string(session::kCookieName) + "=" + key);
  Served list = call("GET", kSessions, Who::Anonymous, "", withCookie);
  EXPECT_EQ(list.code, 200);
  EXPECT_FALSE(list.header.Get("X-CSRFToken").empty());
  // Dropping the first four characters, "bob_", leaves the secret part of the key. The reply is
  // searched for that part alone, so a key listed without its user name would be found too.
  EXPECT_THAT(list.body, Not(HasSubstr(key.substr(4))));
  // The CSRF token travels in the response header only and must not show up among the listed
  // fields.
  EXPECT_THAT(list.body, Not(HasSubstr(std::string(list.header.Get("X-CSRFToken")))));
  auto sessions = sessionsOf("bob");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].UserAgent, "test agent");
  EXPECT_EQ(sessions[0].IPAddress, "192.0.2.1");
  EXPECT_EQ(list.body, listed("bob"));
  EXPECT_THAT(list.body, HasSubstr(R"("id":")" + sessions[0].ID + "\""));

  // An expiry within SessionMaxDaysTillExpire goes into the cookie; under TLS it is Secure.
  isSSL = true;
  // Two days less than the refused date above. The body also asks for the id "mine", which the new
  // session must not take.
  const std::string expires = FormatRFC3339(std::chrono::system_clock::now() + 24h * 29);
  Served lasting = call("POST", kSessions, Who::Bob, R"({"expires":")" + expires + R"(","id":"mine"})");
  EXPECT_EQ(lasting.code, 201);
  EXPECT_THAT(
      std::string(lasting.header.Get("Set-Cookie")),
      MatchesRegex(
          R"(tarnwick_session=bob_\S+; Path=/; Expires=\w\w\w, .* GMT; HttpOnly; Secure; SameSite=Lax)"));
  // Opening a second session leaves the first one in place.
  EXPECT_EQ(sessionsOf("bob").size(), 2u);
  for (const auto& s : sessionsOf("bob")) EXPECT_NE(s.ID, "mine");
}

TEST_F(SessionAPITest, EndingASessionDropsItsCookieOnlyWhenItWasTheCallers) {
  auto ann = user::Get("ann");
  // Opened past the API, so ann now has two sessions: annSession, which signs the requests, and
  // this one.
  auto other = session::New(&*ann, {});
  ASSERT_TRUE(other.has_value());

  // Another of the caller's sessions: ended, the caller's own cookie stays.
  Served endOther = call("DELETE", kSessions, Who::AnnSession, idQuery(other->ID));
  EXPECT_EQ(endOther.body, R"({"status":"success"})");
  EXPECT_EQ(endOther.header.Get("Set-Cookie"), "");
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(sessionsOf("ann").size(), 1u);
  EXPECT_EQ(sessionsOf("ann")[0].ID, annSession.ID);

  // Its own, by "id" or without: ended, and the cookie is dropped at the path it was set for.
  Served signOut = call("DELETE", kSessions, Who::AnnSession, idQuery(annSession.ID));
  EXPECT_EQ(signOut.code, 200);
  EXPECT_EQ(signOut.body, R"({"status":"success"})");
  // An empty value with Max-Age=0 makes the browser discard the cookie at once. Browsers match
  // cookies by name and path, so the path must equal the one used when it was set.
  EXPECT_EQ(signOut.header.Get("Set-Cookie"), "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(sessionsOf("ann").empty());
  // The cookie now signs nobody on.
  EXPECT_EQ(call("GET", kSessions, Who::AnnSessionWithoutCSRF).code, 404);

  // The session behind Who::AnnSession has just been ended. A new one takes its place in
  // annSession, so that the next call can sign on again.
  auto third = session::New(&*ann, {});
  ASSERT_TRUE(third.has_value());
  annSession = *third;
  // With no body, the session that signs the request is the one ended. The same call with ann's
  // password got 404 in the table above, as it has no session to fall back on.
  Served withoutID = call("DELETE", kSessions, Who::AnnSession);
  EXPECT_EQ(withoutID.body, R"({"status":"success"})");
  EXPECT_EQ(withoutID.header.Get("Set-Cookie"),
            "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // By basic credentials with the id of the session whose cookie the request carries: dropped too.
  auto fourth = session::New(&*ann, {});
  ASSERT_TRUE(fourth.has_value());
  http::Header cookie;
  cookie.Set("Cookie", std::string(session::kCookieName) + "=" + fourth->Key());
  Served byPassword = call("DELETE", kSessions, Who::Ann, idQuery(fourth->ID), cookie);
  EXPECT_EQ(byPassword.body, R"({"status":"success"})");
  EXPECT_EQ(byPassword.header.Get("Set-Cookie"),
            "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Both the third and the fourth session are gone, each ended by its own request.
  EXPECT_TRUE(sessionsOf("ann").empty());
}

// With the limit at 2, the three wrong passwords are each still told that they are wrong. The
// fourth attempt has the right password and is refused for the limit, so a correct password does
// not get past the count.
TEST_F(SessionAPITest, FailedSessionOpensCountAsFailedLogons) {
  set("LogonAttemptRateLimit", 2);
  http::Header wrong;
  wrong.Set("Authorization", basic("bob", "not bob's password"));
  for (int i = 0; i < 3; ++i) {
    http::Request r = http::Request::Make("POST", kSessions, wrong);
    http::ResponseRecorder w;
    rootHandler->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_THAT(w.Body(), HasSubstr("Invalid user and / or password"));
  }
  Served locked = call("POST", kSessions, Who::Bob);
  EXPECT_EQ(locked.code, 400);
  EXPECT_THAT(locked.body, HasSubstr("Maximum request limit has been reached. Please try again later."));
  EXPECT_EQ(locked.header.Get("Set-Cookie"), "");
  // The refused attempt must not leave a session behind, even though its credentials were right.
  EXPECT_TRUE(sessionsOf("bob").empty());
}

}  // namespace
}  // namespace tarnwick::server
