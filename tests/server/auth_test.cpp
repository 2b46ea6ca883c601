// Request authentication through the route handlers, without sockets: who each kind of request is,
// the failures and their order, the two rate limits, and the read and write checks.
#include "server/auth.h"

#include "base/encoding.h"
#include "base/time.h"
#include "ratelimit/ratelimit.h"
#include "resource/resource.h"
#include "server/call.h"
#include "server/reply.h"
#include "server/root_handler_fixture.h"
#include "server/routes.h"
#include "server/startup.h"
#include "setting/setting.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Checks who a request is taken to be, and what that requester may read or write, from its
// credentials, cookie, CSRF token and address. An Ask describes a request, serve runs it against a
// handler in memory, and a Served holds what came back. Requests to /v1/auth/ go through the root
// handler and show the identity found, while small probe handlers show the outcome of the read and
// write checks. SetUp makes the users, files, tokens and sessions before each test. The rate
// limits count by address, so tests that must not disturb each other's counts use separate
// addresses.
constexpr const char* kBobPassword = "bob's password";
// The colons check that credentials are split at the first one only: "ann:ann:with:colons" is the
// user ann with the password "ann:with:colons".
constexpr const char* kAnnPassword = "ann:with:colons";

struct Served {
  int code;
  std::string body;
  // Empty when the reply carried no such header.
  std::string csrfHeader;
  std::chrono::milliseconds delay{0};  // how long the connection holds the reply
};

// A request as the listener would hand it over: from `address`, with an optional "Authorization"
// header and session cookie.
struct Ask {
  // An empty authorization, cookie or csrf means that the header is not sent at all. A default Ask
  // is therefore an anonymous GET of /v1/auth/.
  std::string method = "GET";
  std::string target = "/v1/auth/";
  std::string authorization;
  std::string cookie;
  std::string csrf;
  // The port is part of the address here as on a real connection, but the limits count by the host
  // alone.
  std::string address = "192.0.2.1:1234";
};

// Takes the credentials as one string, so that a test can also send malformed ones, such as "bob"
// without a colon.
std::string basic(std::string_view credentials) {
  return "Basic " + Base64Encode(credentials);
}

// Runs one request in the calling thread. The address is no header and is set on the finished
// request; without it the rate limits would have nothing to count by. The reply is read after
// Finish, and the values returned follow the order of Served's fields.
Served serve(http::Handler& h, const Ask& ask) {
  http::Header header;
  if (!ask.authorization.empty()) header.Set("Authorization", ask.authorization);
  if (!ask.cookie.empty()) header.Set("Cookie", ask.cookie);
  if (!ask.csrf.empty()) header.Set("X-CSRFToken", ask.csrf);
  http::Request r = http::Request::Make(ask.method, ask.target, std::move(header));
  r.RemoteAddr = ask.address;
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  w.Finish();
  return {w.Code(), w.Body(), std::string(w.SentHeader().Get("X-CSRFToken")), w.Delay()};
}

// Throws on text that is not JSON, which fails the test that called it.
json::value parsed(const std::string& body) {
  return json::parse(body);
}

using testing::notFound;

// It has no "data" member, unlike the reply to a wrong password, which names the user.
const std::string kMalformed = R"({"status":"fail","message":"Error, malformed basic auth header."})";
// Held as a JSON string so that it can be compared directly with a member of a parsed body.
const boost::json::string kRefusedMessage = "Maximum request limit has been reached. Please try again later.";

// Handlers in the shape every API handler takes: read or write the file of the URL.
Status readFile(Call& c) {
  TW_TRY_ASSIGN(auto file, resource::NewFile(c.r.URL.Path));
  TW_TRY(tryRead(c.auth, file));
  respondJsend(c.w, {"success", "read"});
  return Ok();
}
// Changes nothing on disk, so the rows of a table can write to the same file in any order.
Status writeFile(Call& c) {
  TW_TRY_ASSIGN(auto file, resource::NewFile(c.r.URL.Path));
  TW_TRY(tryWrite(c.auth, file));
  respondJsend(c.w, {"success", "written"});
  return Ok();
}
// Checks against a fixed set of permissions instead of a file. The request's URL plays no part,
// whatever target the test sends.
Status writeSettingsAPI(Call& c) {
  permission::Fixed api(permission::SettingsAPI());
  TW_TRY(tryWrite(c.auth, api));
  respondJsend(c.w, {"success", "written"});
  return Ok();
}

