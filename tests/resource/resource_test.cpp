/*
 * Checks how URL paths become entries under the data directory, and what happens to those entries
 * and their permission records when they are listed, moved or written. The fixture prepares a
 * small tree with one user, and its helpers put content on disk directly, so a test can set up a
 * state without the functions it checks. A File made from a URL is a snapshot: tests that change
 * the disk or a record build a new File to see the change. Writes take either a text or a source
 * that is called repeatedly, and the tests use such sources to look at the disk, fail or wait in
 * the middle of a write.
 */
#include "resource/resource.h"

#include "base/fileio.h"
#include "data/datastore.h"
#include "setting/data_dir_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::resource {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using permission::Permission;
using permission::Requester;

// Paths without a leading slash, such as file/a.txt, are resolved against the working directory,
// which has to be the data directory for a File and these helpers to mean the same entry.
class ResourceTest : public testing::DataDirTest {
 protected:
  // Tests count on exactly this start: the listings of file/ expect a.txt and sub beside what they
  // add, and the size checks expect the three bytes of "old". Another entry here would break those
  // lists.
  void SetUp() override {
    DataDirTest::SetUp();
    auto users = data::OpenCoreDS(data::kUserDS);
    ASSERT_TRUE(users.has_value());
    ASSERT_TRUE(users->Put("bob", json::object{{"name", "bob"}}).has_value());
    fs::create_directories("file/sub");
    fs::create_directories("datastore");
    fs::create_directories("docs/guide");
    write("file/a.txt", "old");
  }

