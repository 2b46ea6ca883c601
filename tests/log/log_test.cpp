/*
 * Drives the log through its write calls and its query, Get, against a store kept in core/log.ds.
 * Entries go in through NewEntry, Error, Fail and the logger from TWLogger, or straight into the
 * store where a test needs chosen times or exact text, and come back through Get. Stored settings
 * decide which writers keep anything, so tests switch them along the way. Tests that need an empty
 * log midway call Halt first, then remove the file, and the next write starts a new one.
 */
#include "log/log.h"

#include "data/datastore.h"
#include "data/store/store.h"
#include "setting/damaged_store.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tarnwick::log {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LogTest : public testing::DataDirTest {
 protected:
  // Every entry, oldest first.
  std::vector<Log> all() {
    // A failed query is recorded as a test failure and gives an empty list, so a check that the
    // log is empty can't pass by mistake. The error text is evaluated only on failure, when there
    // is an error to read.
    auto entries = Get(Iter{});
    EXPECT_TRUE(entries.has_value()) << entries.error().Text();
    return entries.has_value() ? *entries : std::vector<Log>{};
  }

  void setBool(const char* name, bool value) {
    // ASSERT_TRUE leaves only this helper, not the calling test, which goes on with the setting
    // unchanged but is still marked as failed.
    ASSERT_TRUE(setting::Set(name, json::value(value)).has_value()) << name;
  }

  // Stores an entry with a chosen time, in the stored form the log itself writes.
  void store(const std::string& when, const std::string& type, const std::string& text) {
    auto ds = data::OpenCoreDS(data::kLogDS);
    ASSERT_TRUE(ds.has_value());
    // The time leads the key, so entries sort by time and then by type: "2015-03-01T00:00:00Z_404"
    // comes before "2015-03-01T10:20:30Z_error".
    ASSERT_TRUE(ds->Put(when + "_" + type, Log{when, type, text}).has_value());
  }

  static std::vector<std::string> texts(const std::vector<Log>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Log);
    return out;
  }
};

TEST_F(LogTest, NewEntryStoresTimeTypeAndText) {
  NewEntry("authentication", "bob logged on");
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Type, "authentication");
  EXPECT_EQ(entries[0].Log, "bob logged on");
  EXPECT_TRUE(
      std::regex_match(entries[0].When, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[-+]\d\d:\d\d))")))
      << entries[0].When;

  // The stored form: key "<when>_<type>" as a JSON string, value the entry with all three members.
  auto ds = data::OpenCoreDS(data::kLogDS);
  ASSERT_TRUE(ds.has_value());
  // The time comes from the entry just read, since the test can't know the clock's value. GetText
  // gives the stored text unparsed, so the comparison also fixes the order of the members and the
  // lack of spaces.
  auto raw = ds->GetText(entries[0].When + "_authentication");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, R"({"when":")" + entries[0].When + R"(","type":"authentication","log":"bob logged on"})");
}

TEST_F(LogTest, EntriesOfOneTypeInOneSecondReplaceEachOther) {
  // Retried in the rare case that the clock's second turns between the two writes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Both writes build the key "<when>_404". Within one second the keys are equal and the second
    // write replaces the first.
    NewEntry("404", "Resource not found: /a");
    NewEntry("404", "Resource not found: /b");
    // Same second but another type, so another key: this entry must not displace the 404 one.
    NewEntry("error", "other type");
    auto entries = all();
    std::vector<Log> of404;
    for (const auto& e : entries)
      if (e.Type == "404") of404.push_back(e);
    // One entry left means both writes fell into the same second, and the later text must have
    // won. Two mean that the second turned between them, which proves nothing, so the log is
    // cleared for another attempt.
    if (of404.size() == 1) {
      EXPECT_EQ(of404[0].Log, "Resource not found: /b");
      return;
    }
    data::store::Halt();
    std::filesystem::remove_all("core");
  }
  FAIL() << "two entries of one type in one second were both kept";
}