class AuthTest : public testing::RootHandlerTest {
 protected:
  // The order matters: the users come before the files they own and before the tokens and sessions
  // issued to them. The probes are set up last and are served directly, without going through the
  // root handler's routes.
  void SetUp() override {
    RootHandlerTest::SetUp();
    set("PasswordBcryptWorkFactor", 4);
    makeUser("bob", kBobPassword, true);
    makeUser("ann", kAnnPassword, false);
    fs::create_directories("file");
    for (const char* name : {"file/a.txt", "file/b.txt", "file/pub.txt"}) std::ofstream(name) << name;
    // The three files cover the levels apart: a.txt can be read by friends, b.txt only by its
    // owner, and pub.txt by the public but not by friends.
    own("/v1/file/a.txt", {.Owner = "bob", .Friend = "r", .Private = "rw"});
    own("/v1/file/b.txt", {.Owner = "bob", .Private = "rw"});
    own("/v1/file/pub.txt", {.Owner = "bob", .Public = "r", .Private = "rw"});

    auto bob = user::Get("bob");
    ASSERT_TRUE(bob.has_value());
    auto full = token::New(tokenOf("full"), token::Requester{"bob", true});
    auto limited = token::New(tokenOf("limited", "/v1/file/a.txt", "r"), token::Requester{"bob", true});
    // Its expiry is already an hour past when it is issued, so no test has to wait for it to run
    // out.
    auto expired = token::New(tokenOf("old", "", "", FormatRFC3339(std::chrono::system_clock::now() - 1h)),
                              token::Requester{"bob", true});
    // The results are dereferenced below, so a failed one must end SetUp here.
    ASSERT_TRUE(full && limited && expired);
    fullToken = *full;
    limitedToken = *limited;
    expiredSecret = expired->Secret;

    openSession("ann", annSession);
    auto ann = user::Get("ann");
    ASSERT_TRUE(ann.has_value());
    // Without an expiry a session lasts 12 hours.
    auto stale = session::New(&*ann, {}, std::chrono::system_clock::now() - 13h);
    ASSERT_TRUE(stale.has_value());
    // Started 13 hours ago with a life of 12, the session must count as expired; otherwise the
    // tests with staleCookie would prove nothing.
    ASSERT_TRUE(stale->IsExpired());
    staleCookie = std::string(session::kCookieName) + "=" + stale->Key();

    setupRoutes();
    probe.get = api(readFile);
    probe.put = api(writeFile);
    // POST shares the write handler with PUT, since both count as writes.
    probe.post = api(writeFile);
    settingsProbe.put = api(writeSettingsAPI);
  }

  // With no resource and no level the token stands for its user; with both it is limited to that
  // one resource.
  static token::Token tokenOf(std::string name, std::string resource = "", std::string level = "",
                              std::string expires = "") {
    token::Token t;
    t.Name = std::move(name);
    t.Resource = std::move(resource);
    t.Permission = std::move(level);
    t.Expires = std::move(expires);
    return t;
  }
  std::string annCookie() const { return testing::sessionCookie(annSession); }

  Served auth(const Ask& ask) { return serve(*rootHandler, ask); }

  // The whole tokens are kept because the expected replies repeat their ID and times. Of the
  // expired one only the secret is needed.
  token::Token fullToken, limitedToken;
  std::string expiredSecret;
  session::Session annSession;
  std::string staleCookie;
  methodHandler probe, settingsProbe;
};