  // Rewrites the file in place and stores no permission record, so the entry has no owner until
  // own() is called for it.
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // A failed read comes back as its error text in angle brackets, so a comparison fails with the
  // reason in its message instead of reading a value that is not there.
  static std::string read(const std::string& path) {
    auto text = ReadWholeFile(path);
    return text ? *text : "<" + text.error().Text() + ">";
  }
  // ASSERT cannot be used in a function that returns a value, so a refused URL is recorded as a
  // failure and the File of "/" stands in to let the test go on. Each call makes a fresh snapshot.
  static File file(std::string_view url) {
    auto f = NewFile(url);
    EXPECT_TRUE(f.has_value()) << url << ": " << f.error().Text();
    return f.has_value() ? *f : *NewFile("/");
  }
  // The ASSERT ends this helper but not the calling test, which goes on with the failure recorded.
  static void own(std::string_view url, const Permission& prm) {
    ASSERT_TRUE(permission::Set(file(url), prm).has_value()) << url;
  }
  // Reads the record by its ID, without a File, so it can also show whether a record is left for
  // an entry that has gone. A read that fails gives "none".
  static std::string stored(const std::string& id) {
    auto ds = data::OpenCoreDS(data::kPermissionDS);
    EXPECT_TRUE(ds.has_value());
    auto text = ds->GetText(id);
    return text ? *text : "none";
  }
  // Sorted, so that expectations do not depend on the order in which Children gives the entries.
  static std::vector<std::string> names(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Name());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lists what is really on disk, temporary files included, which Children leaves out. Directory
  // iteration has no fixed order, hence the sort.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ResourceTest, URLPathsMapToPathsUnderTheDataDirectory) {
  fs::create_directories("application/app1/file");
  struct Case {
    const char* url;
    const char* filepath;
    const char* id;
    bool filePath;
    bool rootPath;
    const char* cleanURL;  // with the "/" of a folder
  };
  // Paths are cleaned before they are mapped: "/v1/datastore/../file/a.txt" becomes
  // "/v1/file/a.txt" and so file/a.txt. Below an application the name moves into the path:
  // "/app1/v1/file/x.js" gives application/app1/file/x.js, while "/app1/index.html", having no v1,
  // gives application/app1/application/index.html. The root folders have an empty ID.
  const Case cases[] = {
      {"", ".", "", false, false, "/"},
      {"/", ".", "", false, false, "/"},
      {"/v1/file/a.txt", "file/a.txt", "file/a.txt", true, false, "/v1/file/a.txt"},
      {"/v1/file/", "file", "", true, true, "/v1/file/"},
      {"/v1/file", "file", "", true, true, "/v1/file/"},
      {"/v1/file/sub", "file/sub", "file/sub", true, false, "/v1/file/sub/"},
      {"/v1/file//sub/./", "file/sub", "file/sub", true, false, "/v1/file/sub/"},
      {"/v1/datastore/../file/a.txt", "file/a.txt", "file/a.txt", true, false, "/v1/file/a.txt"},
      {"/v1/datastore/x.ds", "datastore/x.ds", "datastore/x.ds", false, false, "/v1/datastore/x.ds"},
      {"/v1/datastore/", "datastore", "", false, true, "/v1/datastore/"},
      {"/v1/properties/file/a", "file/a", "file/a", false, false, "/v1/properties/file/a"},
      {"/v1/properties/datastore/x.ds", "datastore/x.ds", "datastore/x.ds", false, false,
       "/v1/properties/datastore/x.ds"},
      {"/v1/auth/", ".", "", false, true, "/v1/auth/"},
      {"/v1/FILE/a", "file/a", "file/a", false, false, "/v1/FILE/a"},
      {"/docs/guide/intro.md", "docs/guide/intro.md", "docs/guide/intro.md", false, false,
       "/docs/guide/intro.md"},
      {"/app1/v1/file/x.js", "application/app1/file/x.js", "application/app1/file/x.js", true, false,
       "/app1/v1/file/x.js"},
      {"/app1/v1/file/", "application/app1/file", "", true, true, "/app1/v1/file/"},
      {"/app1/v1/datastore/d.ds", "application/app1/datastore/d.ds", "application/app1/datastore/d.ds", false,
       false, "/app1/v1/datastore/d.ds"},
      {"/app1/index.html", "application/app1/application/index.html",
       "application/app1/application/index.html", false, false, "/app1/index.html"},
  };
  for (const auto& c : cases) {
    File f = file(c.url);
    EXPECT_EQ(f.URL(), c.cleanURL) << c.url;
    EXPECT_EQ(f.Filepath(), c.filepath) << c.url;
    EXPECT_EQ(f.ID(), c.id) << c.url;
    // "/v1/FILE/a" maps to file/a and yet is no file path, so the kind is decided with regard to
    // case although the mapping is not.
    EXPECT_EQ(IsFilePath(f.URL()), c.filePath) << c.url;
    // In this table whatever is not a file path counts as a datastore, the docs and "/" included.
    EXPECT_EQ(f.IsDatastore(), !c.filePath) << c.url;
    // Takes the URL as it was sent, not the cleaned one, so "/v1/file" must be known as a root
    // with and without its final slash.
    EXPECT_EQ(IsRootPath(c.url), c.rootPath) << c.url;
  }
}

