/*
 * Issues, looks up, lists, revokes and applies security tokens against datastores in the test's
 * own data directory. The fixture seeds users, files and permission records; a test then obtains a
 * secret from `New`, which is the last call to reveal it, and presents it to `Login` with the
 * user's name. Some helpers work on the token datastore directly, so tests can check the raw keys
 * or plant a record with a past expiry. Settings and the datastores are shared state, so a setting
 * must be in place before the call that depends on it.
 */
#include "token/token.h"

#include "base/encoding.h"
#include "base/fileio.h"
#include "base/time.h"
#include "data/datastore.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::token {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using permission::Permission;

// The second field is the administrator flag. It is false for both, so the files' permission
// records decide what each of them may do.
const Requester kBob{"bob", false};
const Requester kAnn{"ann", false};

class TokenTest : public testing::DataDirTest {
 protected:
  // The base class goes first because the datastores and the relative "file" paths below live in
  // the directory it prepares.
  void SetUp() override {
    DataDirTest::SetUp();
    // "bob_x" is here for its name: token keys are the user name, an underscore and a hash, so its
    // keys also begin with "bob_", just like bob's own.
    for (const char* name : {"bob", "ann", "bob_x"}) {
      auto users = data::OpenCoreDS(data::kUserDS);
      ASSERT_TRUE(users.has_value());
      ASSERT_TRUE(users->Put(name, json::object{{"name", name}}).has_value());
    }
    fs::create_directories("file");
    for (const char* name : {"file/a.txt", "file/b.txt", "file/ann.txt"}) std::ofstream(name) << name;
    // ann gets at a.txt only through the friends' "r". The record for b.txt grants friends
    // nothing, which makes it the file she can't read.
    own("/v1/file/a.txt", {.Owner = "bob", .Friend = "r", .Private = "rw"});
    own("/v1/file/b.txt", {.Owner = "bob", .Private = "rw"});
    own("/v1/file/ann.txt", {.Owner = "ann", .Friend = "r", .Private = "rw"});
  }

  // The URL must be one that `NewFile` accepts, because the result is dereferenced without a look
  // at its error.
  static resource::File file(std::string_view url) { return *resource::NewFile(url); }
  // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
  static void own(std::string_view url, const Permission& prm) {
    ASSERT_TRUE(permission::Set(file(url), prm).has_value()) << url;
  }
  static void set(const char* name, json::value value) { ASSERT_TRUE(setting::Set(name, value).has_value()); }

  // An empty resource makes a token that stands for its user, and an empty level on a limited
  // token means the requester's own rights at the time of use.
  static Token make(std::string name, std::string resource = "", std::string level = "",
                    std::string expires = "") {
    Token t;
    t.Name = std::move(name);
    t.Resource = std::move(resource);
    t.Permission = std::move(level);
    t.Expires = std::move(expires);
    return t;
  }
  // The returned token is the one that still carries the secret, so tests keep it for later
  // logins. If `New` fails, the test is marked as failed and gets an empty token; the error text
  // is read only in that case.
  static Token issue(const Requester& who, Token t) {
    auto made = New(std::move(t), who);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made.has_value() ? *made : Token{};
  }
  // Stores a token whose expiry has passed, as an earlier `New` would have left it.
  static std::string storeExpired(const Requester& who) {
    // The token is issued normally and its record is then overwritten under the same key, so the
    // secret still finds it while its expiry lies in 2001.
    Token t = issue(who, make("old"));
    auto ds = data::OpenCoreDS(data::kTokenDS);
    Token stored;
    std::string key = who.Name + "_" + hashOf(t.Secret);
    EXPECT_TRUE(ds->Get(key, stored).has_value());
    stored.Expires = "2001-01-01T00:00:00Z";
    EXPECT_TRUE(ds->Put(key, stored).has_value());
    return t.Secret;
  }
  // Rebuilds the hash part of a stored key: SHA-256 over the secret's text, not over the bytes it
  // encodes, then Base64. A digest of 32 bytes gives 43 characters and one "=".
  static std::string hashOf(const std::string& secret) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    std::string text = Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    // Switches to the URL-safe alphabet and keeps the padding: "a+b/c=" becomes "a-b_c=".
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  }
  // The iterator yields keys as JSON text, quotes included, so an expected key has to pass through
  // `WriteJson` before it is compared.
  static std::vector<std::string> storedKeys() {
    auto ds = data::OpenCoreDS(data::kTokenDS);
    auto it = ds->Iter("", "");
    std::vector<std::string> keys;
    while ((*it)->Next()) keys.push_back((*it)->Key());
    EXPECT_TRUE((*it)->Close().has_value());
    return keys;
  }
  // Keeps two outcomes apart: an error from `Login` fails the test, while a secret that matches
  // nothing is an ordinary empty result. `EXPECT_FALSE(login(...))` therefore means refused
  // without an error.
  static std::optional<Token> login(const Requester& who, const std::string& secret) {
    auto found = Login(who, secret);
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.has_value() ? *found : std::nullopt;
  }
};