// Bodies compared as text also fix the order of the members. Comparisons of parsed values ignore
// the order, but still fail on a missing or an extra member.
TEST_F(AuthTest, EachKindOfRequesterAndItsReplyForm) {
  auto data = [](const Served& s) { return parsed(s.body).at("data"); };

  Served anonymous = auth({});
  EXPECT_EQ(anonymous.body, R"({"status":"success","data":{"type":"none"}})");
  EXPECT_EQ(auth({.authorization = basic(":")}).body, anonymous.body);
  // An expired or unknown session makes the request anonymous, not a failure. Wrong credentials in
  // the "Authorization" header are refused instead.
  EXPECT_EQ(auth({.cookie = staleCookie}).body, anonymous.body);
  EXPECT_EQ(auth({.cookie = std::string(session::kCookieName) + "=ann_nosuchsession"}).body, anonymous.body);

  // No "name", although both the user and the token records have one.
  EXPECT_EQ(auth({.authorization = basic(std::string("bob:") + kBobPassword)}).body,
            R"({"status":"success","data":{"type":"basic","user":"bob","homeApp":"home","admin":true}})");
  // There is no "admin" member for ann: it is left out rather than sent as false, and an extra
  // member would make the comparison fail.
  EXPECT_EQ(data(auth({.authorization = basic(std::string("ann:") + kAnnPassword)})),
            (json::value{{"type", "basic"}, {"user", "ann"}, {"homeApp", "home"}}));
  // Credentials longer than the usual are decoded apart, to the same effect.
  const std::string longPassword(300, 'p');
  // "carol:" and 300 letters make 306 bytes, which are 408 characters in base64.
  makeUser("carol", longPassword, false);
  EXPECT_EQ(data(auth({.authorization = basic("carol:" + longPassword)})),
            (json::value{{"type", "basic"}, {"user", "carol"}, {"homeApp", "home"}}));

  // In this order: the user's members, then the token's.
  EXPECT_EQ(
      auth({.authorization = basic("bob:" + fullToken.Secret)}).body,
      R"({"status":"success","data":{"type":"token","user":"bob","homeApp":"home","admin":true,"id":")" +
          fullToken.ID + R"(","expires":")" + fullToken.Expires + R"(","created":")" + fullToken.Created +
          R"("}})");
  // A limited token stands for no user.
  EXPECT_EQ(data(auth({.authorization = basic("bob:" + limitedToken.Secret)})),
            (json::value{{"type", "token"},
                         {"id", limitedToken.ID},
                         {"expires", limitedToken.Expires},
                         {"resource", "/v1/file/a.txt"},
                         {"permission", "r"},
                         {"created", limitedToken.Created}}));

  // The last non-empty session cookie counts; a GET hands out the CSRF token.
  Served session =
      auth({.cookie = std::string(session::kCookieName) + "=x; " + annCookie() + "; tarnwick_session="});
  EXPECT_EQ(data(session), (json::value{{"type", "session"}, {"user", "ann"}, {"homeApp", "home"}}));
  EXPECT_EQ(session.csrfHeader, annSession.ClearCSRFToken());
  // Without this, two empty strings would satisfy the comparison above.
  EXPECT_FALSE(session.csrfHeader.empty());
  EXPECT_EQ(auth({.cookie = annCookie()}).csrfHeader, session.csrfHeader)
      << "as read again from the kept copy";
  // Anonymous requests get no CSRF token, as they have no session for it to belong to.
  EXPECT_EQ(auth({}).csrfHeader, "");
}

