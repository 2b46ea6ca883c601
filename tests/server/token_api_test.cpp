// The token API through the root handler: issuing (the clear token only in that reply), listing,
// revoking, the requester kinds that may issue, and token URLs that download the token's file.
#include "account_api_fixture.h"

#include "base/time.h"

#include <gmock/gmock.h>

#include <chrono>
#include <vector>

namespace tarnwick::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Sends requests to the token endpoint as different requesters and compares status codes and whole
// reply bodies with expected text. The helpers in TokenAPITest build that text, the id inputs and
// the token URLs, mostly from the tokens annToken and annLimitedToken. The first test is a table
// whose rows share one server state, so a revocation shows in the rows after it. The other tests
// follow a new token's secret, a setting that narrows who may issue, and downloads by token URL,
// where a permission change between two requests must take effect.
constexpr const char* kTokens = "/v1/auth/token/";

class TokenAPITest : public AccountAPITest {
 protected:
  // Takes the expected list from token::All itself, so a row using it checks that the handler
  // passes that list on. The table calls it while its rows are being built, before the first
  // request, so such rows must stay ahead of the one that revokes annToken.
  static std::string listed(const char* name) {
    auto all = token::All(token::Requester{name, false});
    EXPECT_TRUE(all.has_value());
    return R"({"status":"success","data":)" + WriteJson(ToJsonValue(*all)) + "}";
  }
  // Clears the secret in a copy, because a read must not show it while the caller's token keeps it
  // for the later searches and URLs.
  static std::string one(const token::Token& t) {
    token::Token shown = t;
    shown.Secret.clear();
    return R"({"status":"success","data":)" + WriteJson(shown) + "}";
  }
  // The id goes in without JSON escaping, so it must not contain quotes or backslashes. The result
  // serves as a DELETE body and, through withQuery, as the input of a GET.
  static std::string idInput(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
  // Nothing is percent-encoded: the secret goes in as issued, with its closing '='. A user or
  // secret containing '&' would split into further fields.
  static std::string tokenURL(std::string_view user, std::string_view secret) {
    return std::string(kTokens) + "?user=" + std::string(user) + "&token=" + std::string(secret);
  }
};

// All expected replies are computed when the array is initialised, and the requests run afterwards
// in row order. The two rows after the successful DELETE need it to have happened: one looks the
// token up by id, the other tries to sign on with it.
TEST_F(TokenAPITest, WhoMayDoWhatAndTheFailures) {
  // A day ahead, so that an expiry in the past cannot be the reason the next two inputs are
  // refused.
  const std::string soon = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(24));
  // Used both as the request body and as the data echoed in the refusal. The echo is compared as
  // text, so the member order here must be the one the server writes.
  const std::string writeB =
      R"({"name":"write b","expires":")" + soon + R"(","resource":"/v1/file/b.txt","permission":"w"})";
  // Has a permission but no resource, which is the one thing its expected message complains about.
  const std::string levelOnly = R"({"name":"level only","expires":")" + soon + R"(","permission":"r"})";
  struct Case {
    const char* method;
    std::string target;
    Who who;
    std::string body;
    int code;
    // The complete body, compared as text: member order and spacing count.
    std::string reply;
  } cases[] = {
      // Reading: one's own tokens, never their secrets.
      {"GET", kTokens, Who::Anonymous, "", 404, notFound(kTokens)},
      {"GET", kTokens, Who::AnnLimitedToken, "", 404, notFound(kTokens)},
      {"GET", kTokens, Who::Ann, "", 200, listed("ann")},
      {"GET", kTokens, Who::AnnSession, "", 200, listed("ann")},
      {"GET", kTokens, Who::AnnToken, "", 200, listed("ann")},
      {"GET", kTokens, Who::Bob, "", 200, R"({"status":"success","data":[]})"},
      {"GET", withQuery(kTokens, idInput(annLimitedToken.ID)), Who::Ann, "", 200, one(annLimitedToken)},
      {"GET", withQuery(kTokens, idInput(annLimitedToken.ID)), Who::Bob, "", 400,
       failReply("Value not found", "\"" + annLimitedToken.ID + "\"")},
      // Only the user field of a token URL: no token URL.
      {"GET", std::string(kTokens) + "?user=ann", Who::Anonymous, "", 404,
       notFound("/v1/auth/token/?user=ann")},

      // Issuing: with name and password only (RequirePasswordToGenerateToken is false by default, so
      // a session may too), and only what the requester may do.
      {"POST", kTokens, Who::AnnToken, R"({"name":"from a token"})", 400,
       failReply("Security Tokens cannot be generated from another Token.")},
      {"POST", kTokens, Who::AnnLimitedToken, R"({"name":"from a token"})", 400,
       failReply("Security Tokens cannot be generated from another Token.")},
      {"POST", kTokens, Who::Ann, R"({"expires":"2000-01-01T00:00:00Z"})", 400,
       failReply("You must specify a name for the new token.", R"({"expires":"2000-01-01T00:00:00Z"})")},
      {"POST", kTokens, Who::Ann, writeB, 400,
       failReply("Token grants permissions that the requester does not currently have.", writeB)},
      {"POST", kTokens, Who::Ann, levelOnly, 400,
       failReply("You must specify a resource when generating a token with permissions.", levelOnly)},

      // Revoking: one's own tokens.
      {"DELETE", kTokens, Who::Anonymous, idInput(annToken.ID), 404, notFound(kTokens)},
      {"DELETE", kTokens, Who::AnnLimitedToken, idInput(annToken.ID), 404, notFound(kTokens)},
      {"DELETE", kTokens, Who::Ann, R"({"name":"full"})", 400,
       failReply("You must specify a token to delete.", R"({"name":"full"})")},
      {"DELETE", kTokens, Who::Ann, idInput("nope"), 400, failReply("Value not found", R"("nope")")},
      {"DELETE", kTokens, Who::Bob, idInput(annToken.ID), 400,
       failReply("Value not found", "\"" + annToken.ID + "\"")},
      {"DELETE", kTokens, Who::AnnSessionWithoutCSRF, idInput(annToken.ID), 400,
       R"({"status":"fail","data":"","message":"Invalid CSRFToken"})"},
      {"DELETE", kTokens, Who::AnnSession, idInput(annToken.ID), 200, R"({"status":"success"})"},
      {"GET", withQuery(kTokens, idInput(annToken.ID)), Who::Ann, "", 400,
       failReply("Value not found", "\"" + annToken.ID + "\"")},
      // A revoked token signs nobody on.
      {"GET", kTokens, Who::AnnToken, "", 400, failReply("Invalid user and / or password", R"("ann")")},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so this text is what tells which row it was.
    const std::string what = std::string(c.method) + " " + c.target + " " + c.body + " as " + nameOf(c.who);
    Served s = call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(s.code, c.code) << what;
    EXPECT_EQ(s.body, c.reply) << what;
    // Needed besides the exact comparison: listed() gets its text from the same token::All and
    // ToJsonValue calls whatever they return, so a secret let through there could appear on both
    // sides and still compare equal.
    EXPECT_THAT(s.body, Not(HasSubstr(annToken.Secret))) << what;
    EXPECT_THAT(s.body, Not(HasSubstr(annLimitedToken.Secret))) << what;
  }
}