TEST_F(TokenTest, NewHandsOutTheSecretOnceAndStoresOnlyItsHash) {
  Token t = issue(kBob, make("laptop"));
  // The pattern fits 32 bytes: ten groups of three bytes give 40 characters, and the last two
  // bytes give three more and a "=".
  EXPECT_THAT(t.Secret, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}="));
  EXPECT_THAT(t.ID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(t.Created.empty());
  // This second token also accounts for the two entries expected in the listing further down.
  EXPECT_NE(issue(kBob, make("other")).Secret, t.Secret);

  // The key and the record hold the hash; no byte of the data directory holds the secret.
  std::string hashed = hashOf(t.Secret);
  EXPECT_THAT(storedKeys(), ::testing::Contains(WriteJson("bob_" + hashed)));
  // The stores are halted before their files are read straight from disk. The `All` call below
  // shows that they open again on demand.
  data::store::Halt();
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file()) continue;
    auto bytes = ReadWholeFile(entry.path().string());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->find(t.Secret), std::string::npos) << entry.path();
  }

  auto listed = All(kBob);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& each : *listed) EXPECT_TRUE(each.Secret.empty());
  auto one = Get(kBob, t.ID);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Name, "laptop");
  EXPECT_TRUE(one->Secret.empty());
  // The serialised record must lack the member altogether; an empty "token" would fail here too.
  EXPECT_EQ(WriteJson(*one).find("\"token\""), std::string::npos);
  auto found = login(kBob, t.Secret);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, t.ID);
  EXPECT_TRUE(found->Secret.empty());
}

TEST_F(TokenTest, ATokenWithoutExpiryLastsTheLongestTimeAllowed) {
  set("TokenMaxDaysTillExpire", json::value(3));
  // Counts calendar days in local time. `mktime` normalises the overflow, so 30 January plus 3
  // becomes 2 February, and `tm_isdst = -1` makes it work out daylight saving for the new date, so
  // a day may last 23 or 25 hours.
  auto inDays = [](int days) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  // `New` reads the clock somewhere between these two calls, so its expiry must lie between
  // `before` and `after`, even when a second ticks over meanwhile.
  TimePoint before = inDays(3);
  // An expiry that can't be parsed is treated like an absent one and replaced by the limit.
  Token t = issue(kBob, make("short", "", "", "not a time"));
  TimePoint after = inDays(3);
  auto expires = ParseRFC3339(t.Expires);
  ASSERT_TRUE(expires.has_value()) << t.Expires;
  EXPECT_LE(before, *expires);
  EXPECT_LE(*expires, after);
  EXPECT_FALSE(t.IsExpired());

  // An expiry within the limit is kept as given.
  std::string tomorrow = FormatRFC3339(inDays(1));
  // The comparison is on text, so a valid expiry must not even be reformatted.
  EXPECT_EQ(issue(kBob, make("given", "", "", tomorrow)).Expires, tomorrow);
}

