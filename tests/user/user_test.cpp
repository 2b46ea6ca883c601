/*
 * Checks user accounts from creation through logon, password change and update to deletion,
 * against a real data store, settings and log in the fixture's data directory. Tests go through
 * the user functions and then look behind them, at the stored record text, the newest log entry or
 * the raw bytes of a data file. Two rules recur: a clear password must not survive in a record,
 * the store or the log, and failures caused by the caller (IsFail) stay apart from server errors.
 * The later tests add threads, to show that changes cross between them and that the last
 * administrator survives a race.
 */
#include "user/user.h"

#include "base/encoding.h"
#include "data/datastore.h"
#include "log/log.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::user {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class UserTest : public testing::DataDirTest {
 protected:
  // Work factor 4 is the lowest that bcrypt takes, which keeps the many hashes cheap. It also
  // explains the "$2a$04$" prefix expected below.
  void SetUp() override {
    DataDirTest::SetUp();
    set("PasswordBcryptWorkFactor", json::value(4));
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the name is printed
  // to show which setting went wrong.
  static void set(const char* name, const json::value& value) {
    ASSERT_TRUE(setting::Set(name, value).has_value()) << name;
  }

  // Returns the record that was passed to New, not New's result, so a test can see what New did to
  // the caller's own copy.
  static User newUser(const std::string& username, const std::string& password, bool admin = false) {
    User u;
    u.Password = password;
    u.Name = "Name of " + username;
    u.Admin = admin;
    auto created = New(username, u);
    EXPECT_TRUE(created.has_value()) << created.error().Text();
    return u;
  }

  // The stored value text of a user record.
  static std::string stored(const std::string& username) {
    // Reads past the user functions, so the text still holds the hash that they leave out of their
    // JSON. An absent user gives an empty text.
    auto ds = data::OpenCoreDS(data::kUserDS);
    EXPECT_TRUE(ds.has_value());
    auto text = ds->GetText(username);
    return text ? *text : "";
  }

  // The newest "authentication" entry's text (entries of one type in one second replace each other,
  // so tests look only at the last one).
  static std::string lastAuthEntry() {
    log::Iter iter;
    iter.Type = "authentication";
    iter.Order = "dsc";
    iter.Limit = 1;
    auto entries = log::Get(iter);
    EXPECT_TRUE(entries.has_value());
    // No entry at all gives an empty text, which the test of switched-off logging relies on.
    return entries && !entries->empty() ? entries->front().Log : "";
  }

  static std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(UserTest, NewStoresOnlyTheHashAndHandsOutRecordsWithoutIt) {
  User created = newUser("bob", "correct horse");
  EXPECT_EQ(created.Username(), "bob");
  EXPECT_TRUE(created.Password.empty());
  EXPECT_EQ(WriteJson(created), R"({"name":"Name of bob","homeApp":"home"})") << "default home app";

  // The stored record: the hash as base64 of a "$2a$04$" bcrypt text, never the clear password.
  auto record = ParseJson(stored("bob"));
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->as_object().contains("password"));
  // A bcrypt text is 60 characters long: 7 for the version and work factor, then 22 of salt and 31
  // of hash.
  auto hash = Base64DecodeString(std::string(record->at("encPassword").as_string()));
  ASSERT_TRUE(hash.has_value());
  EXPECT_THAT(*hash, StartsWith("$2a$04$"));
  EXPECT_EQ(hash->size(), 60u);
  // The file is read straight from disk, so the store is halted first. The Get that follows shows
  // that the store can be used again afterwards.
  data::store::Halt();
  EXPECT_THAT(fileBytes("core/user.ds"), Not(HasSubstr("correct horse")));

  auto got = Get("bob");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(WriteJson(*got), R"({"name":"Name of bob","homeApp":"home"})");
  EXPECT_FALSE(got->AdminFromDS());

  newUser("alice", "alice's password", true);
  auto all = All();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("alice").Username(), "alice");
  EXPECT_TRUE(all->at("alice").AdminFromDS());
  EXPECT_EQ(WriteJson(all->at("alice")), R"({"name":"Name of alice","homeApp":"home","admin":true})");
  EXPECT_EQ(WriteJson(all->at("bob")), R"({"name":"Name of bob","homeApp":"home"})");
  // The JSON above shows no hash, yet the logon works: the record carries its hash outside what it
  // writes out.
  ASSERT_TRUE(all->at("alice").Login("alice's password").has_value()) << "records from All can log on";
}