TEST_F(AuthTest, RejectedLogonsAndTheirMessages) {
  const std::string logon = R"({"status":"fail","data":"NAME","message":"Invalid user and / or password"})";
  // Puts the name into a copy of the template, in place of the four letters of NAME. An unknown
  // user and a wrong password get the same message, so the reply does not tell which names exist.
  auto logonFailure = [&](const std::string& name) {
    return std::string(logon).replace(logon.find("NAME"), 4, name);
  };
  struct Case {
    const char* what;
    Ask ask;
    std::string body;
  } cases[] = {
      {"lower-case scheme", {.authorization = "basic " + Base64Encode(":")}, kMalformed},
      {"no blank", {.authorization = "Basic" + Base64Encode("bob:x")}, kMalformed},
      {"bad base64", {.authorization = "Basic Ym9i*"}, kMalformed},
      {"no colon", {.authorization = basic("bob")}, kMalformed},
      {"unknown user", {.authorization = basic("nobody:some password")}, logonFailure("nobody")},
      {"wrong password", {.authorization = basic("bob:wrong password")}, logonFailure("bob")},
      {"long wrong password", {.authorization = basic("bob:" + std::string(300, 'x'))}, logonFailure("bob")},
      {"long bad base64", {.authorization = "Basic " + std::string(400, 'A') + "Ym9i*"}, kMalformed},
      {"another user's token", {.authorization = basic("ann:" + fullToken.Secret)}, logonFailure("ann")},
      {"expired token",
       {.authorization = basic("bob:" + expiredSecret)},
       R"({"status":"fail","message":"Your token has expired"})"},
      // Credentials never fall back to the cookie.
      {"wrong password beside a session",
       {.authorization = basic("ann:wrong password"), .cookie = annCookie()},
       logonFailure("ann")},
  };
  // The rows share one address, and the failed logons among them add up. Their number has to stay
  // within LogonAttemptRateLimit, which this test does not set, or later rows would get the
  // refusal of the limit instead of their own message.
  for (const Case& c : cases) {
    Served s = auth(c.ask);
    EXPECT_EQ(s.code, 400) << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

TEST_F(AuthTest, SessionWritesMustSendTheCSRFToken) {
  // A missing token is reported with "data" as an empty string; a wrong one is repeated there.
  Served missing = serve(probe, {.method = "PUT", .target = "/v1/file/a.txt", .cookie = annCookie()});
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.body, R"({"status":"fail","data":"","message":"Invalid CSRFToken"})");
  Served wrong =
      serve(probe, {.method = "PUT", .target = "/v1/file/a.txt", .cookie = annCookie(), .csrf = "guess"});
  EXPECT_EQ(wrong.body, R"({"status":"fail","data":"guess","message":"Invalid CSRFToken"})");
  // The right token passes authentication; ann may read a.txt but not write it.
  Served right = serve(probe, {.method = "PUT",
                               .target = "/v1/file/a.txt",
                               .cookie = annCookie(),
                               .csrf = annSession.ClearCSRFToken()});
  // The message has changed from the token to the permission, which shows that the token is
  // checked first and that a valid one grants no rights by itself.
  EXPECT_EQ(
      right.body,
      R"({"status":"fail","data":"/v1/file/a.txt","message":"You do not have permission to write to this resource."})");
  // A read by session needs no CSRF token.
  Served read = serve(probe, {.target = "/v1/file/a.txt", .cookie = annCookie()});
  EXPECT_EQ(read.body, R"({"status":"success","data":"read"})");
}

TEST_F(AuthTest, ReadAndWriteChecks) {
  const std::string bob = basic(std::string("bob:") + kBobPassword);
  const std::string ann = basic(std::string("ann:") + kAnnPassword);
  const std::string full = basic("bob:" + fullToken.Secret);
  const std::string limited = basic("bob:" + limitedToken.Secret);
  const std::string read = R"({"status":"success","data":"read"})";
  const std::string written = R"({"status":"success","data":"written"})";
  // Names the URL of the resource, unlike the refusals for a resource without a path at the end of
  // this test.
  auto noWrite = [](std::string_view url) {
    return R"({"status":"fail","data":")" + std::string(url) +
           R"(","message":"You do not have permission to write to this resource."})";
  };
  struct Case {
    const char* who;
    std::string authorization;
    const char* method;
    const char* url;
    int code;
    std::string body;
  } cases[] = {
      {"public", "", "GET", "/v1/file/pub.txt", 200, read},
      {"public", "", "GET", "/v1/file/a.txt", 404, notFound("/v1/file/a.txt")},
      {"public", "", "PUT", "/v1/file/pub.txt", 400, noWrite("/v1/file/pub.txt")},
      {"public", "", "PUT", "/v1/file/a.txt", 404, notFound("/v1/file/a.txt")},
      {"owner", bob, "GET", "/v1/file/b.txt", 200, read},
      {"owner", bob, "PUT", "/v1/file/b.txt", 200, written},
      // Public rights do not extend to signed-in users; an administrator is judged as a friend.
      {"owner", bob, "GET", "/v1/file/pub.txt", 200, read},
      {"friend", ann, "GET", "/v1/file/pub.txt", 404, notFound("/v1/file/pub.txt")},
      {"friend", ann, "GET", "/v1/file/a.txt", 200, read},
      {"friend", ann, "PUT", "/v1/file/a.txt", 400, noWrite("/v1/file/a.txt")},
      {"friend", ann, "GET", "/v1/file/b.txt", 404, notFound("/v1/file/b.txt")},
      {"missing file", bob, "GET", "/v1/file/none.txt", 404, notFound("/v1/file/none.txt")},
      {"full token", full, "PUT", "/v1/file/b.txt", 200, written},
      {"limited token", limited, "GET", "/v1/file/a.txt", 200, read},
      {"limited token", limited, "PUT", "/v1/file/a.txt", 400, noWrite("/v1/file/a.txt")},
      // Limited to a.txt: nothing elsewhere, not even on the owner's own files.
      {"limited token", limited, "GET", "/v1/file/b.txt", 404, notFound("/v1/file/b.txt")},
      {"limited token", limited, "GET", "/v1/file/pub.txt", 404, notFound("/v1/file/pub.txt")},
  };
  // The rows follow one rule for refused writes: whoever may read the resource gets 400 with the
  // reason, and whoever may not gets 404, as if it did not exist. The public's PUT gives 400 on
  // pub.txt, which it can read, and 404 on a.txt, which it cannot.
  for (const Case& c : cases) {
    Served s = serve(probe, {.method = c.method, .target = c.url, .authorization = c.authorization});
    EXPECT_EQ(s.code, c.code) << c.who << " " << c.method << " " << c.url;
    EXPECT_EQ(s.body, c.body) << c.who << " " << c.method << " " << c.url;
  }

  // A resource that is no resource path: no URL in the refusals.
  Served friendWrite = serve(settingsProbe, {.method = "PUT", .authorization = ann});
  EXPECT_EQ(friendWrite.body,
            R"({"status":"fail","message":"You do not have permission to write to this resource."})");
  // With the two in the table this is the third public write from the same address, so
  // PublicWriteRateLimit, not set here, must allow at least three.
  Served publicWrite = serve(settingsProbe, {.method = "PUT"});
  EXPECT_EQ(publicWrite.code, 404);
  EXPECT_EQ(publicWrite.body, notFound(""));
  EXPECT_EQ(serve(settingsProbe, {.method = "PUT", .authorization = bob}).body, written);
}