// The input asks for the id "chosen" and spells NAME in capitals. The reply must carry a generated
// id instead, which "chosen" cannot match, and the name must arrive despite its spelling.
TEST_F(TokenAPITest, TheClearTokenIsInTheIssuingReplyOnly) {
  Served issued = call("POST", kTokens, Who::Ann,
                       R"({"id":"chosen","NAME":"reader","resource":"/v1/file/a.txt","permission":"r"})");
  // Stops here on failure, since the lines below read members that a refusal would not have.
  ASSERT_EQ(issued.code, 201) << issued.body;
  EXPECT_EQ(issued.header.Get("Content-Type"), "application/json");
  auto reply = boost::json::parse(issued.body);
  const auto& data = reply.at("data").as_object();
  EXPECT_EQ(reply.at("status"), "success");
  const std::string secret(data.at("token").as_string());
  const std::string id(data.at("id").as_string());
  // The shape of 32 bytes in URL-safe base64: 43 characters and one '=' make 44, which is 11
  // groups of 3 bytes less one padding byte.
  EXPECT_THAT(secret, MatchesRegex("[A-Za-z0-9_-]{43}="));
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(data.at("name"), "reader");
  EXPECT_EQ(data.at("resource"), "/v1/file/a.txt");
  EXPECT_EQ(data.at("permission"), "r");
  EXPECT_TRUE(data.contains("expires") && data.contains("created"));

  // Reads the token back both ways, in the full list and alone by its id.
  for (const std::string& target : {std::string(kTokens), withQuery(kTokens, idInput(id))}) {
    Served later = call("GET", target, Who::Ann);
    EXPECT_EQ(later.code, 200);
    EXPECT_THAT(later.body, HasSubstr(id));
    EXPECT_THAT(later.body, Not(HasSubstr(secret)));
    // Looks for the member name as well, so that an empty or altered "token" member is caught too.
    EXPECT_THAT(later.body, Not(HasSubstr(R"("token")")));
  }
  // The new token downloads a.txt.
  EXPECT_EQ(call("GET", tokenURL("ann", secret), Who::Anonymous).body, "ann's file");
}

