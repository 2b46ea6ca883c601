#include "setting/setting.h"

#include "base/panic.h"
#include "data/datastore.h"
#include "data/store/store.h"
#include "setting/damaged_store.h"
#include "setting/data_dir_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace tarnwick::setting {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

class SettingTest : public testing::DataDirTest {
 protected:
  void TearDown() override {
    data::store::SetFileTimeout(std::chrono::seconds(60));
    DataDirTest::TearDown();
  }
};

TEST_F(SettingTest, FreshServerReadsDefaults) {
  auto all = All();
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->size(), 33u);
  EXPECT_EQ(DefaultNames().size(), 33u);
  for (const auto& name : DefaultNames()) {
    ASSERT_TRUE(all->contains(name)) << name;
    EXPECT_EQ(all->at(name).Value, settingDefault(name).Value) << name;
    EXPECT_FALSE(all->at(name).Description.empty()) << name;
  }

  EXPECT_TRUE(Bool("LogErrors"));
  EXPECT_FALSE(Bool("LogFailures"));
  EXPECT_EQ(Int("MinPasswordLength"), 8);
  EXPECT_EQ(Int64("MaxFileMemory"), 10485760);
  EXPECT_EQ(Float("PublicWriteRateLimit"), 30.0);
  EXPECT_EQ(String("404File"), "/core/v1/file/404.html");
  EXPECT_EQ(String("OrphanedPermissionOwner"), "");

  auto got = Get("DatastoreFileTimeout");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(WriteJson(*got),
            R"({"description":"The number of seconds of inactivity needed before a datastore file is )"
            R"(automatically closed. The higher the timeout the more resources needed to hold open more )"
            R"(files.  The lower the timeout the more clients will be waiting on locked files to be )"
            R"(opened.","value":60})");
}

TEST_F(SettingTest, SetStoresAndDefaultRestores) {
  ASSERT_TRUE(Set("MinPasswordLength", json::value(12)).has_value());
  EXPECT_EQ(Int("MinPasswordLength"), 12);
  auto all = All();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at("MinPasswordLength").Value, json::value(12));
  EXPECT_EQ(all->at("MinPasswordLength").Description, "Minimum length of new passwords.");

  // The stored form: the name as a JSON string, the setting with its description and value.
  auto ds = data::OpenCoreDS(data::kSettingsDS);
  ASSERT_TRUE(ds.has_value());
  auto raw = ds->MakeDatastore().Get(data::Key(R"("MinPasswordLength")"));
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(*raw, R"({"description":"Minimum length of new passwords.","value":12})");

  ASSERT_TRUE(Set("DefaultHomeApp", json::value("notes")).has_value());
  ASSERT_TRUE(Set("LogErrors", json::value(false)).has_value());
  EXPECT_EQ(String("DefaultHomeApp"), "notes");
  EXPECT_FALSE(Bool("LogErrors"));

  ASSERT_TRUE(Default("MinPasswordLength").has_value());
  EXPECT_EQ(Int("MinPasswordLength"), 8);
  // Resetting a setting that was never changed is no error.
  EXPECT_TRUE(Default("MinPasswordLength").has_value());
  EXPECT_FALSE(Bool("LogErrors"));
}

TEST_F(SettingTest, SetRefusesUnknownNamesAndWrongTypes) {
  struct Case {
    const char* name;
    json::value value;
    const char* message;
  };
  const Case cases[] = {
      {"MinPasswordLength", json::value("12"), "Invalid setting value type"},
      {"MinPasswordLength", json::value(true), "Invalid setting value type"},
      {"LogErrors", json::value(1), "Invalid setting value type"},
      {"LogErrors", json::value("true"), "Invalid setting value type"},
      {"404File", json::value(nullptr), "Invalid setting value type"},
      {"404File", json::array{"/x"}, "Invalid setting value type"},
      {"NoSuchSetting", json::value(1), "Invalid setting name"},
  };
  for (const auto& c : cases) {
    auto result = Set(c.name, c.value);
    ASSERT_FALSE(result.has_value()) << c.name << " " << json::serialize(c.value);
    EXPECT_TRUE(IsFail(result.error()));
    EXPECT_EQ(result.error().Text(), c.message);
    EXPECT_EQ(result.error().Data(),
              std::string_view(c.message) == "Invalid setting name" ? json::value(c.name) : c.value);
  }
  // Nothing was stored by the refused writes.
  EXPECT_EQ(Int("MinPasswordLength"), 8);
  EXPECT_TRUE(Bool("LogErrors"));
  EXPECT_EQ(String("404File"), "/core/v1/file/404.html");
}