TEST_F(LogTest, ErrorFollowsItsSettings) {
  // No setting has been made yet, so this also shows that errors are logged by default.
  Error(tarnwick::Error("disk on fire"));
  EXPECT_THAT(texts(all()), ElementsAre("disk on fire"));
  EXPECT_EQ(all()[0].Type, "error");

  setBool("LogErrors", false);
  data::store::Halt();
  // Removes the log's own file and not the whole folder, so the setting stored just before is left
  // alone.
  std::filesystem::remove_all("core/log.ds");
  Error(tarnwick::Error("not logged"));
  EXPECT_TRUE(all().empty());

  setBool("LogErrors", true);
  // The two outputs add to each other: the message must reach standard error and still be stored
  // as an entry.
  setBool("LogErrorsToSyslog", true);
  ::testing::internal::CaptureStderr();
  Error(tarnwick::Error("also on standard error"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("also on standard error\n"));
  EXPECT_THAT(texts(all()), ElementsAre("also on standard error"));
}

TEST_F(LogTest, FailureTexts) {
  // Inside this namespace plain Fail is the call that logs, while tarnwick::Fail builds the
  // failure value handed to it. Error and tarnwick::Error differ in the same way.
  Fail(tarnwick::Fail("M", 5), "bob");
  EXPECT_TRUE(all().empty()) << "failures are not logged by default";

  setBool("LogFailures", true);
  struct Case {
    tarnwick::Error failure;
    const char* user;
    const char* text;
  };
  const Case cases[] = {
      {tarnwick::Fail("M", 5), "bob", "Who: bob, Message: M  Data: 5"},
      {tarnwick::Fail("M"), "", "Message: M  Data: null"},
      {tarnwick::Fail("bad key", json::object{{"k", "<a&b>"}}), "",
       R"(Message: bad key  Data: {"k":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) {
    // Without a fresh log in each round, the earlier failures could remain and break the check for
    // exactly one entry.
    data::store::Halt();
    std::filesystem::remove_all("core/log.ds");
    Fail(c.failure, c.user);
    auto entries = all();
    ASSERT_EQ(entries.size(), 1u) << c.text;
    EXPECT_EQ(entries[0].Type, "failure");
    EXPECT_EQ(entries[0].Log, c.text);
  }
}

TEST_F(LogTest, ServerLoggerFollowsItsSetting) {
  // The same logger is used before and after the setting changes, so it has to look the setting up
  // on each call, not once when it is made.
  auto logger = TWLogger();
  logger("http: TLS handshake error");
  EXPECT_TRUE(all().empty());

  setBool("LogServerErrors", true);
  // Each message ends in exactly one line feed, whether or not the server gave one.
  for (const char* message : {"http: TLS handshake error", "http: TLS handshake error\n"}) {
    data::store::Halt();
    std::filesystem::remove_all("core/log.ds");
    logger(message);
    auto entries = all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Type, "server error");
    EXPECT_EQ(entries[0].Log, "http: TLS handshake error\n");
  }
}

TEST_F(LogTest, UnwritableLogGoesToStandardError) {
  // A plain file takes the name of the folder, so core/log.ds can't be created beneath it. The
  // temporary stream closes at the end of the statement, before the log is used.
  std::ofstream("core") << "not a folder";
  ::testing::internal::CaptureStderr();
  NewEntry("error", "lost entry");
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("Error can't log entry to tarnwick instance. Entry: lost entry error: "));
  EXPECT_THAT(said, HasSubstr("core/log.ds"));
  // Writers report the trouble on standard error, whereas a query hands it to its caller as an
  // error value.
  EXPECT_FALSE(Get(Iter{}).has_value());
}

// A damaged log file: writing never throws nor fails its caller, the lost entry goes to standard error
// naming the file, and a query gives an error value.
TEST_F(LogTest, DamagedLogNeverThrows) {
  std::filesystem::create_directory("core");
  // Server messages are off by default. Without this the logger call below would return before it
  // touched the damaged file.
  setBool("LogServerErrors", true);
  std::vector<std::pair<std::string, std::string>> stored;
  // Sixty distinct keys, seconds 00 to 59, each with a text of 200 characters, give at least
  // 12,000 bytes of stored data. Damages not marked large get the first pair only. The keys carry
  // their JSON quotes because they are written beneath the record layer.
  for (int i = 0; i < 60; ++i)
    stored.emplace_back(fmt::format(R"("2015-03-01T10:20:{:02}Z_error")", i),
                        WriteJson(Log{"2015-03-01T10:20:00Z", "error", std::string(200, 'x')}));
  for (const auto& damage : testing::CoreFileDamages()) {
    SCOPED_TRACE(damage.name);
    data::store::Halt();
    auto pairs = stored;
    if (!damage.large) pairs.resize(1);
    testing::WriteDamagedStore("core/log.ds", data::kLogDS, pairs, damage);

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(NewEntry("error", "lost entry"));
    EXPECT_NO_THROW(Error(tarnwick::Error("lost error")));
    EXPECT_NO_THROW(TWLogger()("lost server message"));
    EXPECT_NO_THROW((void)Get(Iter{}));
    std::string said = ::testing::internal::GetCapturedStderr();
    // Silence is accepted, as a damage need not stop a write. Once something is said, though, it
    // must include the full message for the lost entry and the file's name.
    if (!said.empty()) {
      EXPECT_THAT(said, HasSubstr("Error can't log entry to tarnwick instance. Entry: lost entry error: "));
      EXPECT_THAT(said, HasSubstr("core/log.ds"));
    }
  }
}