TEST_F(TokenAPITest, RequirePasswordToGenerateTokenRefusesSessions) {
  // Issued under the default setting first, which shows that the refusal of the same session below
  // comes from the setting.
  EXPECT_EQ(call("POST", kTokens, Who::AnnSession, R"({"name":"from a session"})").code, 201);
  set("RequirePasswordToGenerateToken", true);
  // Not the message a token gets by default: this one names sessions too, and the reply has no
  // data member.
  const std::string refused =
      R"({"status":"fail","message":"Security Tokens cannot be generated from a Session or another Token."})";
  // The public gets the same 400 here, not the 404 that its reads and deletions get in the table
  // above.
  for (Who who : {Who::AnnSession, Who::AnnToken, Who::Anonymous}) {
    Served s = call("POST", kTokens, who, R"({"name":"refused"})");
    EXPECT_EQ(s.code, 400) << nameOf(who);
    EXPECT_EQ(s.body, refused) << nameOf(who);
  }
  // Name and password still issue while the setting is on, so it does not close the endpoint
  // altogether.
  EXPECT_EQ(call("POST", kTokens, Who::Ann, R"({"name":"from a password"})").code, 201);
}

// Uses one token URL before and after its owner loses the right to read, then a second token for a
// file with quotes in its name.
TEST_F(TokenAPITest, TokenURLsDownloadTheTokensFile) {
  Served download = call("GET", tokenURL("ann", annLimitedToken.Secret), Who::Anonymous);
  EXPECT_EQ(download.code, 200);
  EXPECT_EQ(download.body, "ann's file");
  EXPECT_EQ(download.header.Get("Content-Disposition"), R"(attachment; filename="a.txt")");
  EXPECT_EQ(download.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Only checked for presence, as the time depends on when the file was written.
  EXPECT_FALSE(download.header.Get("Last-Modified").empty());

  // The token's level is checked again at use: once ann may no longer read a.txt, nothing comes.
  own("/v1/file/a.txt", {.Owner = "ann", .Private = "w"});
  // The same URL that has just worked. The file's record now gives its owner "w" without "r", so
  // the token's "r" exceeds what ann holds.
  Served revoked = call("GET", tokenURL("ann", annLimitedToken.Secret), Who::Anonymous);
  EXPECT_EQ(revoked.code, 400);
  // The refusal echoes the token's record. It is spelled out by hand without a "token" member, so
  // a secret in it would fail the comparison.
  EXPECT_EQ(revoked.body,
            R"({"status":"fail","data":{"id":")" + annLimitedToken.ID + R"(","name":"limited","expires":")" +
                annLimitedToken.Expires + R"(","resource":"/v1/file/a.txt","permission":"r","created":")" +
                annLimitedToken.Created +
                R"("},"message":"Token grants permissions that the requester does not currently have."})");

  // A name with quotes is quoted in the header.
  std::ofstream(R"(file/say "hi".txt)") << "hi";
  // bob needs a record that lets him read the file, since a token cannot grant more than its
  // requester has.
  own(R"(/v1/file/say "hi".txt)", {.Owner = "bob", .Private = "rw"});
  token::Token quoted;
  quoted.Name = "quoted";
  quoted.Resource = R"(/v1/file/say "hi".txt)";
  // Issued through token::New directly, because only the download is of interest here.
  auto issued = token::New(quoted, token::Requester{"bob", false});
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  Served named = call("GET", tokenURL("bob", issued->Secret), Who::Anonymous);
  EXPECT_EQ(named.body, "hi");
  // Inside the quoted file name each quote is preceded by a backslash; a bare one would end the
  // name after "say ".
  EXPECT_EQ(named.header.Get("Content-Disposition"), R"(attachment; filename="say \"hi\".txt")");
}

// The secret is genuine in both rows but belongs to ann: one row names a user who does not exist,
// the other a user without that token.
TEST_F(TokenAPITest, ATokenURLWithoutAUsableTokenServesTheRootAndIsLogged) {
  struct Case {
    std::string user, secret, logged;
  } cases[] = {
      {"nobody", annLimitedToken.Secret, "Error looking up token from user: Invalid user and / or password"},
      {"bob", annLimitedToken.Secret, "No Token found!"},
  };
  for (const Case& c : cases) {
    Served s = call("GET", tokenURL(c.user, c.secret), Who::Anonymous);
    // The attachment header is there, but its file name is empty.
    EXPECT_EQ(s.header.Get("Content-Disposition"), R"(attachment; filename="")") << c.user;
    EXPECT_THAT(s.body, Not(HasSubstr("ann's file"))) << c.user;
    // The two rows expect different texts, so an entry left by the first cannot satisfy the
    // second.
    EXPECT_EQ(lastEntry(log::kTypeError), c.logged) << c.user;
  }
}

}  // namespace
}  // namespace tarnwick::server
