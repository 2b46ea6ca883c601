// The application catalogue: hostile archives change nothing, install/upgrade/uninstall keep the folder,
// the records and core/app.ds in step, and fetching an archive from a URL on 127.0.0.1.
#include "app/app.h"

#include "app/zip_builder.h"
#include "data/datastore.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"
#include "user/user.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::WriteZip;
using testing::ZipEntry;

// Every pair of a core datastore, as stored.
std::map<std::string, std::string> pairsOf(std::string_view ds) {
  std::map<std::string, std::string> out;
  auto core = data::OpenCoreDS(ds);
  EXPECT_TRUE(core.has_value());
  auto iter = core->Iter("", "");
  EXPECT_TRUE(iter.has_value());
  while ((*iter)->Next()) out[(*iter)->Key()] = (*iter)->Value();
  (void)(*iter)->Close();
  return out;
}

// Every path under application/, with file contents.
std::map<std::string, std::string> treeOf(const std::string& root = "application") {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // A folder is stored with empty content, so a folder that appears or vanishes changes the map
    // just as a file does.
    std::string content;
    if (it->is_regular_file()) {
      std::ifstream in(it->path());
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().string()] = content;
  }
  return out;
}

// A file that can't be opened reads as "", so comparing with non-empty text also proves that the
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tests name files by relative paths, so they and the code under test must share one working
// directory, and each test begins with a user "alice" and an empty archive folder.
class AppTest : public tarnwick::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // 4 is the lowest cost bcrypt accepts, which keeps hashing fast. It has to be set before the
    // user is made, because the password is hashed then.
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    user::User alice;
    alice.Password = "alice's password";
    ASSERT_TRUE(user::New("alice", alice).has_value());
    fs::create_directories("application/available");
  }
  static void archive(const std::string& name, const std::vector<ZipEntry>& entries) {
    WriteZip("application/available/" + name, entries);
  }
  // The archive lists file/ as a folder but not file/js, which has to be made on the way to a.js.
  // The page text lets a test tell one version of an application from another.
  static std::vector<ZipEntry> goodEntries(const std::string& id, const std::string& page = "hello") {
    return {testing::AppJson(id),
            {"file/", "", ZipEntry::Folder},
            {"file/index.html", page},
            {"file/js/a.js", "let a;"}};
  }
};