// URL paths arrive unescaped; whatever they hold, the mapped path stays inside the data directory. The
// table names real entries outside it, which no case may reach.
TEST_F(ResourceTest, NoURLPathReachesOutsideTheDataDirectory) {
  // A sibling of the data directory, named after it: one ".." too many in a mapped path would lead
  // to a real file, and the existence check below would notice.
  fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
  fs::create_directories(outside);
  write((outside / "secret").string(), "secret");
  std::string out = outside.filename().string();
  struct Case {
    std::string url;
    std::string filepath;
  };
  // Surplus ".." elements stop at "/", and what remains is read as an application path.
  // "/v1/file/../../etc/passwd" cleans to "/etc/passwd", so etc is taken as an application's name
  // and the result is application/etc/application/passwd. With one element left, as in "/x", the
  // result is application/x.
  const std::vector<Case> cases = {
      {"/v1/file/../../" + out + "/secret", "application/" + out + "/application/secret"},
      {"/v1/file/a/../../../x", "application/x"},
      {"/../../../../etc/passwd", "application/etc/application/passwd"},
      {"/v1/file/../../../../etc/passwd", "application/etc/application/passwd"},
      {"//etc/passwd", "application/etc/application/passwd"},
      {"/v1/datastore/../../../../../../etc/passwd", "application/etc/application/passwd"},
      {"/v1/properties/file/../../../etc/shadow", "application/etc/application/shadow"},
      {"/docs/../../../etc/passwd", "application/etc/application/passwd"},
      {"/docs/guide/../../..", "."},
      {"/app1/../../..", "."},
      {"/v1/file/./././../", "."},
      // Escapes that were not decoded are names, never separators or dots.
      {"/v1/file/%2e%2e/%2e%2e/etc/passwd", "file/%2e%2e/%2e%2e/etc/passwd"},
      {"/v1/file/..%2f..%2fetc%2fpasswd", "file/..%2f..%2fetc%2fpasswd"},
      {"/v1/file/%2E%2E%2F%2E%2E", "file/%2E%2E%2F%2E%2E"},
      // Decoded encoded slashes and backslashes.
      {"/v1/file/a/..//..//..//" + out, "application/" + out},
      {"/v1/file/..\\..\\" + out, "file/..\\..\\" + out},
      {"/v1/file/..../....//", "file/..../...."},
      {"/v1/file/...", "file/..."},
  };
  for (const auto& c : cases) {
    File f = file(c.url);
    EXPECT_EQ(f.Filepath(), c.filepath) << c.url;
    EXPECT_FALSE(f.Filepath().starts_with("/") || f.Filepath().starts_with("..")) << c.url;
    // The cases that collapse to "." name the data directory itself, which exists; the others must
    // name nothing that exists.
    EXPECT_FALSE(f.Exists() && f.Filepath() != ".") << c.url;
  }
  // A NUL byte (an unescaped %00) is refused: no entry can hold one.
  for (std::string url : {std::string("/v1/file/a.txt\0/../../x", 23), std::string("/v1/file/\0", 10)}) {
    // The lengths are given because a C string would end at the NUL: 14 characters before it, the
    // NUL and 8 after it make 23. NewFile is called directly, as file() would count the expected
    // refusal as a failure.
    auto f = NewFile(url);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(IsFail(f.error()));
    EXPECT_EQ(f.error().Text(), "Invalid resource path");
  }
  fs::remove_all(outside);
}

// The mapping keeps the text of a path inside the data directory, but a link placed there is
// followed like any folder or file.
TEST_F(ResourceTest, ASymlinkTheOwnerPutInsideIsFollowed) {
  fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-shared");
  fs::create_directories(outside);
  write((outside / "x.txt").string(), "12345");
  fs::create_directory_symlink(outside, "file/shared");
  File f = file("/v1/file/shared/x.txt");
  EXPECT_TRUE(f.Exists());
  // The five bytes of "12345" in the target, not the size of a link.
  EXPECT_EQ(f.Size(), 5);
  EXPECT_TRUE(file("/v1/file/shared").IsDir());

  // Writes go through the links too: into a linked folder, and onto a linked file.
  ASSERT_TRUE(WriteFile("new", "file/shared/y.txt", false, TimePoint()).has_value());
  EXPECT_EQ(read((outside / "y.txt").string()), "new");
  fs::create_symlink(outside / "x.txt", "file/x-link.txt");
  // Renaming a finished file onto the link's own path would replace the link and leave the target
  // unchanged. The new content must reach the target, and the link must still be a link
  // afterwards.
  ASSERT_TRUE(WriteFile("replaced", "file/x-link.txt", true, TimePoint()).has_value());
  EXPECT_EQ(read((outside / "x.txt").string()), "replaced");
  EXPECT_TRUE(fs::is_symlink("file/x-link.txt"));
  fs::remove_all(outside);
}