TEST_F(AuthTest, FailedLogonsLockTheAddressOutWhateverItSends) {
  set("LogonAttemptRateLimit", 2);
  set("RateLimitWait", 2.7);
  const std::string wrong = basic("bob:wrong password");
  const std::string right = basic(std::string("bob:") + kBobPassword);
  // Three failures are more than the limit of 2. A refusal by the limit answers 400 too, so the
  // loop only builds up the count; the message checked below tells the two apart.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth({.authorization = wrong}).code, 400);
  // Anonymous, with the right password and by session: all three come from the locked address, so
  // none of them gets as far as having its identity accepted.
  for (const Ask& ask : {Ask{}, Ask{.authorization = right}, Ask{.cookie = annCookie()}}) {
    Served s = auth(ask);
    EXPECT_EQ(s.code, 400);
    json::value body = parsed(s.body);
    EXPECT_EQ(body.at("message"), kRefusedMessage);
    // The port 1234 of the request is gone, so a client cannot escape the lock by opening a new
    // connection.
    EXPECT_EQ(body.at("data").at("ipAddress"), "192.0.2.1");
    EXPECT_EQ(body.at("data").at("type"), "authentication");
    // The fraction is cut off, not rounded: a wait of 2.7 gives 2 seconds.
    EXPECT_EQ(s.delay, std::chrono::seconds(2))
        << "the refusal is held on the connection's timer, in whole seconds";
  }
  // Another address is untouched, and successful logons are never counted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(auth({.authorization = right, .address = "192.0.2.10:80"}).code, 200);
  // Four requests are twice the limit of 2, so this would fail if anonymous requests were counted
  // as attempts.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(auth({.address = "192.0.2.10:80"}).code, 200);
}