// Each case writes one bad archive, expects Install to refuse it with a given message, and then
// compares the application folder and both datastores with copies taken before the first case. A
// refusal that leaves anything behind therefore fails under the name of the case that caused it.
TEST_F(AppTest, HostileArchivesAreRefusedAndChangeNothing) {
  // One installed application, so that "already installed" and the untouched state both show.
  archive("installed.zip", goodEntries("installed"));
  ASSERT_TRUE(Install("installed.zip", "alice").has_value());

  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;  // a part of the failure's message
  } cases[] = {
      {"an entry climbing out",
       {testing::AppJson("x1"), {"../../x.txt", "out"}},
       "leaves the application folder"},
      {"a climb inside a path",
       {testing::AppJson("x2"), {"file/../../../x.txt", "out"}},
       "leaves the application"},
      {"an absolute entry", {testing::AppJson("x3"), {"/etc/x.txt", "out"}}, "has an absolute name"},
      {"a backslash", {testing::AppJson("x4"), {"..\\..\\x.txt", "out"}}, "has a backslash"},
      {"a symbolic link",
       {testing::AppJson("x5"), {"file/link", "/etc/passwd", ZipEntry::Symlink}},
       "is a symbolic link"},
      {"a duplicate entry",
       {testing::AppJson("x6"), {"file/a.txt", "1"}, {"file/@.txt", "2"}},
       "is in the archive twice"},
      {"a file used as a folder",
       {testing::AppJson("x7"), {"file", "f"}, {"file/a.txt", "2"}},
       "lies inside a file"},
      {"a folder named like a file listed before",
       {testing::AppJson("x8"), {"file", "f"}, {"file/", "", ZipEntry::Folder}},
       "in the archive twice"},
      {"an entry declaring more than the limit",
       {testing::AppJson("x9"), {"file/big", "x"}},
       "unpacks to more than"},
      {"an entry giving more than it declares",
       {testing::AppJson("x9"), {"file/lie", std::string(1000, 'x')}},
       ErrAppInvalid.Text()},
      {"a reserved temporary name",
       {testing::AppJson("x10"), {"file/.tarnwick-tmp-1", "x"}},
       "reserved name"},
      {"no app.json", {{"file/index.html", "x"}}, ErrAppInvalid.Text()},
      {"app.json in a subfolder", {{"sub/app.json", R"({"id":"x11"})"}}, ErrAppInvalid.Text()},
      {"app.json not JSON", {{"app.json", "{id:"}}, "app.json file contains invalid JSON: "},
      {"app.json of the wrong shape",
       {{"app.json", R"({"id":5})"}},
       "app.json file contains a JSON structure that doesn't match the expected structure."},
      {"app.json without an id", {{"app.json", R"({"name":"x"})"}}, "Invalid App ID"},
      {"the id v1",
       {testing::AppJson("v1")},
       "Application ID is invalid.  The application cannot be installed."},
      {"the id docs", {testing::AppJson("docs")}, "Application ID is invalid."},
      {"the id Docs", {testing::AppJson("Docs")}, "Application ID is invalid."},
      {"the id core", {testing::AppJson("core")}, "Application ID is invalid."},
      {"the id available", {testing::AppJson("available")}, "Application ID is invalid."},
      {"an id with a slash", {testing::AppJson("a/b")}, "Application ID is invalid."},
      {"the id ..", {testing::AppJson("..")}, "Application ID is invalid."},
      {"a hidden id", {testing::AppJson(".x")}, "Application ID is invalid."},
      {"an id already installed",
       {testing::AppJson("installed")},
       "An app with the same ID is already installed"},
  };
  // Taken while hostile.zip does not exist yet. The archive lies under application/ and would show
  // up in treeOf, which is why the loop deletes it before comparing.
  const auto tree = treeOf();
  const auto apps = pairsOf(data::kAppDS);
  const auto records = pairsOf(data::kPermissionDS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive("hostile.zip", c.entries);
    // libzip writes no duplicate names: "@" becomes "a" in the written archive.
    std::string bytes = readFile("application/available/hostile.zip");
    // The name stands in a zip file twice, in the entry's local header and in the central
    // directory, so the search repeats until none is left. "file/" is 5 characters long, so at + 5
    // is the "@". Swapping one byte for another keeps all offsets in the archive valid.
    for (std::size_t at; (at = bytes.find("file/@.txt")) != std::string::npos;) bytes[at + 5] = 'a';
    // The two size cases are made here: file/big holds 1 byte but declares one more than
    // kMaxEntryBytes, and file/lie holds 1000 bytes but declares 10. The first can be refused from
    // its declaration, the second only by counting what is unpacked.
    testing::PatchDeclaredSize(bytes, "file/big", kMaxEntryBytes + 1);
    testing::PatchDeclaredSize(bytes, "file/lie", 10);
    // The stream is a temporary that is closed at the end of this statement, so the patched bytes
    // are on disk before Install opens the file.
    std::ofstream("application/available/hostile.zip", std::ios::binary | std::ios::trunc) << bytes;
    auto installed = Install("hostile.zip", "alice");
    ASSERT_FALSE(installed.has_value());
    // A refusal has to be of the Fail kind, not just any error; the fetch test below meets errors
    // of both kinds.
    EXPECT_TRUE(IsFail(installed.error())) << installed.error().Text();
    EXPECT_THAT(installed.error().Text(), HasSubstr(c.message));
    fs::remove("application/available/hostile.zip");
    EXPECT_EQ(treeOf(), tree);
    EXPECT_EQ(pairsOf(data::kAppDS), apps);
    EXPECT_EQ(pairsOf(data::kPermissionDS), records);
    // From application/x1, the entry ../../x.txt would land in the working directory, outside the
    // tree compared above, so it needs a check of its own.
    EXPECT_FALSE(fs::exists("x.txt"));
  }
  // Not a zip archive, and a name with a path.
  std::ofstream("application/available/notes.txt") << "just text";
  auto notZip = Install("notes.txt", "alice");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_TRUE(IsEqual(notZip.error(), ErrAppInvalid));
  EXPECT_EQ(notZip.error().Data(), boost::json::value("notes.txt"));
  // Joined to application/available, this name leads to an archive that does exist. The error
  // therefore shows that the name itself is refused, not that the file is missing.
  auto climbing = Install("../available/installed.zip", "alice");
  ASSERT_FALSE(climbing.has_value());
  EXPECT_TRUE(IsEqual(climbing.error(), ErrAppNotFound));
}