TEST_F(UserTest, NewFailuresStoreNothingAndNeverEchoThePassword) {
  newUser("bob", "first password");
  const std::string before = stored("bob");

  struct Case {
    const char* username;
    std::string password;
    const char* message;
    const char* data;  // JSON text of the failure's data
  };
  // A missing name or password fails with null data, while the other failures return the record
  // without its password. The NUL case needs its explicit length of 20, which covers the embedded
  // NUL and the literal's closing one. Without it the string would end after "nul" and fail as too
  // short instead.
  const Case cases[] = {
      {"", "long enough password", "Username not specified, a username is required", "null"},
      {"carol", "", "Password not specified, a password is required", "null"},
      {"bob", "another password", "User already exists", R"({"name":"Given","homeApp":"app"})"},
      {"carol", "short", "Password isn't long enough.", R"({"name":"Given","homeApp":"app"})"},
      {"carol", std::string("nul\0inside password", 20), "Password must not contain a NUL character.",
       R"({"name":"Given","homeApp":"app"})"},
  };
  for (const auto& c : cases) {
    User u;
    u.Name = "Given";
    u.HomeApp = "app";
    u.Password = c.password;
    auto created = New(c.username, u);
    ASSERT_FALSE(created.has_value()) << c.message;
    EXPECT_TRUE(IsFail(created.error()));
    EXPECT_EQ(created.error().Text(), c.message);
    EXPECT_EQ(WriteJson(created.error().Data()), c.data);
    // The clear password is wiped from the caller's record on failure too, not only after a
    // successful New.
    EXPECT_TRUE(u.Password.empty()) << c.message;
  }
  // Comparing the whole stored text proves that the refused second "bob" changed neither the hash
  // nor any other field.
  EXPECT_EQ(stored("bob"), before);
  EXPECT_TRUE(IsEqual(Get("carol").error(), ErrLogon));
  EXPECT_TRUE(Get("bob")->Login("first password").has_value());
}

TEST_F(UserTest, MinimumLengthHoldsAtCreationAndAtLogonBeforeAnyHashing) {
  set("MinPasswordLength", json::value(10));
  User exact;
  // Ten characters meet a minimum of 10 exactly. The nine used below fall one short.
  exact.Password = "0123456789";
  ASSERT_TRUE(New("exact", exact).has_value());
  EXPECT_TRUE(Get("exact")->Login("0123456789").has_value());

  User shorter;
  shorter.Password = "012345678";
  EXPECT_EQ(New("shorter", shorter).error().Text(), "Password isn't long enough.");

  // A record without a hash makes any comparison an error; a short password never gets that far.
  auto ds = data::OpenCoreDS(data::kUserDS);
  ASSERT_TRUE(ds.has_value());
  // Written directly to the store, because New would not create a record without a hash.
  ASSERT_TRUE(ds->Put("nohash", json::object{{"name", "No hash"}}).has_value());
  auto u = Get("nohash");
  ASSERT_TRUE(u.has_value());
  auto shortLogon = u->Login("012345678");
  ASSERT_FALSE(shortLogon.has_value());
  EXPECT_TRUE(IsEqual(shortLogon.error(), ErrLogon));
  // Ten characters pass the length check and reach the comparison, so the missing hash now shows
  // as a server error. The nine before it got the plain logon failure, which proves that the
  // length is checked first.
  auto longLogon = u->Login("0123456789");
  ASSERT_FALSE(longLogon.has_value());
  EXPECT_FALSE(IsFail(longLogon.error())) << "a record without a hash is a server error";
  EXPECT_EQ(longLogon.error().Text(), "Error comparing password: the stored hash is not a bcrypt hash");
}