TEST_F(ResourceTest, SnapshotOfTheEntry) {
  File dir = file("/v1/file/sub");
  EXPECT_TRUE(dir.IsDir());
  EXPECT_EQ(dir.URL(), "/v1/file/sub/");
  EXPECT_EQ(dir.Size(), 0);
  File missing = file("/v1/file/docs");
  // A path that names nothing still gives a valid File; it reports an empty time, size 0 and no
  // file info rather than an error.
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.URL(), "/v1/file/docs");
  EXPECT_EQ(missing.Modified(), "");
  EXPECT_EQ(missing.Size(), 0);
  EXPECT_FALSE(missing.FileInfo().has_value());

  File a = file("/v1/file/a.txt");
  EXPECT_EQ(a.Size(), 3);
  EXPECT_EQ(a.Name(), "a.txt");
  // Whole seconds with "Z" or a numeric offset; a fraction of a second would not match.
  EXPECT_THAT(a.Modified(),
              ::testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})"));
  write("file/a.txt", "changed later");
  // The file now holds 13 bytes, but the size was taken when the File was made.
  EXPECT_EQ(a.Size(), 3) << "not refreshed";

  auto parent = a.Parent();
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->URL(), "/v1/file/");
  // Going up from "/v1/file/" leads to "/v1", which has no folder of its own and maps to the data
  // directory, ".".
  auto top = file("/v1/file/").Parent();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->Filepath(), ".");
  EXPECT_EQ(top->Name(), ".");
  EXPECT_TRUE(top->IsHidden());

  auto fromProperty = NewFileFromProperty("/v1/properties/file/a.txt");
  ASSERT_TRUE(fromProperty.has_value());
  EXPECT_EQ(fromProperty->URL(), "/v1/file/a.txt");
  // A properties URL and the plain one share an ID, and so the permission record stored under it.
  EXPECT_EQ(fromProperty->ID(), file("/v1/properties/file/a.txt").ID());
  auto appProperty = NewFileFromProperty("/app1/v1/properties/datastore/x.ds");
  ASSERT_TRUE(appProperty.has_value());
  EXPECT_EQ(appProperty->URL(), "/app1/v1/datastore/x.ds");
}

TEST_F(ResourceTest, KindsOfPaths) {
  write("datastore/.cache.ds", "");
  write("file/.profile", "");
  // A leading dot hides a datastore entry but not one under file/. The data directory itself is
  // hidden as well.
  EXPECT_TRUE(file("/v1/datastore/.cache.ds").IsHidden());
  EXPECT_FALSE(file("/v1/file/.profile").IsHidden());
  EXPECT_TRUE(file("/").IsHidden());

  // "docs" is restricted with whatever follows it here and with or without a leading slash, but
  // "v1" only as a whole: "v1/x" is open. Case counts, so "V1" and "Docs" are open too.
  for (const char* restricted : {"v1", "docs", "docs/x", "/docs/x"})
    EXPECT_TRUE(IsRestrictedPath(restricted));
  for (const char* open : {"V1", "Docs", "app1", "v1/x", ""}) EXPECT_FALSE(IsRestrictedPath(open)) << open;
  EXPECT_TRUE(IsDocPath("/docs/a.md"));
  EXPECT_FALSE(IsDocPath("/DOCS/a.md"));
}