// A password comparison is recorded as a failure only once it has run: concurrent logons from one
// address must not all pass the limit before the first failure is recorded.
TEST_F(AuthTest, ConcurrentFailedLogonsStayWithinTheLimit) {
  constexpr int kLimit = 2;
  constexpr int kLogons = 24;
  set("LogonAttemptRateLimit", kLimit);
  set("RateLimitWait", 0);
  const std::string wrong = basic("bob:wrong password");
  // Holds the threads until all 24 are running, so that their logons overlap. Started one by one,
  // the early ones could record their failures before the later ones check the limit.
  std::barrier start(kLogons);
  std::atomic<int> compared{0};
  std::vector<std::thread> logons;
  // The threads use the barrier, the counter and the credentials by reference; all are joined
  // before these go out of scope.
  for (int i = 0; i < kLogons; ++i) {
    logons.emplace_back([&] {
      start.arrive_and_wait();
      Served s = auth({.authorization = wrong, .address = "192.0.2.30:1"});
      // Any message but the refusal means that the password was compared. Status codes would not
      // do, since both replies are 400.
      if (parsed(s.body).at("message") != kRefusedMessage) ++compared;
    });
  }
  for (auto& t : logons) t.join();
  // Each check that passes holds one of the address's `kLimit` places until its failure is recorded,
  // and checks again once it has it.
  EXPECT_LE(compared.load(), 2 * kLimit + 1);
  // With a limit of 2, at least 2 and at most 5 of the 24 logons may reach the comparison. The
  // lower bound catches a limit that refuses too early, the upper one a check that lets all of
  // them through.
  EXPECT_GE(compared.load(), kLimit);
}

TEST_F(AuthTest, OnlyFailedLogonsOfTheLastMinuteCount) {
  set("LogonAttemptRateLimit", 1);
  // Attempts are stored under the address without a port, while the requests below add one.
  const std::string address = "192.0.2.20";
  // Five attempts are well over the limit of 1, but at 61 seconds old they lie just outside the
  // minute. Storing them with a chosen time spares the test the wait.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(ratelimit::InsertAttempt(address, ratelimit::kAuthentication, 1,
                                         std::chrono::system_clock::now() - 61s)
                    .has_value());
  EXPECT_EQ(auth({.address = address + ":1"}).code, 200);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ratelimit::InsertAttempt(address, ratelimit::kAuthentication, 1,
                                         std::chrono::system_clock::now() - 30s)
                    .has_value());
  // The two attempts from 30 seconds ago are enough to exceed the limit. The request itself is
  // anonymous and the same as the one that passed above, so only the stored attempts differ.
  EXPECT_EQ(auth({.address = address + ":1"}).code, 400);
}

TEST_F(AuthTest, PublicWritesAreLimitedAndAreNoFailedLogons) {
  set("PublicWriteRateLimit", 2);
  set("LogonAttemptRateLimit", 1);
  // The public may read this file but not write it, so a write within the limit is refused by
  // permission, and one beyond it by the rate limit.
  const Ask publicWrite{.method = "POST", .target = "/v1/file/pub.txt"};
  // Both refusals have the code 400. These two use up the limit of 2, and from the third on the
  // message is the limit's.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve(probe, publicWrite).code, 400) << "refused by permission";
  for (int i = 0; i < 3; ++i) {
    Served s = serve(probe, publicWrite);
    EXPECT_EQ(parsed(s.body).at("message"), kRefusedMessage);
    // The type differs from the "authentication" of failed logons: the two limits keep separate
    // counts for one address.
    EXPECT_EQ(parsed(s.body).at("data").at("type"), "publicWriteLimit");
  }
  // The empty basic name is the public too.
  EXPECT_EQ(
      parsed(serve(probe, {.method = "PUT", .target = "/v1/file/pub.txt", .authorization = basic(":")}).body)
          .at("message"),
      kRefusedMessage);
  // Reads and signed-in writes pass, and the address may still log on.
  EXPECT_EQ(serve(probe, {.target = "/v1/file/pub.txt"}).code, 200);
  // By now the address has made more refused public writes than the logon limit of 1 allows. If
  // they counted as failed logons, this request would be locked out in spite of its right
  // password.
  EXPECT_EQ(serve(probe, {.method = "PUT",
                          .target = "/v1/file/b.txt",
                          .authorization = basic(std::string("bob:") + kBobPassword)})
                .code,
            200);
}

}  // namespace
}  // namespace tarnwick::server