TEST_F(SettingTest, NamesOutsideTheTable) {
  auto result = Default("NoSuchSetting");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsFail(result.error()));
  EXPECT_EQ(result.error().Text(), "Invalid setting name");
  EXPECT_EQ(result.error().Data(), json::value("NoSuchSetting"));

  try {
    (void)Get("NoSuchSetting");
    ADD_FAILURE() << "no fault raised";
  } catch (const Panic& fault) {
    EXPECT_STREQ(fault.what(), "Default setting NoSuchSetting not configured yet");
  }
  EXPECT_THROW((void)Bool("NoSuchSetting"), Panic);
  // A name a client sends is a failure instead.
  auto looked = Lookup("NoSuchSetting");
  ASSERT_FALSE(looked.has_value());
  EXPECT_TRUE(IsFail(looked.error()));
  EXPECT_EQ(looked.error().Text(), "Invalid setting name");
  EXPECT_EQ(looked.error().Data(), json::value("NoSuchSetting"));

  // A stored name that the table lacks is listed by All and removed by Default, which still fails.
  auto ds = data::OpenCoreDS(data::kSettingsDS);
  ASSERT_TRUE(ds.has_value());
  ASSERT_TRUE(ds->Put("Retired", json::value(json::object{{"value", "x"}})).has_value());
  // Written behind the registry's back, as another program would while the server keeps the file
  // closed: the registry reads it afresh once it reopens it.
  data::store::Close(data::kSettingsDS);
  auto all = All();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 34u);
  EXPECT_EQ(all->at("Retired").Value, json::value("x"));
  EXPECT_EQ(String("Retired"), "x");
  EXPECT_EQ(Lookup("Retired")->Value, json::value("x"));
  EXPECT_EQ(Lookup("MinPasswordLength")->Value, json::value(8));
  EXPECT_FALSE(Default("Retired").has_value());
  EXPECT_EQ(All()->size(), 33u);
}

// Reads are served from each thread's copy of the stored values; every way the file changes must
// reach them: a write here, on another thread, and the file replaced by a restore.
TEST_F(SettingTest, ReadsFollowWritesOnOtherThreadsAndAReplacedFile) {
  ASSERT_TRUE(Set("MinPasswordLength", json::value(12)).has_value());
  ASSERT_EQ(Int("MinPasswordLength"), 12);
  const std::string saved = (dir_ / "saved.ds").string();
  ASSERT_TRUE(data::CopySnapshot(data::kSettingsDS, saved, 0600).has_value());

  // Another thread changes and resets a value this thread has read.
  std::thread([] { ASSERT_TRUE(Set("MinPasswordLength", json::value(20)).has_value()); }).join();
  EXPECT_EQ(Int("MinPasswordLength"), 20);
  std::thread([] { ASSERT_TRUE(Default("MinPasswordLength").has_value()); }).join();
  EXPECT_EQ(Int("MinPasswordLength"), 8);
  std::thread reader([] { EXPECT_EQ(Int("MinPasswordLength"), 8); });
  reader.join();

  // A restore puts the saved file in place.
  ASSERT_TRUE(data::Replace(data::kSettingsDS, saved).has_value());
  EXPECT_EQ(Int("MinPasswordLength"), 12);
  EXPECT_EQ(Get("MinPasswordLength")->Value, json::value(12));
}

// Readers racing a writer: once the writer is done, no reader may hold on to an older value.
TEST_F(SettingTest, ReadersRacingAWriterEndOnItsLastValue) {
  constexpr int kReaders = 4;
  constexpr int kLast = 60;
  std::atomic<bool> written{false};
  std::latch started(kReaders + 1);
  std::vector<std::thread> readers;
  std::array<int, kReaders> seenLast{};
  std::array<bool, kReaders> wentBack{};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      started.arrive_and_wait();
      int previous = 0;
      while (!written.load()) {
        const int now = Int("MinPasswordLength");
        // The writer only raises it, so a reader never sees it fall.
        if (now < previous) wentBack[i] = true;
        previous = now;
      }
      seenLast[i] = Int("MinPasswordLength");
    });
  }
  started.arrive_and_wait();
  for (int v = 9; v <= kLast; ++v) ASSERT_TRUE(Set("MinPasswordLength", json::value(v)).has_value());
  written = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_FALSE(wentBack[i]) << "reader " << i;
    EXPECT_EQ(seenLast[i], kLast) << "reader " << i;
  }
}

TEST_F(SettingTest, StoredValueOfTheWrongTypeReadsAsTheDefaultAndIsSaidOnce) {
  // Written behind the registry's back (Set refuses it).
  auto ds = data::OpenCoreDS(data::kSettingsDS);
  ASSERT_TRUE(ds.has_value());
  ASSERT_TRUE(ds->Put("LogErrors", json::value(json::object{{"value", "no"}})).has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Bool("LogErrors"));
  EXPECT_TRUE(Bool("LogErrors"));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "Setting LogErrors holds a value of the wrong type in core/settings.ds; using its default\n");
}