TEST_F(ResourceTest, EffectivePermissions) {
  write("file/sub/b.txt", "b");
  write("datastore/.cache.ds", "");
  write("docs/guide/intro.md", "# hi");
  own("/v1/file/a.txt", {.Owner = "bob", .Public = "r", .Private = "rw"});
  // Grants the public a lot on purpose: the empty permission expected below then shows that the
  // record is ignored, not that it is missing.
  own("/v1/datastore/.cache.ds", {.Owner = "bob", .Public = "rw"});
  const std::optional<Requester> bob = Requester{"bob", false};
  // The flag, not the name "root", is what sets this requester apart from bob.
  const std::optional<Requester> admin = Requester{"root", true};

  struct Case {
    const char* url;
    Permission want;
  };
  const Case cases[] = {
      {"/v1/file/a.txt", {.Owner = "bob", .Public = "r", .Private = "rw"}},
      {"/v1/file/", {.Friend = "r", .Private = "r", .admin = "rw"}},
      {"/app1/v1/file/", {}},  // missing: nothing
      {"/v1/datastore/", {.Friend = "rw"}},
      {"/v1/datastore/.cache.ds", {}},  // hidden: its stored record does not count
      {"/docs/guide/intro.md", {.Public = "r"}},
      {"/v1/file/missing.txt", {}},
      {"/v1/file/sub/b.txt", {}},  // an orphan
      {"/", {}},
      {"/v1", {}},
  };
  for (const auto& c : cases) {
    File f = file(c.url);
    auto prm = f.Permission();
    // Having no permission is an empty Permission, not an error, also for missing entries and for
    // files without a record.
    ASSERT_TRUE(prm.has_value()) << c.url << ": " << prm.error().Text();
    EXPECT_EQ(*prm, c.want) << c.url;
  }
  auto root = file("/v1/file/").Permission();
  // Writing to the root folder rests on its admin "rw"; bob, a known user, gets no more than the
  // "r" of Friend.
  EXPECT_TRUE(root->CanWrite(admin));
  EXPECT_FALSE(root->CanWrite(bob));
  EXPECT_TRUE(root->CanRead(bob));

  // Fetched once per File.
  File a = file("/v1/file/a.txt");
  ASSERT_TRUE(a.Permission().has_value());
  // The record loses its public "r" after the first Permission call on a. That File keeps the
  // answer it fetched, while a new one reads the changed record.
  own("/v1/file/a.txt", {.Owner = "bob"});
  EXPECT_EQ(a.Permission()->Public, "r");
  EXPECT_EQ(file("/v1/file/a.txt").Permission()->Public, "");
}

TEST_F(ResourceTest, ChildrenListExistingEntriesButNoTemporaryFiles) {
  write("file/sub/b.txt", "b");
  write("file/sub/.hidden", "h");
  // The prefix .tarnwick-tmp- marks a write in progress. Such a file must stay out of listings,
  // whereas other dot files such as .hidden are listed.
  write("file/sub/.tarnwick-tmp-0123456789abcdef", "partial");
  fs::create_directories("file/sub/inner");
  auto children = file("/v1/file/sub").Children();
  ASSERT_TRUE(children.has_value());
  EXPECT_THAT(names(*children), ::testing::ElementsAre(".hidden", "b.txt", "inner"));
  for (const auto& child : *children) EXPECT_TRUE(child.URL().starts_with("/v1/file/sub/")) << child.URL();
  // A child is the File its URL names, whatever kind of folder lists it.
  write("application/app1/file/c.txt", "c");
  for (const char* folder : {"/v1/file/sub/", "/v1/file/", "/v1/file", "/app1/v1/file/", "/v1/datastore/"}) {
    // Each child is compared with a File made anew from its URL, so a listing that builds its
    // children by another route cannot drift from NewFile in path, ID, size or visibility.
    for (const File& child : *file(folder).Children()) {
      File named = file(child.URL());
      SCOPED_TRACE(child.URL());
      EXPECT_EQ(child.URL(), named.URL());
      EXPECT_EQ(child.Filepath(), named.Filepath());
      EXPECT_EQ(child.ID(), named.ID());
      EXPECT_EQ(child.IsDir(), named.IsDir());
      EXPECT_EQ(child.Size(), named.Size());
      EXPECT_EQ(child.IsHidden(), named.IsHidden());
    }
  }

  write("datastore/.cache.ds", "");
  write("datastore/x.ds", "");
  auto stores = file("/v1/datastore/").Children();
  ASSERT_TRUE(stores.has_value());
  EXPECT_THAT(names(*stores), ::testing::ElementsAre(".cache.ds", "x.ds")) << "hidden datastores are counted";

  fs::create_directories("datastore/.secret");
  write("datastore/.secret/y.ds", "");
  EXPECT_TRUE(file("/v1/datastore/.secret").Children()->empty()) << "a hidden folder shows nothing";
  // Asking a plain file for its children succeeds with an empty list.
  EXPECT_TRUE(file("/v1/file/a.txt").Children()->empty());

  File temporary = file("/v1/file/sub/.tarnwick-tmp-0123456789abcdef");
  EXPECT_EQ(*temporary.Permission(), Permission{}) << "temporary files grant nothing";
}

