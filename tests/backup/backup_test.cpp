// Backups and restores of core datastores: the zip's entries, the records, the failures that leave
// nothing behind, and restores that check every entry before anything changes.
#include "backup/backup.h"

#include "base/fileio.h"
#include "data/datastore.h"
#include "resource/resource.h"
#include "setting/data_dir_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::backup {
namespace {

namespace fs = std::filesystem;

// The entries of a zip file, name to content; each must be deflated.
std::map<std::string, std::string> entries(const std::string& path) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << path;
  // EXPECT_NE records the failure but does not leave the function, and an ASSERT cannot be used
  // where a value is returned, so this return keeps the null archive away from the calls below.
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // The buffer takes its length from the entry's uncompressed size, so one zip_fread must
    // deliver the whole entry; a short read or an error of -1 fails the comparison.
    std::string content(st.size, '\0');
    EXPECT_EQ(zip_fread(f, content.data(), content.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[st.name] = content;
  }
  // The archive was only read, so it is closed with nothing to write back. The map holds its own
  // copies of names and contents and outlives it.
  zip_discard(za);
  return out;
}

// Writes a zip of the given entries.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : files) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `files` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive reaches the disk here. A failed ASSERT returns from this helper only; the calling
  // test goes on.
  ASSERT_EQ(zip_close(za), 0);
}

// Starts each test with two seeded datastores, user with ann = "first" and log with entry = "one",
// so a test can change a value and tell by reading it which state is live. The base SetUp runs
// first, before any folder or datastore is touched.
class BackupTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories("file/backups");
    put(data::kUserDS, "ann", "first");
    put(data::kLogDS, "entry", "one");
  }
  static void put(std::string_view ds, const std::string& key, const std::string& value) {
    auto core = data::OpenCoreDS(ds);
    ASSERT_TRUE(core.has_value());
    ASSERT_TRUE(core->Put(key, value).has_value());
  }
  static std::string get(std::string_view ds, const std::string& key) {
    auto core = data::OpenCoreDS(ds);
    std::string value;
    // One marker covers both a datastore that does not open and a key that cannot be read.
    if (!core || !core->Get(key, value)) return "<none>";
    return value;
  }
  static resource::File file(const std::string& url) { return *resource::NewFile(url); }
};

TEST_F(BackupTest, NewWritesOneEntryPerDatastoreAndRecordsIt) {
  // One name comes without the .ds suffix and one with it; both must be accepted and both entries
  // must carry it.
  ASSERT_TRUE(New(file("/v1/file/backups/two.zip"), {"user", "log.ds"}, "bob").has_value());
  auto zip = entries("file/backups/two.zip");
  ASSERT_EQ(zip.size(), 2u);
  for (const auto& [name, content] : zip) {
    // CheckFile takes a path, so the entry's bytes go to a file of their own, such as
    // copy-user.ds, and are checked as the datastore core/user.ds.
    const std::string copy = "copy-" + name;
    ASSERT_TRUE(resource::WriteFile(content, copy, false, {}).has_value());
    EXPECT_TRUE(data::CheckFile(copy, "core/" + name).has_value()) << name;
  }
  // An empty list of names selects all core datastores, among them backup.ds, which SetUp does not
  // write.
  ASSERT_TRUE(New(file("/v1/file/backups/all.zip"), {}, "bob").has_value());
  auto all = entries("file/backups/all.zip");
  EXPECT_TRUE(all.contains("user.ds") && all.contains("log.ds") && all.contains("backup.ds"));

  auto list = Get("", "");
  ASSERT_TRUE(list.has_value());
  ASSERT_FALSE(list->empty());
  // The second backup was recorded last, so it stands at the end of the list.
  EXPECT_EQ(list->back().File, "/v1/file/backups/all.zip");
  EXPECT_EQ(list->back().Who, "bob");
  // Later "from" than "to": the walk goes downwards, both bounds included.
  auto down = Get("9999", "9998");
  ASSERT_TRUE(down.has_value());
  // No record lies between these bounds. That is a success with an empty list, not an error.
  EXPECT_EQ(WriteJson(*down), "[]");
  // Walking down from the newest record must give that record first, which shows that the upper
  // bound is included.
  auto range = Get(list->back().When, "0000");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->front().When, list->back().When);
}