// The app.json claims the file "other.zip", yet the record must carry the name of the archive that
// was really installed, blog.zip.
TEST_F(AppTest, InstallUnpacksWithRecordsAndTheArchiveName) {
  archive("blog.zip", {testing::AppJson("blog", R"(,"file":"other.zip")"),
                       {"file/index.html", "hi"},
                       {"file/css/site.css", "body{}"}});
  auto installed = Install("blog.zip", "alice");
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  EXPECT_EQ(installed->File, "blog.zip");
  EXPECT_EQ(readFile("application/blog/file/css/site.css"), "body{}");

  // Folders the archive leaves out are made, and every file and folder has the installer's record.
  const permission::Permission expected{.Owner = "alice", .Friend = "r", .Private = "rw"};
  for (const char* url : {"/blog/v1/file/index.html", "/blog/v1/file/css", "/blog/v1/file/css/site.css"}) {
    auto file = resource::NewFile(url);
    ASSERT_TRUE(file.has_value());
    auto prm = file->Permission();
    ASSERT_TRUE(prm.has_value()) << url;
    EXPECT_EQ(*prm, expected) << url;
  }
  auto got = Get("blog");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->File, "blog.zip");
  EXPECT_EQ((*got)->Root, "v1/file/index.html");
  // Get has two layers: the outer one fails on an error, the inner one is empty when no such
  // application is installed. An unknown id is thus a success without a value.
  auto none = Get("nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto all = All();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("blog").Name, "App blog");
}