TEST_F(ResourceTest, MoveTakesThePermissionRecordsAlong) {
  write("file/sub/b.txt", "b");
  fs::create_directories("file/sub/inner");
  write("file/sub/inner/c.txt", "c");
  const Permission mine{.Owner = "bob", .Private = "rw"};
  // Move needs a record for each entry below the folder, so the inner ones are owned too and not
  // just the folder.
  for (const char* url :
       {"/v1/file/sub", "/v1/file/sub/b.txt", "/v1/file/sub/inner", "/v1/file/sub/inner/c.txt"})
    own(url, mine);

  ASSERT_TRUE(file("/v1/file/sub").Move(file("/v1/file/moved")).has_value());
  EXPECT_EQ(read("file/moved/inner/c.txt"), "c");
  // Records are keyed by ID, so each one has to move to a new key: file/sub/inner/c.txt becomes
  // file/moved/inner/c.txt. The old keys must go, or a later file of that name would inherit bob's
  // rights.
  for (const char* id : {"file/moved", "file/moved/b.txt", "file/moved/inner", "file/moved/inner/c.txt"})
    EXPECT_EQ(stored(id), R"({"owner":"bob","private":"rw"})") << id;
  for (const char* id : {"file/sub", "file/sub/b.txt", "file/sub/inner/c.txt"})
    EXPECT_EQ(stored(id), "none") << id;
}