TEST_F(BackupTest, FailuresLeaveNoZipBehind) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  } cases[] = {
      {{"user", "nosuch"}, "Invalid Datastore for backup."},
      {{"../file/x"}, "Invalid Datastore for backup."},
      {{".."}, "Invalid Datastore for backup."},
  };
  // The first case puts a good name before an unknown one, so a valid start must not leave a
  // partial zip. The other two are names that lead out of the core folder.
  for (const Case& c : cases) {
    auto made = New(file("/v1/file/backups/bad.zip"), c.names, "bob");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.message);
    EXPECT_FALSE(fs::exists("file/backups/bad.zip"));
  }
  ASSERT_TRUE(New(file("/v1/file/backups/b.zip"), {"user"}, "bob").has_value());
  // A second backup to the same path must be refused, not written over the first.
  auto again = New(file("/v1/file/backups/b.zip"), {"user"}, "bob");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Backup file already exists");
  // Nothing but datastores is left in the core folder.
  for (const auto& entry : fs::directory_iterator("core")) EXPECT_EQ(entry.path().extension(), ".ds");
}

TEST_F(BackupTest, RestoreUndoesAChangeAndKeepsTheReplacedFiles) {
  // The zip holds user and log, but only user is asked for below, so the result may list user.ds
  // alone.
  ASSERT_TRUE(New(file("/v1/file/backups/before.zip"), {"user", "log"}, "bob").has_value());
  put(data::kUserDS, "ann", "changed");
  put(data::kUserDS, "new", "x");
  auto restored =
      Restore(file("/v1/file/backups/before.zip"), {"user"}, file("/v1/file/backups/undo.zip"), "bob");
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(restored->Datastores, std::vector<std::string>{"user.ds"});
  EXPECT_EQ(restored->Undo, "/v1/file/backups/undo.zip");
  EXPECT_EQ(get(data::kUserDS, "ann"), "first");
  // The key was added after the backup. It disappears because a restore replaces the whole
  // datastore and does not merge keys into it.
  EXPECT_EQ(get(data::kUserDS, "new"), "<none>");
  // The undo backup brings the change back.
  ASSERT_TRUE(
      Restore(file("/v1/file/backups/undo.zip"), {}, file("/v1/file/backups/undo2.zip"), "bob").has_value());
  EXPECT_EQ(get(data::kUserDS, "ann"), "changed");
}

TEST_F(BackupTest, BadArchivesChangeNothing) {
  ASSERT_TRUE(New(file("/v1/file/backups/good.zip"), {"user"}, "bob").has_value());
  std::string good = entries("file/backups/good.zip").at("user.ds");
  // The good zip holds "first" and the live datastore now holds "changed", so a restore that
  // slipped through would show in the value read after each case.
  put(data::kUserDS, "ann", "changed");
  std::string damaged = good;
  // Swaps the first 64 bytes for 64 x's. The length and the rest stay those of a real datastore.
  damaged.replace(0, 64, 64, 'x');
  std::string wrongBucket;  // a sound file of another datastore
  ASSERT_TRUE(New(file("/v1/file/backups/log.zip"), {"log"}, "bob").has_value());
  wrongBucket = entries("file/backups/log.zip").at("log.ds");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  } cases[] = {
      {"damaged entry", {{"user.ds", damaged}}, "Invalid Datastore file"},
      {"foreign file", {{"user.ds", "plain text"}}, "Invalid Datastore file"},
      {"another datastore's file", {{"user.ds", wrongBucket}}, "Invalid Datastore file"},
      {"entry outside the folder", {{"../user.ds", good}}, "Invalid Datastore for backup."},
      {"a sound entry beside a bad one",
       {{"log.ds", wrongBucket}, {"user.ds", "junk"}},
       "Invalid Datastore file"},
      {"no datastore", {{"readme.txt", "hi"}}, "Invalid Datastore for backup."},
  };
  for (const Case& c : cases) {
    // The archive is truncated on opening, so each case sees its own entries and none from the
    // case before.
    writeZip("file/backups/case.zip", c.files);
    auto restored = Restore(file("/v1/file/backups/case.zip"), {}, file("/v1/file/backups/undo.zip"), "bob");
    ASSERT_FALSE(restored.has_value()) << c.what;
    EXPECT_EQ(restored.error().Text(), c.message) << c.what;
    EXPECT_EQ(get(data::kUserDS, "ann"), "changed") << c.what;
    // A refused restore leaves no undo backup either, and the next case uses the same name again.
    EXPECT_FALSE(fs::exists("file/backups/undo.zip")) << c.what;
  }
  ASSERT_TRUE(resource::WriteFile("not a zip", "file/backups/text.zip", false, {}).has_value());
  auto notZip = Restore(file("/v1/file/backups/text.zip"), {}, file("/v1/file/backups/undo.zip"), "bob");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_EQ(notZip.error().Text(), "Invalid backup file");
  // The archive is sound but holds only user.ds, so asking it for log must fail.
  auto missing =
      Restore(file("/v1/file/backups/good.zip"), {"log"}, file("/v1/file/backups/undo.zip"), "bob");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Invalid Datastore for backup.");
  for (const auto& entry : fs::directory_iterator("core")) EXPECT_EQ(entry.path().extension(), ".ds");
}

}  // namespace
}  // namespace tarnwick::backup