TEST_F(AppTest, UpgradeKeepsTheOldVersionUntilTheNewOneIsWhole) {
  archive("notes.zip", goodEntries("notes", "version 1"));
  ASSERT_TRUE(Install("notes.zip", "alice").has_value());
  // A hostile new version: refused, the old one stays as it was.
  archive("notes2.zip", {testing::AppJson("notes"), {"file/index.html", "version 2"}, {"../x", "out"}});
  // Taken after notes2.zip is written, so the archive is in both copies and any difference comes
  // from Upgrade. A staging folder left behind would show as well.
  const auto tree = treeOf();
  auto refused = Upgrade("notes2.zip", "alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(treeOf(), tree);
  ASSERT_TRUE(Get("notes")->has_value());

  archive("notes3.zip", {testing::AppJson("notes", R"(,"version":"3")"), {"file/index.html", "version 3"}});
  auto upgraded = Upgrade("notes3.zip", "alice");
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Text();
  EXPECT_EQ(readFile("application/notes/file/index.html"), "version 3");
  // Version 1 had js/a.js and version 3 does not: an upgrade replaces the folder and does not
  // merge into it.
  EXPECT_FALSE(fs::exists("application/notes/file/js/a.js"));
  EXPECT_EQ((*Get("notes"))->Version, "3");
  // Only the installed application's folder and the archives remain.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("application")) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before the exact comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"available", "notes"}));

  archive("other.zip", goodEntries("other"));
  // Upgrade does not fall back to installing: an id without an installed application is refused,
  // and no folder is made for it.
  auto absent = Upgrade("other.zip", "alice");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(IsEqual(absent.error(), ErrInvalidID));
  EXPECT_FALSE(fs::exists("application/other"));
}

TEST_F(AppTest, UninstallRemovesFolderAndRecord) {
  archive("notes.zip", goodEntries("notes"));
  ASSERT_TRUE(Install("notes.zip", "alice").has_value());
  ASSERT_TRUE(Uninstall("notes").has_value());
  EXPECT_FALSE(fs::exists("application/notes"));
  EXPECT_FALSE(Get("notes")->has_value());
  // A second uninstall is a reported failure that carries the id, not a silent success.
  auto again = Uninstall("notes");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Invalid App ID");
  EXPECT_EQ(again.error().Data(), boost::json::value("notes"));
  // Installed again from the same archive.
  ASSERT_TRUE(Install("notes.zip", "alice").has_value());
}

// The version an application's record names on this thread's next lookup; "" when not installed.
std::string versionSeen(std::string_view id) {
  auto got = Get(id);
  // The error is returned as text in a form no test version uses, so a failed lookup on a reader
  // thread surfaces in the comparison made later on the main thread.
  if (!got) return "<error: " + got.error().Text() + ">";
  return *got ? (*got)->Version : "";
}

// Lookups are answered from each thread's copies of the records it read. Readers racing installs,
// upgrades and uninstalls must all end on the last one's record.
TEST_F(AppTest, ReadersRacingAWriterEndOnItsLastRecord) {
  constexpr int kReaders = 4;
  for (int v = 1; v <= 4; ++v)
    archive(fmt::format("race{}.zip", v), {testing::AppJson("race", fmt::format(R"(,"version":"{}")", v))});
  // Set only after the last Upgrade has returned. A reader that sees true is ordered after that
  // change, so its next lookup has no excuse for an older record; lookups made while it is false
  // may see any state and are ignored.
  std::atomic<bool> written{false};
  // Counts the readers and the main thread, so the first install does not begin until every reader
  // is running.
  std::barrier started(kReaders + 1);
  // Each reader writes its own element and the main thread reads them after join, so no lock is
  // needed.
  std::array<std::string, kReaders> seenLast;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      started.arrive_and_wait();
      while (!written.load()) (void)Get("race");
      seenLast[static_cast<std::size_t>(i)] = versionSeen("race");
    });
  }
  started.arrive_and_wait();
  ASSERT_TRUE(Install("race1.zip", "alice").has_value());
  ASSERT_TRUE(Upgrade("race2.zip", "alice").has_value());
  ASSERT_TRUE(Uninstall("race").has_value());
  ASSERT_TRUE(Install("race3.zip", "alice").has_value());
  ASSERT_TRUE(Upgrade("race4.zip", "alice").has_value());
  written = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(seenLast[static_cast<std::size_t>(i)], "4") << "reader " << i;
}

// Threads that keep running between changes, as the server's do: an install, an upgrade, an
// uninstall, a refused install and the whole file replaced by a restore, each made on one thread, are
// seen by the next lookup of every other thread, including threads that had found no application.
TEST_F(AppTest, EveryChangeIsSeenAtOnceOnEveryThread) {
  constexpr int kThreads = 3;
  std::array<std::string, kThreads> seen;
  std::atomic<bool> done{false};
  // Each round has two meetings. The first lets the threads look up, the second tells the main
  // thread that all results are stored. Between rounds the threads wait at the first meeting, so a
  // change is made while no lookup runs.
  std::barrier phase(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        phase.arrive_and_wait();  // the change is made
        // Checked between the first meeting and the lookup, so a thread told to stop leaves
        // without joining a second meeting.
        if (done.load()) return;
        seen[static_cast<std::size_t>(i)] = versionSeen("notes");
        phase.arrive_and_wait();  // looked up
      }
    });
  }
  // Runs one round: the first arrival releases the lookups, the second returns once all are done.
  // Reading seen afterwards is free of races, as the threads are back at the first meeting and
  // write nothing until the next call.
  auto expectEverywhere = [&](const char* what, const std::string& want) {
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    for (int i = 0; i < kThreads; ++i)
      EXPECT_EQ(seen[static_cast<std::size_t>(i)], want) << what << ", thread " << i;
  };
  archive("v1.zip", {testing::AppJson("notes", R"(,"version":"1")")});
  archive("v2.zip", {testing::AppJson("notes", R"(,"version":"2")")});
  archive("bad.zip", {testing::AppJson("notes", R"(,"version":"bad")"), {"../x", "out"}});

  // Makes every thread look the application up once while it is absent, so that a remembered "not
  // found" would show in the next round.
  expectEverywhere("not installed yet", "");
  ASSERT_TRUE(Install("v1.zip", "alice").has_value());
  expectEverywhere("installed", "1");
  // The copy is made while version 1 is installed; putting it back at the end must bring back "1"
  // after the record was upgraded and removed.
  const std::string saved = (dir_ / "saved.ds").string();
  ASSERT_TRUE(data::CopySnapshot(data::kAppDS, saved, 0600).has_value());
  ASSERT_TRUE(Upgrade("v2.zip", "alice").has_value());
  expectEverywhere("upgraded", "2");
  ASSERT_TRUE(Uninstall("notes").has_value());
  expectEverywhere("uninstalled", "");
  ASSERT_FALSE(Install("bad.zip", "alice").has_value());
  expectEverywhere("a refused install", "");
  // Only the records come back; the application's folder stays removed. That is enough here, since
  // versionSeen reads just the record.
  ASSERT_TRUE(data::Replace(data::kAppDS, saved).has_value());
  expectEverywhere("the file replaced by a restore", "1");

  // Has to be set before the last meeting, which is the one that releases the threads to read it.
  // A single arrival suffices because they return at once.
  done = true;
  phase.arrive_and_wait();
  for (auto& t : threads) t.join();
}

