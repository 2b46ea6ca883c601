#include "data/datastore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::data {
namespace {

namespace fs = std::filesystem;

class DatastoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-data-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto opened = Open((dir_ / "user.ds").string());
    ASSERT_TRUE(opened.has_value());
    ds_.emplace(*opened);
  }
  void TearDown() override {
    ds_.reset();
    store::Halt();
    fs::remove_all(dir_);
  }

  // Puts a JSON object's members; gives the texts of the per-pair errors.
  std::vector<std::string> put(std::string_view object) {
    auto members = ParseRawObject(object);
    EXPECT_TRUE(members.has_value()) << object;
    std::vector<std::string> texts;
    for (const Error& err : ds_->Put(*members)) texts.push_back(err.Text());
    return texts;
  }
  void putAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [key, value] : pairs)
      ASSERT_EQ(put("{\"key\":" + key + ",\"value\":" + value + "}"), std::vector<std::string>{}) << key;
  }
  // The keys a query gives, in order.
  std::vector<std::string> keys(std::string_view query) {
    auto iter = IterFromJson(query);
    EXPECT_TRUE(iter.has_value()) << query;
    auto pairs = ds_->Iter(*iter);
    EXPECT_TRUE(pairs.has_value()) << query << ": " << (pairs ? "" : pairs.error().Text());
    std::vector<std::string> out;
    if (pairs)
      for (const auto& pair : *pairs) out.push_back(pair.key.Text());
    return out;
  }

  fs::path dir_;
  std::optional<Datastore> ds_;
};

using Keys = std::vector<std::string>;

TEST_F(DatastoreTest, KeysOfEveryKindSortByTheirStoredForm) {
  putAll({{"10", "1"}, {"2", "1"}, {"-1", "1"}, {"\"a\"", "1"}, {"{\"x\": 1}", "1"}});
  EXPECT_EQ(keys("{}"), (Keys{"\"a\"", "2", "10", "{\"x\":1}", "-1"}));

  putAll({{"1", "\"number\""}, {"1.0", "\"decimal\""}, {"\"1\"", "\"text\""}});
  EXPECT_EQ(*ds_->Get(Key("1")), "\"number\"");
  EXPECT_EQ(*ds_->Get(Key("1.0")), "\"decimal\"");
  EXPECT_EQ(*ds_->Get(Key("\"1\"")), "\"text\"");

  // Texts are compared in their escaped form, so a key written with or without escapes is one key.
  putAll({{"\"<&>\"", "1"}});
  EXPECT_EQ(*ds_->Get(Key("\"\\u003c\\u0026\\u003e\"")), "1");
  EXPECT_EQ(ds_->Max()->Text(), "-1");
  EXPECT_EQ(ds_->Min()->Text(), "\"1\"");
}

TEST_F(DatastoreTest, PutOfOnePairOrOfEveryMember) {
  EXPECT_EQ(put("{\"a\": 1, \"b\": [2]}"), Keys{});
  EXPECT_EQ(*ds_->Get(Key("\"a\"")), "1");
  EXPECT_EQ(*ds_->Get(Key("\"b\"")), "[2]");

  EXPECT_EQ(put("{\"key\": \"c\", \"value\": { \"kept\" :  true }, \"d\": 2}"), Keys{});
  EXPECT_EQ(*ds_->Get(Key("\"c\"")), "{ \"kept\" :  true }");  // the exact text
  EXPECT_TRUE(IsEqual(ds_->Get(Key("\"d\"")).error(), ErrNotFound));

  // A null key is the key null; a null value is stored as the text null.
  EXPECT_EQ(put("{\"key\": null, \"value\": null}"), Keys{});
  EXPECT_EQ(*ds_->Get(Key("null")), "null");

  auto members = ParseRawObject("{\"key\": 5}");
  auto errors = ds_->Put(*members);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(IsFail(errors[0]));
  EXPECT_EQ(errors[0].Text(), "No value put in datastore");
  EXPECT_EQ(errors[0].Data(), (boost::json::value{{"key", 5}}));
  EXPECT_TRUE(IsEqual(ds_->Get(Key("5")).error(), ErrNotFound));

  // One pair too large fails as a client failure naming its key; the others are still written.
  const std::string huge(40000, 'k');
  const std::string body = "{\"x\": 1, \"" + huge + "\": 2, \"y\": 3}";  // members point into it
  members = ParseRawObject(body);
  errors = ds_->Put(*members);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(IsFail(errors[0]));
  EXPECT_EQ(errors[0].Text(), "key too large");
  EXPECT_EQ(errors[0].Data(), boost::json::value(huge));
  EXPECT_EQ(*ds_->Get(Key("\"x\"")), "1");
  EXPECT_EQ(*ds_->Get(Key("\"y\"")), "3");
}