TEST_F(UserTest, LogonFailuresLookAlikeAndAreLoggedAsTheSettingsSay) {
  newUser("bob", "right password");

  auto unknown = Get("nobody");
  ASSERT_FALSE(unknown.has_value());
  // Filled with bob's record beforehand, so that the check below can see GetInto clear it.
  std::optional<User> into = *Get("bob");
  EXPECT_TRUE(IsEqual(GetInto("nobody", into).error(), ErrLogon));
  EXPECT_FALSE(into.has_value()) << "a failed read leaves no record behind";
  auto wrong = Get("bob")->Login("wrong password");
  ASSERT_FALSE(wrong.has_value());
  // The logon of an unknown name (which also spends a bcrypt comparison) answers alike.
  Error unknownLogon = LoginUnknown("nobody", "some password");
  // All three failures must match in kind and text and differ only in the name they carry.
  // Otherwise a caller could tell unknown users from wrong passwords.
  for (const auto& [err, name] : {std::pair{unknown.error(), "nobody"}, std::pair{wrong.error(), "bob"},
                                  std::pair{unknownLogon, "nobody"}}) {
    EXPECT_TRUE(IsFail(err));
    EXPECT_TRUE(IsEqual(err, ErrLogon));
    EXPECT_EQ(err.Text(), "Invalid user and / or password");
    EXPECT_EQ(err.Data(), json::value(name));
  }
  // The entry is still bob's although the logon for "nobody" came later, so LoginUnknown leaves no
  // newer entry here.
  EXPECT_EQ(lastAuthEntry(), "User bob has failed a login attempt.");

  User unnamed;
  // The empty username leaves two spaces in the logged text. That makes this entry easy to
  // recognise when the next check shows that a successful logon added nothing after it.
  EXPECT_TRUE(IsEqual(unnamed.Login("right password").error(), ErrLogon));

  EXPECT_TRUE(Get("bob")->Login("right password").has_value());
  EXPECT_EQ(lastAuthEntry(), "User  has failed a login attempt.") << "success is not logged by default";
  set("LogSuccessAuth", json::value(true));
  EXPECT_TRUE(Get("bob")->Login("right password").has_value());
  EXPECT_EQ(lastAuthEntry(), "User bob has logged in successfully.");

  set("LogSuccessAuth", json::value(false));
  set("LogFailedAuth", json::value(false));
  // The log file is deleted so that entries from earlier in the test cannot answer for the newest
  // one. Only a new entry could make the text non-empty.
  data::store::Halt();
  std::filesystem::remove("core/log.ds");
  EXPECT_FALSE(Get("bob")->Login("wrong password").has_value());
  EXPECT_EQ(lastAuthEntry(), "");
}