TEST_F(AppTest, StaleStagingFoldersAreRemoved) {
  archive("notes.zip", goodEntries("notes"));
  ASSERT_TRUE(Install("notes.zip", "alice").has_value());
  // Imitates an install cut short: a staging folder with a file in it and nothing to finish or
  // remove it.
  fs::create_directories("application/.tarnwick-staging-new-0123/file");
  std::ofstream("application/.tarnwick-staging-new-0123/file/a.txt") << "left by a crash";
  const auto before = treeOf();
  ASSERT_TRUE(RemoveStaleStaging().has_value());
  EXPECT_FALSE(fs::exists("application/.tarnwick-staging-new-0123"));
  // Three paths go: the staging folder, its file/ folder and a.txt. The exact count shows that
  // nothing else was removed.
  EXPECT_EQ(treeOf().size(), before.size() - 3);
  EXPECT_TRUE(fs::exists("application/notes/file/index.html"));
}

TEST_F(AppTest, AvailableListsValidArchivesAndFailures) {
  archive("a.zip", goodEntries("alpha"));
  archive("b.zip", {{"app.json", "not json"}});
  std::ofstream("application/available/notes.txt") << "text";
  fs::create_directories("application/available/folder");
  // Four things lie in the folder: a valid archive, one with a broken app.json, a text file and a
  // subfolder. The subfolder counts neither as an application nor as a failure, hence one and two
  // below.
  auto listed = Available();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->apps.size(), 1u);
  // Applications are keyed by the id in app.json, "alpha", while File holds the archive's name.
  EXPECT_EQ(listed->apps.at("alpha").File, "a.zip");
  ASSERT_EQ(listed->failures.size(), 2u);
  std::map<std::string, std::string> failures;
  // Each failure carries its archive's name as data, so the checks do not depend on the order of
  // the list.
  for (const auto& f : listed->failures) failures[f.Data().as_string().c_str()] = f.Text();
  EXPECT_EQ(failures["notes.txt"], ErrAppInvalid.Text());
  EXPECT_THAT(failures["b.zip"], HasSubstr("app.json file contains invalid JSON: "));
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 answering by path.
class TinyServer {
 public:
  // The port in addr is left at 0, so the system picks a free one and getsockname reads it back.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: its connection waits in the queue until accept takes it.
  explicit TinyServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread is usually blocked in accept; shutting the listening socket down makes that
  // call fail, which ends serve. The join has to come before the members are destroyed, because
  // the thread uses them.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counts accepted connections before anything is read, so a count of 0 means that no client
      // connected at all. It is atomic because the test's thread reads it.
      ++requests_;
      std::string request;
      char buf[4096];
      // One read may bring only part of the request, so reading goes on until the blank line that
      // ends the headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Skips the 4 characters of "GET " and takes what precedes the next space: in "GET
      // /files/blog HTTP/1.1" that space is at 15, so 11 characters are taken, /files/blog.
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      auto it = replies_.find(path);
      if (it != replies_.end() && it->second == "stall") {
        // Never answers: the client's time-out ends the fetch; the connection closes at shutdown.
        stalled_.push_back(c);
        continue;
      }
      std::string reply =
          it != replies_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      // write may accept fewer bytes than asked, so off moves on by what was taken until the whole
      // reply is sent; an error gives up on this client.
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
    for (int c : stalled_) ::close(c);
  }
  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> stalled_;
  std::thread thread_;
};