TEST_F(DatastoreTest, QueriesByRangeOrderSkipLimitAndPattern) {
  putAll({{"1", "1"},
          {"2", "2"},
          {"3", "3"},
          {"4", "4"},
          {"5", "5"},
          {"6", "6"},
          {"\"apple\"", "0"},
          {"\"avocado\"", "0"},
          {"\"banana\"", "0"}});
  const Keys numbers = {"1", "2", "3", "4", "5", "6"};
  struct Case {
    std::string query;
    Keys want;
  } cases[] = {
      {"{}", {"\"apple\"", "\"avocado\"", "\"banana\"", "1", "2", "3", "4", "5", "6"}},
      {"{\"order\": \"dsc\", \"limit\": 4}", {"6", "5", "4", "3"}},
      {"{\"from\": 2, \"to\": 4}", {"2", "3", "4"}},
      {"{\"from\": 4, \"to\": 2}", {"4", "3", "2"}},
      {"{\"from\": 4, \"to\": 2, \"order\": \"asc\"}", {"2", "3", "4"}},
      {"{\"from\": 2, \"to\": 4, \"order\": \"dsc\"}", {"4", "3", "2"}},
      {"{\"from\": 2.5, \"to\": 4.5}", {"3", "4"}},
      {"{\"from\": 1, \"skip\": 2, \"limit\": 3}", {"3", "4", "5"}},
      {"{\"from\": 1, \"limit\": -1}", numbers},
      {"{\"From\": 5, \"ORDER\": \"asc\"}", {"5", "6"}},  // member names without regard to case
      {"{\"regexp\": \"^\\\"a\"}", {"\"apple\"", "\"avocado\""}},
      {"{\"regexp\": \"^a\"}", {}},
      {"{\"regexp\": \"an\", \"order\": \"dsc\"}", {"\"banana\""}},
      {"{\"regexp\": \"^\\\"\", \"skip\": 1, \"limit\": 1}", {"\"avocado\""}},
      {"{\"from\": 7, \"to\": 9}", {}},
      // A missing bound is the greatest or least key: past it, the walk turns round and meets it.
      {"{\"from\": 7}", {"6"}},
      {"{\"from\": 7, \"order\": \"asc\"}", {"6"}},
      {"{\"from\": 7, \"order\": \"dsc\"}", {"6"}},
      {"{\"to\": \"aa\"}", {"\"apple\""}},
      {"{\"to\": \"b\"}", {"\"apple\"", "\"avocado\""}},
      {"{\"from\": 4, \"order\": \"dsc\"}", {"6", "5", "4"}},
      {"{\"to\": \"b\", \"order\": \"dsc\"}", {"\"avocado\"", "\"apple\""}},
      {"{\"from\": 5, \"regexp\": \"^x\"}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.query), c.want) << c.query;

  auto pairs = ds_->Iter(*IterFromJson("{\"from\": \"banana\", \"limit\": 2}"));
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ(ToJsonText((*pairs)[1]), "{\"key\":1,\"value\":1}");

  EXPECT_EQ(*ds_->Count(), 9);
  EXPECT_EQ(*ds_->Count(*IterFromJson("{\"from\": 1, \"skip\": 2, \"limit\": 1}")), 4);  // limit ignored
  EXPECT_EQ(*ds_->Count(*IterFromJson("{\"regexp\": \"^\\\"a\"}")), 2);
}

TEST_F(DatastoreTest, BadQueriesFail) {
  putAll({{"1", "1"}});
  auto badPattern = ds_->Iter(*IterFromJson("{\"regexp\": \"(a\"}"));
  ASSERT_FALSE(badPattern.has_value());
  EXPECT_TRUE(IsFail(badPattern.error()));
  EXPECT_EQ(badPattern.error().Text(), "missing ): (a");
  EXPECT_EQ(badPattern.error().Data(), boost::json::value("(a"));

  auto badOrder = ds_->Iter(*IterFromJson("{\"order\": \"up\", \"from\": 1}"));
  ASSERT_FALSE(badOrder.has_value());
  EXPECT_TRUE(IsFail(badOrder.error()));
  EXPECT_EQ(badOrder.error().Text(), "Invalid Order specified");
  EXPECT_EQ(badOrder.error().Data().at("order"), "up");
  EXPECT_EQ(badOrder.error().Data().at("from"), 1);
  EXPECT_FALSE(ds_->Count(*IterFromJson("{\"order\": \"up\"}")).has_value());

  EXPECT_FALSE(IterFromJson("{\"skip\": \"two\"}").has_value());
}

TEST_F(DatastoreTest, EmptyDatastore) {
  EXPECT_FALSE(ds_->Max().has_value());
  EXPECT_FALSE(ds_->Min().has_value());
  EXPECT_EQ(*ds_->Count(), 0);
  EXPECT_EQ(keys("{}"), Keys{});
  EXPECT_EQ(keys("{\"from\": 1, \"to\": 2}"), Keys{});
  EXPECT_TRUE(ds_->Delete(Key("\"absent\"")).has_value());
}

struct Account {
  std::string Name;
  int Level = 0;
};
TW_JSON_RECORD(Account, Member("name", &Account::Name), Member("level", &Account::Level));

TEST_F(DatastoreTest, CoreDatastores) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto core = OpenCoreDS(kUserDS);
  ASSERT_TRUE(core.has_value()) << core.error().Text();
  EXPECT_TRUE(fs::exists(dir_ / "core" / "user.ds"));

  ASSERT_TRUE(core->Put("ann<", Account{"Ann", 3}).has_value());
  Account read;
  ASSERT_TRUE(core->Get("ann<", read).has_value());
  EXPECT_EQ(read.Name, "Ann");
  EXPECT_EQ(read.Level, 3);
  EXPECT_EQ(*core->GetText(std::string("ann<")), "{\"name\":\"Ann\",\"level\":3}");
  EXPECT_TRUE(IsEqual(core->Get("bob", read).error(), ErrNotFound));
  EXPECT_EQ(*core->Max(), "\"ann\\u003c\"");
  // Text keys are the same bytes for both faces of a datastore.
  EXPECT_EQ(*core->MakeDatastore().Get(Key("\"ann<\"")), "{\"name\":\"Ann\",\"level\":3}");
  ASSERT_TRUE(core->Delete("ann<").has_value());
  EXPECT_TRUE(IsEqual(core->Get("ann<", read).error(), ErrNotFound));

  fs::create_symlink(dir_ / "nowhere" / "deeper", dir_ / "blocked");  // no folder can be made here
  auto blocked = OpenCoreDS("blocked/x.ds");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(IsFail(blocked.error()));
  EXPECT_EQ(blocked.error().Text().rfind("Error creating core datastore folder at: blocked:", 0), 0u)
      << blocked.error().Text();
  fs::create_directory(dir_ / "core" / "dir.ds");  // a folder where the file should be
  auto unopenable = OpenCoreDS("core/dir.ds");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().Text().rfind("Error opening core datastore core/dir.ds: ", 0), 0u)
      << unopenable.error().Text();
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tarnwick::data