TEST_F(LogTest, Queries) {
  store("2015-02-28T23:59:59Z", "error", "e1");
  store("2015-03-01T00:00:00Z", "404", "n1");
  store("2015-03-01T10:20:30Z", "error", "e2");
  store("2015-03-02T08:00:00Z", "failure", "f1");
  store("2015-03-03T09:00:00Z", "error", "e3");
  store("2015-03-04T09:00:00Z", "error", "e4");

  // Bounds compare with keys as text, and a bare date sorts before every key of that day. From
  // "2015-03-01" therefore takes in n1 at midnight, while To "2015-03-03" leaves out e3, written
  // at 09:00 that day.
  struct Case {
    const char* what;
    // Members a case leaves out keep their defaults: no type filter, nothing skipped, and a Limit
    // of 0, which like a negative one means no limit.
    Iter iter;
    std::vector<std::string> texts;
  };
  // With no Order, the bounds set the direction: From "2015-03-03" and To "2015-03-01" walk down
  // through f1, e2, n1. With "asc" the same bounds are swapped first, giving n1, e2, f1. With
  // "dsc" and only From "2015-03-02", that bound is the lower end, so the walk starts at e4 and
  // stops after f1.
  const Case cases[] = {
      {"everything, oldest first", {}, {"e1", "n1", "e2", "f1", "e3", "e4"}},
      {"newest two errors", {.Type = "error", .Limit = 2, .Order = "dsc"}, {"e4", "e3"}},
      {"oldest error", {.Type = "error", .Limit = 1, .Order = "asc"}, {"e1"}},
      {"from the first second of a day", {.From = {R"("2015-03-01")"}}, {"n1", "e2", "f1", "e3", "e4"}},
      {"closed range", {.From = {R"("2015-03-01")"}, .To = {R"("2015-03-03")"}}, {"n1", "e2", "f1"}},
      {"from after to walks down",
       {.From = {R"("2015-03-03")"}, .To = {R"("2015-03-01")"}},
       {"f1", "e2", "n1"}},
      {"asc puts the bounds in order",
       {.From = {R"("2015-03-03")"}, .To = {R"("2015-03-01")"}, .Order = "asc"},
       {"n1", "e2", "f1"}},
      {"dsc from a lower bound", {.From = {R"("2015-03-02")"}, .Order = "dsc"}, {"e4", "e3", "f1"}},
      {"skip then limit", {.Skip = 2, .Limit = 3}, {"e2", "f1", "e3"}},
      {"skip counts matching entries only", {.Type = "error", .Skip = 1, .Limit = 2}, {"e2", "e3"}},
      {"negative limit means all", {.Type = "error", .Limit = -1}, {"e1", "e2", "e3", "e4"}},
      {"skip beyond the end", {.Skip = 10}, {}},
      {"no such type", {.Type = "authentication"}, {}},
      {"empty range", {.From = {R"("2016")"}, .To = {R"("2017")"}}, {}},
      // A missing bound is the last stored key: a start beyond it walks down to that key.
      {"from beyond the newest entry", {.From = {R"("2016")"}}, {"e4"}},
      {"newest first, whole log", {.Order = "dsc"}, {"e4", "e3", "f1", "e2", "n1", "e1"}},
  };
  for (const auto& c : cases) {
    auto got = Get(c.iter);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(texts(*got), c.texts) << c.what;
  }

  // An Order other than empty, "asc" or "dsc" is refused as a failure whose data is the whole
  // query, with unset bounds shown as null.
  auto bad = Get(Iter{.Type = "error", .Order = "up"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsFail(bad.error()));
  EXPECT_EQ(bad.error().Text(), "Invalid Order specified");
  EXPECT_EQ(json::serialize(bad.error().Data()),
            R"({"type":"error","from":null,"to":null,"skip":0,"limit":0,"order":"up"})");
}

TEST_F(LogTest, StoredFormsReadAsTheRecordReaderReadsThem) {
  ASSERT_TRUE(data::OpenCoreDS(data::kLogDS).has_value());  // makes the file
  // Opens the same log one layer lower, where Put takes key and value as raw JSON text, so that
  // forms the log would not write itself can be stored.
  auto file = data::store::Open(data::kLogDS);
  ASSERT_TRUE(file.has_value());
  // Whatever path reads them, the rules are the same: member names match in either case, the last
  // of a repeated member wins, a missing member reads as empty and an unknown one is ignored, even
  // with a "log" nested inside it.
  struct Case {
    const char* stored;
    Log read;
  } cases[] = {
      {R"({"when":"w","type":"t","log":"a \"quoted\" \u003cb\u003e line\n"})",
       {"w", "t", "a \"quoted\" <b> line\n"}},
      // The written form, read by the quick path: short escapes, bytes beyond ASCII as they are.
      {R"({"when":"2015-01-01T00:00:00Z","type":"error","log":"tab\tback\\slash\/ café\r\n"})",
       {"2015-01-01T00:00:00Z", "error", "tab\tback\\slash/ café\r\n"}},
      // Close to it, but not it: left to the full reader.
      {R"({"when":"w","type":"t","log":"x","log":"y"})", {"w", "t", "y"}},
      {R"({"when":"w","log":"x"})", {"w", "", "x"}},
      {R"({"when":"w","type":"t\u0041","log":"x"} )", {"w", "tA", "x"}},
      {R"({"When":"w","TYPE":"t","log":"x","extra":[1,{"log":"no"}]})", {"w", "t", "x"}},
      {R"( { "when" : "w" , "log":"x","log":"y" } )", {"w", "", "y"}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    // The key is the same each time, so every Put replaces the form before it and Get must find
    // exactly one entry.
    ASSERT_TRUE((*file)->Put(R"("2015-01-01_t")", c.stored).has_value());
    auto got = Get(Iter{});
    ASSERT_TRUE(got.has_value()) << c.stored << ": " << got.error().Text();
    EXPECT_THAT(*got, ElementsAre(c.read)) << c.stored;
  }
  // A number where text belongs, a bare string and a cut-off object. An entry that can't be read
  // fails the whole query; it is not skipped.
  for (const char* stored : {R"({"when":"w","type":"t","log":5})", R"("text")", R"({"when":"w")"}) {
    ASSERT_TRUE((*file)->Put(R"("2015-01-01_t")", stored).has_value());
    auto got = Get(Iter{});
    ASSERT_FALSE(got.has_value()) << stored;
    EXPECT_TRUE(got.error().Is(ErrorKind::JsonType) || got.error().Is(ErrorKind::JsonSyntax)) << stored;
  }
}

// With nothing stored there is no last key to stand in for a missing bound, yet each order must
// give an empty result and not an error.
TEST_F(LogTest, EmptyLogGivesNoEntries) {
  for (const char* order : {"", "asc", "dsc"}) {
    auto got = Get(Iter{.Order = order});
    ASSERT_TRUE(got.has_value()) << order;
    EXPECT_TRUE(got->empty());
  }
}

// From keeps the JSON text of its value, quotes included but without the spaces around it, which
// is the form the bounds in the query cases are written in. A bound that isn't given stays empty.
TEST(LogQueryJson, BoundsKeepTheirSourceText) {
  Iter iter;
  ASSERT_TRUE(
      ReadJson(std::string_view(R"({"TYPE":"error","from": "2015-03-01" ,"Limit":2,"order":"dsc"})"), iter)
          .has_value());
  EXPECT_EQ(iter.Type, "error");
  EXPECT_EQ(iter.From.text, R"("2015-03-01")");
  EXPECT_TRUE(iter.To.empty());
  EXPECT_EQ(iter.Limit, 2);
  EXPECT_EQ(iter.Order, "dsc");
}

}  // namespace
}  // namespace tarnwick::log