// Each extra header must end in its own line break, since the blank line that closes the headers
// follows directly.
std::string ok(const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
         body;
}

TEST_F(AppTest, PostAvailableFetchesWithinItsLimits) {
  // Written outside application/available, so that the listing at the end holds only what
  // PostAvailable stored.
  WriteZip("blog.src", goodEntries("blog"));
  const std::string zip = readFile("blog.src");
  TinyServer server({
      {"/files/blog", ok(zip)},
      {"/named", ok(zip, "Content-Disposition: attachment; filename=\"../blog2.zip\"\r\n")},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /files/blog\r\nContent-Length: 0\r\n\r\n"},
      {"/bad.zip", ok("not a zip")},
      {"/huge", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxFetchBytes + 1) + "\r\n\r\n"},
      {"/stall", "stall"},
  });

  // Web installs off: a failure, and no request is made.
  auto off = PostAvailable(server.url("/files/blog"));
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(IsEqual(off.error(), ErrNoWebInstall));
  EXPECT_EQ(server.requests(), 0);
  ASSERT_TRUE(setting::Set("AllowWebAppInstall", true).has_value());
  // Keeps the wait short for /stall, which ends only when the client gives up.
  ASSERT_TRUE(setting::Set("HttpClientTimeout", 1).has_value());

  // An empty name marks a case that must fail. isFail is false for /huge and /stall, whose errors
  // must not be of the Fail kind, unlike a missing file or a bad archive.
  struct Case {
    std::string path;
    std::string name;     // the archive written, when it succeeds
    std::string failure;  // else a part of the error's text
    bool isFail = true;
  } cases[] = {
      {"/files/blog", "blog.zip", ""},
      {"/named", "blog2.zip", ""},
      {"/moved", "moved.zip", ""},  // named by the URL asked for
      {"/missing", "", "Unable to retrieve app file from url: 404 Not Found"},
      {"/bad.zip", "", ErrAppInvalid.Text()},
      {"/huge", "", "fetch ", false},
      {"/stall", "", "fetch ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = PostAvailable(server.url(c.path));
    if (!c.name.empty()) {
      ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
      // The name comes from the last part of the URL, with .zip added when it is lacking, or from
      // the Content-Disposition header. There ../blog2.zip is cut to blog2.zip, so the file stays
      // in the archive folder.
      EXPECT_EQ(*fetched, c.name);
      EXPECT_EQ(readFile("application/available/" + c.name), zip);
      continue;
    }
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error().Text(), HasSubstr(c.failure));
    EXPECT_EQ(IsFail(fetched.error()), c.isFail) << fetched.error().Text();
  }
  // Nothing but the good archives is left, no temporary file either.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("application/available"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list also shows that the four failed fetches left nothing, not even under a name of
  // their own.
  EXPECT_EQ(names, (std::vector<std::string>{"blog.zip", "blog2.zip", "moved.zip"}));

  auto notURL = PostAvailable("::not a url");
  ASSERT_FALSE(notURL.has_value());
  EXPECT_TRUE(IsFail(notURL.error()));
  // The text is a well-formed URL this time, but its scheme names a local file, and that is
  // refused as a Fail too.
  auto ftp = PostAvailable("file:///etc/passwd");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_TRUE(IsFail(ftp.error()));
}

}  // namespace
}  // namespace tarnwick::app