TEST_F(TokenTest, VerifyRefusesInOrderWithExactMessages) {
  set("TokenMaxDaysTillExpire", json::value(3));
  // Five days from now is two beyond the limit of three set above.
  std::string farAway = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(24 * 5));
  // `hasData` tells whether the error carries a JSON object as its data. Only the request without
  // a requester has none.
  struct Case {
    Token t;
    std::optional<Requester> who;
    const char* message;
    bool hasData;
  };
  // Rows with two faults pin the order of the checks. An empty name with level "x" reports the
  // name, and a far expiry with a level but no resource reports the expiry. "RW" shows that levels
  // are case-sensitive.
  const Case cases[] = {
      {make("", "", "x"), kBob, "You must specify a name for the token", true},
      {make("n", "", "x"), kBob, "Invalid permission value", true},
      {make("n", "", "RW"), kBob, "Invalid permission value", true},
      {make("n", "/v1/file/a.txt", "r"), std::nullopt, "You must log in before requesting a security token",
       false},
      {make("n", "", "r", farAway), kBob,
       "Token Expiration date is set too far into the future.  See TokenMaxDaysTillExpire setting.", true},
      {make("n", "", "r"), kBob, "You must specify a resource when generating a token with permissions.",
       true},
      // ann may read bob's a.txt but not write it, and may not read b.txt at all.
      {make("n", "/v1/file/a.txt", "rw"), kAnn,
       "Token grants permissions that the requester does not currently have.", true},
      {make("n", "/v1/file/a.txt", "w"), kAnn,
       "Token grants permissions that the requester does not currently have.", true},
      {make("n", "/v1/file/b.txt", "r"), kAnn,
       "Token grants permissions that the requester does not currently have.", true},
      {make("n", "/v1/file/"), kBob, "Invalid resource id", true},
      {make("n", "/v1/auth/", "r"), kBob, "Invalid resource id", true},
  };
  for (const auto& c : cases) {
    auto made = New(c.t, c.who);
    ASSERT_FALSE(made.has_value()) << c.message;
    EXPECT_TRUE(IsFail(made.error())) << c.message;
    EXPECT_EQ(made.error().Text(), c.message);
    EXPECT_EQ(made.error().Data().is_object(), c.hasData) << c.message;
    // `as_object` throws on any other kind of value, so it is called only where an object is
    // expected.
    if (c.hasData) {
      EXPECT_EQ(made.error().Data().as_object().if_contains("token"), nullptr);
    }
  }
  // Callers may compare with the error constant, so the refusal must match it and not just have
  // the same text.
  EXPECT_TRUE(IsEqual(New(make("n", "/v1/file/b.txt", "r"), kAnn).error(), ErrTokenLevel));
  // This has to come before the accepted request below, which does store a key.
  EXPECT_TRUE(storedKeys().empty()) << "a refused token stores nothing";
  EXPECT_TRUE(New(make("n", "/v1/file/a.txt", "r"), kAnn).has_value());
}

TEST_F(TokenTest, LoginFindsOnlyTheUsersOwnTokenBySecret) {
  Token t = issue(kBob, make("t"));
  // Dropping the first character and adding one keeps the length, so the refusal can't come from a
  // length check alone.
  EXPECT_FALSE(login(kBob, t.Secret.substr(1) + "A").has_value());
  EXPECT_FALSE(login(kBob, "").has_value());
  // The user name is part of the key, so a valid secret is useless under another name.
  EXPECT_FALSE(login(kAnn, t.Secret).has_value());
  EXPECT_FALSE(login(kBob, hashOf(t.Secret)).has_value()) << "the stored hash is no secret";
  auto found = login(kBob, t.Secret);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->User().has_value());
  EXPECT_EQ(found->User()->Name, "bob");

  ASSERT_TRUE(Delete(kBob, t.ID).has_value());
  EXPECT_FALSE(login(kBob, t.Secret).has_value()) << "revoked";
  // Deleting is by ID and is not idempotent: the second call fails and hands back the ID as the
  // error's data.
  auto again = Delete(kBob, t.ID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Value not found");
  EXPECT_EQ(again.error().Data(), json::value(t.ID));
  EXPECT_TRUE(IsEqual(again.error(), data::ErrNotFound));
}