TEST_F(UserTest, UpdatePasswordReplacesTheHashAndUpdateKeepsIt) {
  newUser("bob", "old s3cret");
  auto got = Get("bob");
  ASSERT_TRUE(got.has_value());
  // Taken before the change, so it must keep the old hash. If UpdatePassword wrote into the shared
  // text, the old password would stop working on this copy.
  const User copy = *got;  // copies of a record share its hash text until one of them changes it
  ASSERT_TRUE(got->UpdatePassword("new s3cret").has_value());
  EXPECT_TRUE(User(copy).Login("old s3cret").has_value()) << "a copy keeps the hash it was read with";
  EXPECT_EQ(lastAuthEntry(), "User bob has changed their password.");
  EXPECT_TRUE(IsEqual(Get("bob")->Login("old s3cret").error(), ErrLogon));
  EXPECT_TRUE(Get("bob")->Login("new s3cret").has_value());

  // `got` already holds the new hash. A refused change must leave that in place, both in the store
  // and for later logons.
  auto tooShort = got->UpdatePassword("short");
  ASSERT_FALSE(tooShort.has_value());
  EXPECT_EQ(tooShort.error().Text(), "Password isn't long enough.");
  EXPECT_EQ(WriteJson(tooShort.error().Data()), R"({"name":"Name of bob","homeApp":"home"})");
  EXPECT_TRUE(Get("bob")->Login("new s3cret").has_value()) << "a refused change keeps the old hash";

  // Update writes the record as it stands, with the hash it was read with.
  got = Get("bob");
  got->HomeApp = "other";
  got->Admin = true;
  ASSERT_TRUE(got->Update().has_value());
  EXPECT_EQ(WriteJson(*Get("bob")), R"({"name":"Name of bob","homeApp":"other","admin":true})");
  EXPECT_TRUE(Get("bob")->AdminFromDS());
  // Update must write the hash back along with the visible fields, or changing the home app would
  // lock the user out.
  EXPECT_TRUE(Get("bob")->Login("new s3cret").has_value());

  User unnamed;
  auto update = unnamed.Update();
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(IsFail(update.error()));
  EXPECT_EQ(update.error().Text(), "Invalid username");
  EXPECT_EQ(update.error().Data(), json::value(""));

  // Neither a log entry nor the store holds a password.
  auto entries = log::Get(log::Iter{});
  ASSERT_TRUE(entries.has_value());
  // The old and the new password both contain "s3cret", so one search covers the two.
  for (const auto& e : *entries) EXPECT_THAT(e.Log, Not(HasSubstr("s3cret"))) << e.Log;
  data::store::Halt();
  EXPECT_THAT(fileBytes("core/user.ds"), Not(HasSubstr("s3cret")));
}

// Each thread keeps copies of the records it read: a change made on another thread reaches them
// at once.
TEST_F(UserTest, ChangesOnAnotherThreadReachTheNextGet) {
  newUser("bob", "old s3cret");
  // Makes this thread read bob's record first, so that it holds a copy which the other thread's
  // change can outdate.
  ASSERT_TRUE(Get("bob")->Login("old s3cret").has_value());
  std::thread([] {
    auto u = Get("bob");
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(u->UpdatePassword("new s3cret").has_value());
    // Reads the record again after the password change, so that Update sets the flag on top of the
    // new hash.
    u = Get("bob");
    u->Admin = true;
    ASSERT_TRUE(u->Update().has_value());
  }).join();
  EXPECT_TRUE(IsEqual(Get("bob")->Login("old s3cret").error(), ErrLogon));
  EXPECT_TRUE(Get("bob")->Login("new s3cret").has_value());
  EXPECT_TRUE(Get("bob")->Admin);
  // Bob is an administrator by now, and the last one cannot be deleted. Without carol as a second
  // one, the Delete below would be refused.
  newUser("carol", "carol's password", true);
  std::thread([] { ASSERT_TRUE(Delete("bob").has_value()); }).join();
  EXPECT_TRUE(IsEqual(Get("bob").error(), ErrLogon));
}

TEST_F(UserTest, DeleteRemovesOnlyThatUser) {
  newUser("bob", "bob's password");
  newUser("carol", "carol's password");
  ASSERT_TRUE(Delete("bob").has_value());
  EXPECT_TRUE(IsEqual(Get("bob").error(), ErrLogon));
  EXPECT_TRUE(Get("carol").has_value());
  EXPECT_TRUE(Delete("bob").has_value()) << "an absent user is not an error";
}