TEST_F(ResourceTest, AFailedMoveLeavesTheRecordsWithTheEntryThatExists) {
  write("file/sub/b.txt", "b");
  write("file/b.txt", "other");
  const Permission mine{.Owner = "bob", .Private = "rw"};
  own("/v1/file/sub", mine);
  own("/v1/file/sub/b.txt", mine);
  own("/v1/file/a.txt", mine);

  // The destination's folder is missing.
  auto missing = file("/v1/file/sub").Move(file("/v1/file/nowhere/sub"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Text();
  // The destination exists: it is not replaced.
  auto exists = file("/v1/file/a.txt").Move(file("/v1/file/b.txt"));
  ASSERT_FALSE(exists.has_value());
  // A plain rename would silently replace the destination; the move has to report EEXIST and leave
  // both files as they were.
  EXPECT_EQ(exists.error().Errno(), EEXIST);
  EXPECT_EQ(read("file/b.txt"), "other");
  EXPECT_EQ(read("file/a.txt"), "old");
  // A child without a record stops the walk before the rename.
  write("file/sub/orphan.txt", "o");
  EXPECT_FALSE(file("/v1/file/sub").Move(file("/v1/file/elsewhere")).has_value());
  EXPECT_TRUE(fs::exists("file/sub/orphan.txt"));

  for (const char* id : {"file/sub", "file/sub/b.txt", "file/a.txt"})
    EXPECT_EQ(stored(id), R"({"owner":"bob","private":"rw"})") << id;
  // No record may be left under a destination. One under file/b.txt, for instance, would make bob
  // the owner of a file that was never his.
  for (const char* id :
       {"file/nowhere/sub", "file/nowhere/sub/b.txt", "file/b.txt", "file/elsewhere", "file/elsewhere/b.txt"})
    EXPECT_EQ(stored(id), "none") << id;
}

TEST_F(ResourceTest, WriteFileCreatesReplacesAndRefuses) {
  ASSERT_TRUE(WriteFile("new content", "file/sub/n.txt", false, TimePoint()).has_value());
  EXPECT_EQ(read("file/sub/n.txt"), "new content");

  auto refused = WriteFile("clobber", "file/a.txt", false, TimePoint());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsFail(refused.error()));
  EXPECT_EQ(refused.error().Text(), "File already exists");
  // The refusal carries the bare name, not the path under the data directory.
  EXPECT_EQ(refused.error().Data(), json::value("a.txt"));
  EXPECT_EQ(read("file/a.txt"), "old");

  ::chmod("file/a.txt", 0640);
  // New content is prepared in a temporary file, which has a mode of its own, so the 0640 of the
  // old file must be carried over.
  ASSERT_TRUE(WriteFile("replaced", "file/a.txt", true, TimePoint()).has_value());
  EXPECT_EQ(read("file/a.txt"), "replaced");
  EXPECT_EQ(fs::status("file/a.txt").permissions() & fs::perms::all, fs::perms(0640)) << "mode kept";

  std::string big(300 * 1000, 'x');
  // A mark every 997 bytes, 'a' at 0, 'j' at 997, 's' at 1994, so that a block lost, repeated or
  // put in the wrong place changes the content and not just a run of equal bytes.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(big, "file/big.bin", false, TimePoint()).has_value());
  EXPECT_EQ(read("file/big.bin"), big);

  // A file of this name would be missing from listings and deleted at the next start-up, so it
  // cannot be created.
  auto reserved = WriteFile("x", "file/.tarnwick-tmp-1", false, TimePoint());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().Text(), "File name is reserved");
  auto noFolder = WriteFile("x", "file/none/x.txt", false, TimePoint());
  ASSERT_FALSE(noFolder.has_value());
  // A missing folder is an ordinary error, unlike the two refusals that IsFail recognises by their
  // message to the caller. The folder is not created either, as the listing below shows.
  EXPECT_FALSE(IsFail(noFolder.error()));
  EXPECT_THAT(entries("file"), ::testing::ElementsAre("a.txt", "big.bin", "sub"))
      << "no temporary file stays";
}

TEST_F(ResourceTest, WriteFileSetsTheModificationTimeOfNewFilesOnly) {
  TimePoint when = ModTimeFromHeader("2015-03-01T10:20:30Z");
  // TimePoint() stands for "no time", so this makes sure that the header was parsed before the
  // checks below rely on it.
  ASSERT_NE(when, TimePoint());
  ASSERT_TRUE(WriteFile("x", "file/dated.txt", false, when).has_value());
  EXPECT_EQ(file("/v1/file/dated.txt").FileInfo()->modified, when);

  // The same time is passed again and must have no effect, because the file exists already.
  ASSERT_TRUE(WriteFile("y", "file/dated.txt", true, when).has_value());
  EXPECT_GT(file("/v1/file/dated.txt").FileInfo()->modified, when)
      << "an overwrite keeps the time of the write";

  // Text that is no full date and time, or has a month 13, gives the empty TimePoint instead of an
  // error.
  for (const char* bad : {"", "yesterday", "2015-03-01", "2015-13-01T10:20:30Z"})
    EXPECT_EQ(ModTimeFromHeader(bad), TimePoint()) << bad;
  // 11:20:30 at an offset of one hour is 10:20:30 UTC, the same instant as above.
  EXPECT_EQ(ModTimeFromHeader("2015-03-01T11:20:30+01:00"), when);
}