// Each thread keeps the hashes of the secrets it checked last: a near miss of a secret just accepted
// is refused all the same, and a secret pushed out by newer ones is hashed again.
TEST_F(TokenTest, RecentlyCheckedSecretsStayExact) {
  std::vector<Token> tokens;
  // The first secret comes up again in round two after 23 logins with other strings: its own three
  // near misses and four logins for each of the other five tokens.
  for (int i = 0; i < 6; ++i) tokens.push_back(issue(kBob, make("t" + std::to_string(i))));
  for (int round = 0; round < 2; ++round) {
    for (const Token& t : tokens) {
      EXPECT_TRUE(login(kBob, t.Secret).has_value());
      std::string near = t.Secret;
      // The replacement always differs from the last character. Together with the two checks
      // below, this covers wrong secrets of equal, greater and smaller length.
      near.back() = near.back() == 'A' ? 'B' : 'A';
      EXPECT_FALSE(login(kBob, near).has_value());
      EXPECT_FALSE(login(kBob, t.Secret + "A").has_value());
      EXPECT_FALSE(login(kBob, t.Secret.substr(0, t.Secret.size() - 1)).has_value());
    }
  }
}

// A logon after the first is served from the thread's copy of the record: it must still carry that
// logon's requester (whose administrator flag may have changed) and, for a limited token, its resource.
TEST_F(TokenTest, LogonsServedFromTheThreadsCopyAreTheLogonsOwn) {
  const Token whole = issue(kBob, make("whole"));
  const Token limited = issue(kBob, make("a", "/v1/file/a.txt", "r"));
  for (const Token* t : {&whole, &limited}) {
    // The repeated false covers an unchanged logon, true covers a flag that was raised, and the
    // last false makes sure that a raised flag does not stick to the copy.
    for (bool admin : {false, false, true, false}) {
      std::shared_ptr<const Token> found;
      ASSERT_TRUE(LoginShared({"bob", admin}, t->Secret, found).has_value());
      ASSERT_NE(found, nullptr) << t->Name;
      EXPECT_EQ(found->ID, t->ID);
      EXPECT_TRUE(found->Secret.empty());
      ASSERT_TRUE(found->requester.has_value());
      EXPECT_EQ(found->requester->Admin, admin) << t->Name;
      EXPECT_EQ(found->resource.has_value(), !t->Resource.empty()) << t->Name;
      if (found->resource) {
        EXPECT_EQ(found->resource->ID(), "file/a.txt");
      }
      // Only the token without a resource may act as bob himself.
      EXPECT_EQ(found->StandsForUser(), t == &whole);
    }
  }
}

TEST_F(TokenTest, NamesWithUnderscoresKeepTheirTokensApart) {
  // Both keys start with "bob_", so selecting by that prefix alone would hand bob the tokens of
  // bob_x. Listing, `Get` and `Delete` must each draw the line.
  Token bobs = issue(kBob, make("bob's"));
  Token other = issue(Requester{"bob_x", false}, make("bob_x's"));
  auto ofBob = All(kBob);
  ASSERT_TRUE(ofBob.has_value());
  ASSERT_EQ(ofBob->size(), 1u);
  EXPECT_EQ((*ofBob)[0].Name, "bob's");
  auto ofOther = All(Requester{"bob_x", false});
  ASSERT_EQ(ofOther->size(), 1u);
  EXPECT_EQ((*ofOther)[0].Name, "bob_x's");
  EXPECT_FALSE(Get(kBob, other.ID).has_value());
  EXPECT_FALSE(Delete(kBob, other.ID).has_value());
  // A user without tokens gets an empty list, not an error.
  EXPECT_TRUE(All(kAnn)->empty());
}