TEST_F(SettingTest, NumbersAreDoublesTruncatedTowardZero) {
  ASSERT_TRUE(Set("RateLimitWait", json::value(-2.7)).has_value());
  EXPECT_EQ(Float("RateLimitWait"), -2.7);
  EXPECT_EQ(Int("RateLimitWait"), -2);
  EXPECT_EQ(Int64("RateLimitWait"), -2);

  // A whole number given as a double is written without an exponent.
  ASSERT_TRUE(Set("MaxOpenSessions", json::value(3.0)).has_value());
  EXPECT_THAT(WriteJson(*Get("MaxOpenSessions")), ::testing::EndsWith(R"("value":3})"));

  // Beyond the integer types the conversion saturates instead of overflowing.
  ASSERT_TRUE(Set("MaxFileMemory", json::value(1e30)).has_value());
  EXPECT_EQ(Int64("MaxFileMemory"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Int("MaxFileMemory"), std::numeric_limits<int>::max());
  ASSERT_TRUE(Set("MaxFileMemory", json::value(-1e30)).has_value());
  EXPECT_EQ(Int("MaxFileMemory"), std::numeric_limits<int>::min());
  ASSERT_TRUE(Set("MaxFileMemory", json::value(std::uint64_t{18446744073709551615u})).has_value());
  EXPECT_EQ(Int64("MaxFileMemory"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(SettingTest, FileTimeoutHookAppliesAtOnce) {
  ASSERT_TRUE(Set("DatastoreFileTimeout", json::value(5.9)).has_value());
  EXPECT_EQ(Float("DatastoreFileTimeout"), 5.9);
  EXPECT_EQ(data::store::Timeout(), std::chrono::seconds(5));

  // Start-up applies a stored value through the same hook.
  data::store::SetFileTimeout(std::chrono::seconds(60));
  InitSettings();
  EXPECT_EQ(data::store::Timeout(), std::chrono::seconds(5));

  ASSERT_TRUE(Default("DatastoreFileTimeout").has_value());
  EXPECT_EQ(data::store::Timeout(), std::chrono::seconds(60));
}

TEST_F(SettingTest, UnreadableDatastoreFallsBackToDefaults) {
  // A file where the core folder should be: the settings datastore can be neither made nor opened.
  std::ofstream("core") << "not a folder";
  EXPECT_FALSE(Get("LogErrors").has_value());
  EXPECT_FALSE(All().has_value());
  EXPECT_FALSE(Set("LogErrors", json::value(false)).has_value());
  EXPECT_FALSE(Default("LogErrors").has_value());

  // Said once, not at every read.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Bool("LogErrors"));
  EXPECT_FALSE(Bool("LogFailures"));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("Error getting setting LogErrors: "));
  EXPECT_EQ(said.find("Error getting setting LogFailures"), std::string::npos) << said;
}

std::vector<std::pair<std::string, std::string>> storedSettings(bool large) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {R"("LogErrors")", R"({"description":"d","value":false})"}};
  // Enough text for the bucket to take several leaf pages under a branch.
  for (int i = 0; large && i < 40; ++i)
    pairs.emplace_back(fmt::format(R"("Filler{:02}")", i),
                       fmt::format(R"({{"description":"{}","value":1}})", std::string(300, 'x')));
  return pairs;
}

TEST_F(SettingTest, DamagedFileAnswersDefaultsAndNamesTheFileOnce) {
  std::filesystem::create_directory("core");
  for (const auto& damage : testing::CoreFileDamages()) {
    SCOPED_TRACE(damage.name);
    data::store::Halt();
    testing::WriteDamagedStore("core/settings.ds", data::kSettingsDS, storedSettings(damage.large), damage);

    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NO_THROW(EXPECT_TRUE(Bool("LogErrors")));
      EXPECT_NO_THROW(EXPECT_EQ(Int("MinPasswordLength"), 8));
    }
    EXPECT_NO_THROW((void)Get("LogErrors"));
    EXPECT_NO_THROW((void)All());
    EXPECT_NO_THROW((void)Set("MinPasswordLength", json::value(9)));
    EXPECT_NO_THROW((void)Default("MinPasswordLength"));
    std::string said = ::testing::internal::GetCapturedStderr();
    // Each distinct failure is said once, naming the file.
    std::size_t lines = std::count(said.begin(), said.end(), '\n');
    EXPECT_LE(lines, 2u) << said;
    if (lines > 0) {
      EXPECT_THAT(said, HasSubstr("core/settings.ds")) << said;
    }
  }
}

TEST(SettingJson, ReadsMembersWithoutRegardToCase) {
  Setting s;
  ASSERT_TRUE(ReadJson(std::string_view(R"({"DESCRIPTION":"d","Value":1.5,"other":3})"), s).has_value());
  EXPECT_EQ(s.Description, "d");
  EXPECT_EQ(s.Value, json::value(1.5));
  EXPECT_EQ(WriteJson(Setting{}), "{}");
}

}  // namespace
}  // namespace tarnwick::setting