TEST_F(UserTest, TheLastAdministratorStaysOne) {
  newUser("bob", "bob's password", true);
  newUser("carol", "carol's password", true);
  // Takes the rights away through a normal read, change and Update, and returns the status so that
  // each caller can decide whether it should succeed.
  auto drop = [](const char* name) {
    auto u = Get(name);
    EXPECT_TRUE(u.has_value());
    u->Admin = false;
    return u->Update();
  };
  ASSERT_TRUE(drop("carol").has_value()) << "another administrator remains";

  Status lastRights = drop("bob");
  ASSERT_FALSE(lastRights.has_value());
  EXPECT_TRUE(IsFail(lastRights.error()));
  EXPECT_EQ(lastRights.error().Text(), kLastAdminKeepsRights);
  // The failure carries the record as it was submitted, without the admin flag, while the stored
  // record still has it.
  EXPECT_EQ(WriteJson(lastRights.error().Data()), R"({"name":"Name of bob","homeApp":"home"})");
  EXPECT_TRUE(Get("bob")->Admin) << "nothing written";
  auto renamed = Get("bob");
  renamed->Name = "Bob";
  EXPECT_TRUE(renamed->Update().has_value()) << "keeping the flag is no loss";

  Status lastDeleted = Delete("bob");
  ASSERT_FALSE(lastDeleted.has_value());
  EXPECT_EQ(lastDeleted.error().Text(), kLastAdminStays);
  EXPECT_EQ(lastDeleted.error().Data(), json::value("bob"));
  EXPECT_TRUE(Get("bob").has_value());
  // Carol gave up her rights above, so her deletion leaves the number of administrators unchanged.
  EXPECT_TRUE(Delete("carol").has_value()) << "not an administrator";

  // Two administrators giving up their rights at once: one of them stays one.
  newUser("dave", "dave's password", true);
  std::latch start(2);
  Status outcome[2];
  std::vector<std::thread> threads;
  const char* names[] = {"bob", "dave"};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto u = Get(names[i]);
      u->Admin = false;
      // Each thread reads its record before waiting here, so both reads happen while bob and dave
      // are still administrators. A check based on what was read would let both changes through,
      // so Update has to decide and write as one step.
      start.arrive_and_wait();
      outcome[i] = u->Update();
    });
  for (auto& t : threads) t.join();
  // Exactly one Update may succeed, and the stored flags must likewise differ: one of the two is
  // still an administrator.
  EXPECT_NE(outcome[0].has_value(), outcome[1].has_value());
  EXPECT_NE(Get("bob")->Admin, Get("dave")->Admin);
}

// Hashes run on a shared pool: logons at once, more than the pool has threads, each get their own
// verdict.
TEST_F(UserTest, ConcurrentLogonsEachGetTheirOwnVerdict) {
  constexpr int kUsers = 12;
  for (int i = 0; i < kUsers; ++i)
    newUser("user" + std::to_string(i), "password number " + std::to_string(i));
  // Two threads share each user, 24 in all. The -1 marks a thread that never reached its logon and
  // matches neither expected verdict. The elements are ints because threads may write separate
  // ints without a lock, which the packed bits of vector<bool> would not allow.
  std::vector<int> verdicts(kUsers * 2, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers * 2; ++i) {
    threads.emplace_back([i, &verdicts] {
      // Thread 4 logs on as user 2 with password 2 and must pass. Thread 5 also takes user 2 but
      // gives password 3 and must fail. For thread 23 the remainder wraps from user 11 to password
      // 0.
      const int who = i / 2;
      auto u = Get("user" + std::to_string(who));
      if (!u) return;
      // Even threads give the user's password, odd ones another user's.
      const int given = i % 2 == 0 ? who : (who + 1) % kUsers;
      verdicts[static_cast<std::size_t>(i)] = u->Login("password number " + std::to_string(given)) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUsers * 2; ++i)
    EXPECT_EQ(verdicts[static_cast<std::size_t>(i)], i % 2 == 0 ? 1 : 0) << i;
}

// The factor 3 is one below the range. The caller's input is fine, so the error must not count as
// a Fail, and no record may be stored without a usable hash.
TEST_F(UserTest, AWorkFactorOutsideBcryptsRangeIsAServerError) {
  set("PasswordBcryptWorkFactor", json::value(3));
  User u;
  u.Password = "long enough password";
  auto created = New("bob", u);
  ASSERT_FALSE(created.has_value());
  EXPECT_FALSE(IsFail(created.error()));
  EXPECT_EQ(created.error().Text(),
            "Error hashing password: bcrypt work factor 3 is outside the range 4 to 31");
  EXPECT_TRUE(IsEqual(Get("bob").error(), ErrLogon)) << "nothing stored";
}

}  // namespace
}  // namespace tarnwick::user