// Each thread keeps copies of the tokens it found. A revoked token must be refused at once on every
// thread, also by readers racing its revocation; so must one that a restored file lacks.
TEST_F(TokenTest, ARevokedTokenIsRefusedAtOnceOnEveryThread) {
  constexpr int kReaders = 3;
  for (int round = 0; round < 10; ++round) {
    Token t = issue(kBob, make("t"));
    std::atomic<bool> revoked{false};
    std::atomic<int> servedAfter{0};
    // Counts the readers and the main thread, so the deletion starts only after every reader has
    // logged in once and may hold a copy.
    std::latch read(kReaders + 1);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        EXPECT_TRUE(login(kBob, t.Secret).has_value());
        read.arrive_and_wait();
        while (!revoked.load()) (void)Login(kBob, t.Secret);
        auto after = Login(kBob, t.Secret);
        // Anything but a clean "no such token" counts, an error included.
        if (!after.has_value() || after->has_value()) ++servedAfter;
      });
    }
    read.arrive_and_wait();
    ASSERT_TRUE(Delete(kBob, t.ID).has_value());
    // Set only after `Delete` has returned, so a login that starts after a reader sees true must
    // already be refused.
    revoked = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(servedAfter.load(), 0) << "round " << round;
  }

  // The snapshot is taken before `later` exists. Logging in with it before the file is replaced
  // gives this thread a copy that the replacement must invalidate.
  const std::string saved = (fs::current_path() / "saved.ds").string();
  ASSERT_TRUE(data::CopySnapshot(data::kTokenDS, saved, 0600).has_value());
  Token later = issue(kBob, make("later"));
  ASSERT_TRUE(login(kBob, later.Secret).has_value());
  ASSERT_TRUE(data::Replace(data::kTokenDS, saved).has_value());
  EXPECT_FALSE(login(kBob, later.Secret).has_value());
}

TEST_F(TokenTest, DeleteAllRevokesEveryTokenOfOneUserOnly) {
  set("RemoveExpiredTokens", json::value(false));
  // With removal of expired tokens switched off, bob's expired token stays in the store, so
  // `DeleteAll` has two records to revoke and one of bob_x to leave.
  Token bobs = issue(kBob, make("bob's"));
  storeExpired(kBob);
  Token other = issue(Requester{"bob_x", false}, make("bob_x's"));
  ASSERT_EQ(storedKeys().size(), 3u);
  ASSERT_TRUE(DeleteAll(kBob).has_value());
  EXPECT_FALSE(login(kBob, bobs.Secret).has_value());
  ASSERT_EQ(storedKeys().size(), 1u);
  EXPECT_TRUE(login(Requester{"bob_x", false}, other.Secret).has_value());
  // Having nothing to revoke counts as success.
  EXPECT_TRUE(DeleteAll(kAnn).has_value());
}

TEST_F(TokenTest, ExpiredTokensAreRemovedOrKeptAsTheSettingSays) {
  set("RemoveExpiredTokens", json::value(false));
  std::string secret = storeExpired(kBob);
  ASSERT_EQ(All(kBob)->size(), 1u) << "kept and listed";
  auto found = login(kBob, secret);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->IsExpired());
  EXPECT_FALSE(found->User().has_value()) << "an expired token stands for nobody";

  set("RemoveExpiredTokens", json::value(true));
  // The first login after the change still returns the record but also removes it, which is why
  // the next one finds nothing.
  found = login(kBob, secret);
  ASSERT_TRUE(found.has_value()) << "given once more, so that the caller can refuse it";
  EXPECT_TRUE(found->IsExpired());
  EXPECT_FALSE(login(kBob, secret).has_value());
  // A fresh expired token is needed because the login above removed the first. This time it is
  // `All` that has to clean up.
  storeExpired(kBob);
  EXPECT_TRUE(All(kBob)->empty());
  EXPECT_TRUE(storedKeys().empty());
}