TEST_F(ResourceTest, ReadersSeeTheOldContentUntilTheNewIsComplete) {
  int calls = 0;
  std::string seenDuring;
  std::vector<std::string> listedDuring;
  // A source fills the buffer and returns the number of bytes; 0 ends the content. The first three
  // calls give four bytes each and the fourth gives 0, hence the twelve letters expected. The
  // second call looks at the disk when the first four bytes have already been handed over.
  auto source = [&](char* data, std::size_t size) -> Result<std::size_t> {
    if (calls++ == 1) {
      seenDuring = read("file/a.txt");
      listedDuring = names(*file("/v1/file/").Children());
    }
    if (calls > 3) return std::size_t{0};
    std::fill_n(data, std::min<std::size_t>(size, 4), 'n');
    return std::min<std::size_t>(size, 4);
  };
  ASSERT_TRUE(WriteFile(source, "file/a.txt", true, TimePoint()).has_value());
  EXPECT_EQ(seenDuring, "old");
  EXPECT_THAT(listedDuring, ::testing::ElementsAre("a.txt", "sub"));
  EXPECT_EQ(read("file/a.txt"), "nnnnnnnnnnnn");

  // A source that fails half-way leaves the old content and no temporary file.
  calls = 0;
  auto failing = [&](char* data, std::size_t size) -> Result<std::size_t> {
    // Two calls deliver "zz" each and the third fails, so the write breaks off after content has
    // been accepted. The error must come back unchanged.
    if (calls++ == 2) return Error("unexpected EOF");
    std::fill_n(data, std::min<std::size_t>(size, 2), 'z');
    return std::min<std::size_t>(size, 2);
  };
  auto st = WriteFile(failing, "file/a.txt", true, TimePoint());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unexpected EOF");
  EXPECT_EQ(read("file/a.txt"), "nnnnnnnnnnnn");
  calls = 0;
  // The same failure for a new name: neither the file nor its temporary one may remain.
  EXPECT_FALSE(WriteFile(failing, "file/fresh.txt", false, TimePoint()).has_value());
  EXPECT_THAT(entries("file"), ::testing::ElementsAre("a.txt", "sub"));
}

TEST_F(ResourceTest, OfTwoCreatesOfOneNewNameExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    // A new name each round, so that neither writer is refused before its source is called. The
    // latch counts on both sources running; with one of them missing the other would wait forever.
    std::string name = "file/race" + std::to_string(round) + ".txt";
    // Both writers are past the existence test (each is inside its source) before either finishes.
    std::latch bothWriting(2);
    Status results[2];
    auto writer = [&](int i) {
      bool waited = false;
      auto source = [&](char* data, std::size_t) -> Result<std::size_t> {
        if (waited) return std::size_t{0};
        waited = true;
        // Reached once per writer, since the next call returns 0 and ends the one-byte content,
        // "A" or "B".
        bothWriting.arrive_and_wait();
        data[0] = static_cast<char>('A' + i);
        return std::size_t{1};
      };
      results[i] = WriteFile(source, name, false, TimePoint());
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    int wins = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(wins, 1) << round;
    // The threads write separate elements of results and are joined before these are read, so no
    // lock is needed.
    const Status& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error().Text(), "File already exists");
    // The content must belong to the writer that was told it had won, not to the one that was
    // refused.
    EXPECT_EQ(read(name), results[0] ? "A" : "B");
  }
  EXPECT_EQ(entries("file").size(), 22u) << "a.txt, sub and the twenty winners; no temporary file";
}

TEST_F(ResourceTest, StartUpRemovesLeftOverTemporaryFiles) {
  fs::create_directories("application/app1/file/deep");
  // One file lies in a subfolder of file/ and one deep in an application's folder, so the clean-up
  // has to walk down both trees. Ordinary files beside them must survive it.
  write("file/sub/.tarnwick-tmp-00000000000000aa", "x");
  write("application/app1/file/deep/.tarnwick-tmp-00000000000000bb", "y");
  write("file/sub/keep.txt", "k");
  ASSERT_TRUE(RemoveTemporaryFiles().has_value());
  EXPECT_THAT(entries("file/sub"), ::testing::ElementsAre("keep.txt"));
  EXPECT_TRUE(entries("application/app1/file/deep").empty());
  EXPECT_EQ(read("file/a.txt"), "old");
}

}  // namespace
}  // namespace tarnwick::resource