// An absent or unreadable expiry counts as expired, so a damaged record can't turn into a token
// that lasts for ever.
TEST(TokenExpiry, IsExpired) {
  Token t;
  EXPECT_TRUE(t.IsExpired()) << "no expiry";
  t.Expires = "2001-01-01T00:00:00Z";
  EXPECT_TRUE(t.IsExpired());
  t.Expires = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(t.IsExpired());
  t.Expires = "soon";
  EXPECT_TRUE(t.IsExpired());
}

TEST_F(TokenTest, ALimitedTokenReachesOnlyItsResourceAndLevel) {
  // On an error the lambda returns an owner of "<error>", which equals none of the expected
  // permissions, so the comparison fails as well.
  auto prm = [](const Token& t, std::string_view url) {
    resource::File f = file(url);
    auto got = t.GetPermission(f);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.has_value() ? *got : Permission{.Owner = "<error>"};
  };
  // Permissions are asked of the token as a login returns it, since that is the form which carries
  // the requester and the resource.
  auto found = [&](const Requester& who, const Token& t) { return *login(who, t.Secret); };
  const std::optional<Requester> nobody;

  // Standing for its user: the resource's own record.
  Token whole = found(kBob, issue(kBob, make("whole")));
  EXPECT_EQ(prm(whole, "/v1/file/b.txt"), (Permission{.Owner = "bob", .Private = "rw"}));

  // Limited to a.txt with level "r": nothing on b.txt although bob owns it; public "r" on a.txt.
  Token readA = found(kBob, issue(kBob, make("read a", "/v1/file/a.txt", "r")));
  EXPECT_FALSE(readA.User().has_value());
  EXPECT_EQ(prm(readA, "/v1/file/b.txt"), Permission{});
  Permission onA = prm(readA, "/v1/file/a.txt");
  // A limited token's rights appear as public ones, so they hold even without a requester. That
  // lets the token work although `User()` is empty.
  EXPECT_TRUE(onA.CanRead(nobody));
  EXPECT_FALSE(onA.CanWrite(nobody));

  // Without a level: the requester's own rights, the owner's or the friends'.
  Token ownerA = found(kBob, issue(kBob, make("a", "/v1/file/a.txt")));
  // bob's own "rw" and ann's "r" as a friend each turn into the public level of their token.
  EXPECT_EQ(prm(ownerA, "/v1/file/a.txt").Public, "rw");
  Token friendA = found(kAnn, issue(kAnn, make("a", "/v1/file/a.txt")));
  EXPECT_EQ(prm(friendA, "/v1/file/a.txt").Public, "r");

  // Never an API or any other resource without an ID.
  permission::Fixed sessions(permission::SessionAPI());
  EXPECT_EQ(*ownerA.GetPermission(sessions), Permission{});
  EXPECT_EQ(prm(ownerA, "/v1/file/"), Permission{});

  // Rights checked again at use: once ann may no longer read a.txt, her "r" token fails.
  Token annRead = found(kAnn, issue(kAnn, make("r", "/v1/file/a.txt", "r")));
  // The record changes after ann's token was issued and found, so only a check made at the time of
  // use can notice it. The result is an error, not an empty permission.
  own("/v1/file/a.txt", {.Owner = "bob", .Private = "rw"});
  resource::File a = file("/v1/file/a.txt");
  auto refused = annRead.GetPermission(a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Token grants permissions that the requester does not currently have.");
  EXPECT_TRUE(IsFail(refused.error()));
}

}  // namespace
}  // namespace tarnwick::token
