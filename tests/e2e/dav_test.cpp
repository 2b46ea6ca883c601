// The WebDAV drive on the real binary: who may do what through it, Destination headers that try to
// leave the tree, and two real clients (litmus, the WebDAV server test suite, and rclone) that must
// work against it as a user with a password and with a token limited to one folder.
//
// Users, folders, files and their records are stored through their libraries before the server
// starts. The client tests are skipped when litmus or rclone is not installed.
#include "e2e/harness.h"
#include "e2e/seed.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "session/session.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

void addFile(const std::string& url, const std::string& content, permission::Permission prm) {
  auto file = resource::NewFile(url);
  ASSERT_TRUE(file.has_value());
  if (url.ends_with("/")) {
    fs::create_directories(file->Filepath());
  } else {
    std::ofstream(file->Filepath()) << content;
  }
  auto again = resource::NewFile(url);
  ASSERT_TRUE(permission::Set(*again, prm).has_value());
}

std::string basic(const std::string& user, const std::string& secret) {
  return basicAuthHeader(user, secret);
}

// The data directory: bob administers the server; ann owns the folder "ann", which friends may read,
// with a file friends may read and one only she may; carl is a friend. Ann's token is limited to her
// folder with read and write.
class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [&] {
      ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
      seedUser("bob", "bob-password", true);
      seedUser("ann", "ann-password", false);
      seedUser("carl", "carl-password", false);
      fs::create_directories("file");
      addFile("/v1/file/ann/", "", {.Owner = "ann", .Friend = "r", .Private = "rw"});
      addFile("/v1/file/ann/notes.txt", "notes", {.Owner = "ann", .Friend = "r", .Private = "rw"});
      addFile("/v1/file/ann/private.txt", "secret", {.Owner = "ann", .Private = "rw"});
      addFile("/v1/file/ann/sub/", "", {.Owner = "ann", .Private = "rw"});
      addFile("/v1/file/ann/sub/deep.txt", "deep", {.Owner = "ann", .Private = "rw"});
      addFile("/v1/file/ann/shared.txt", "shared", {.Owner = "ann", .Friend = "rw", .Private = "rw"});
      auto u = user::Get("ann");
      auto open = session::New(&*u, {});
      ASSERT_TRUE(open.has_value());
      sessionKey = open->Key();
      csrfToken = open->ClearCSRFToken();
      token::Token limited;
      limited.Name = "drive";
      limited.Resource = "/v1/file/ann/";
      limited.Permission = "rw";
      auto made = token::New(limited, token::Requester{"ann", false});
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      annToken = made->Secret;
    });
    server.startServing();
  }

  std::string as(const std::string& who) const {
    if (who == "anon") return "X-Nobody: 1";
    if (who == "token") return basic("ann", annToken);
    return basic(who, who + "-password");
  }

  Reply dav(const std::string& method, const std::string& path, const std::string& who,
            std::vector<std::string> headers = {}, std::string body = {}) const {
    RequestOptions o;
    o.method = method;
    o.headers = std::move(headers);
    o.headers.push_back(as(who));
    o.body = std::move(body);
    return server.request(path, o);
  }

  Instance server;
  std::string annToken, sessionKey, csrfToken;
};

TEST_F(Drive, PermissionTable) {
  const std::vector<std::string> who = {"anon", "carl", "ann", "bob", "token"};
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    std::vector<long> codes;  // in the order of `who`
  } cases[] = {
      {"PROPFIND", "/v1/dav/ann/notes.txt", {"Depth: 0"}, "", {401, 207, 207, 207, 207}},
      {"PROPFIND", "/v1/dav/ann/private.txt", {"Depth: 0"}, "", {401, 404, 207, 404, 207}},
      {"GET", "/v1/dav/ann/private.txt", {}, "", {401, 404, 200, 404, 200}},
      {"GET", "/v1/dav/ann/sub/deep.txt", {}, "", {401, 404, 200, 404, 200}},
      {"PUT", "/v1/dav/ann/notes.txt", {}, "changed", {401, 403, 204, 403, 204}},
      {"PROPPATCH",
       "/v1/dav/ann/notes.txt",
       {},
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:a xmlns:x=\"urn:x\">1</x:a></D:prop></D:set>"
       "</D:propertyupdate>",
       {401, 403, 207, 403, 207}},
      {"MKCOL", "/v1/dav/ann/sub/new/", {}, "", {401, 404, 201, 404, 405}},
      // The root of the tree: signed-in users read it, administrators write it; the token is
      // limited to ann's folder and sees nothing else.
      {"PROPFIND", "/v1/dav/", {"Depth: 0"}, "", {401, 207, 207, 207, 404}},
      {"MKCOL", "/v1/dav/top/", {}, "", {401, 403, 403, 201, 404}},
      {"DELETE", "/v1/dav/ann/sub/deep.txt", {}, "", {401, 404, 204, 404, 404}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < who.size(); ++i) {
      Reply r = dav(c.method, c.path, who[i], c.headers, c.body);
      EXPECT_EQ(r.code, c.codes[i]) << c.method << " " << c.path << " as " << who[i] << ": " << r.body;
      if (r.code == 401) {
        EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic realm=", 0), 0u);
      }
    }
  }
  // A folder's listing shows a friend only what they may read.
  Reply listing = dav("PROPFIND", "/v1/dav/ann/", "carl", {"Depth: 1"});
  ASSERT_EQ(listing.code, 207);
  EXPECT_NE(listing.body.find("<D:href>/v1/dav/ann/notes.txt</D:href>"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("private.txt"), std::string::npos);
  EXPECT_EQ(listing.body.find("sub"), std::string::npos);
  // What the drive wrote is what the file API serves, with the same ETag, which the PUT gave too.
  Reply put = dav("PUT", "/v1/dav/ann/notes.txt", "ann", {}, "changed");
  EXPECT_EQ(put.code, 204);
  Reply viaDav = dav("GET", "/v1/dav/ann/notes.txt", "ann");
  Reply viaApi = dav("GET", "/v1/file/ann/notes.txt", "ann");
  EXPECT_EQ(viaDav.body, "changed");
  EXPECT_EQ(viaApi.body, "changed");
  EXPECT_FALSE(viaDav.headers["etag"].empty());
  EXPECT_EQ(viaDav.headers["etag"], viaApi.headers["etag"]);
  EXPECT_EQ(put.headers["etag"], viaApi.headers["etag"]);
  // The API itself still answers a refused caller as it did, with no challenge.
  Reply api = dav("GET", "/v1/file/ann/private.txt", "anon");
  EXPECT_EQ(api.code, 404);
  EXPECT_EQ(api.headers.count("www-authenticate"), 0u);
  // A wrong password is asked again.
  EXPECT_EQ(dav("PROPFIND", "/v1/dav/", "X", {"Depth: 0", basic("ann", "wrong")}).code, 401);
  // Depth infinity is refused with the precondition the RFC names.
  Reply infinite = dav("PROPFIND", "/v1/dav/ann/", "ann", {"Depth: infinity"});
  EXPECT_EQ(infinite.code, 403);
  EXPECT_NE(infinite.body.find("propfind-finite-depth"), std::string::npos);
}

// A large folder's listing reads the members' records in one walk and goes out in parts: each member
// is judged on its own record (whatever the caller signs in with), and the document stays whole.
TEST(DriveListing, ALargeFolderShowsEachCallerWhatTheyMayRead) {
  Instance server;
  std::string annAtLarge, carlFolder;
  seed(server, [&] {
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    seedUser("ann", "ann-password", false);
    seedUser("carl", "carl-password", false);
    fs::create_directories("file/big/sub");
    std::vector<std::string> shared = {"file/big", "file/big/sub", "file/big/a&b c.txt"};
    std::ofstream("file/big/a&b c.txt") << "escaped";
    for (int i = 0; i < 1500; ++i) {
      std::string name = "file/big/f" + std::to_string(i) + ".txt";
      std::ofstream(name) << i;
      shared.push_back(name);
    }
    ASSERT_TRUE(permission::SetAll(shared, {.Owner = "ann", .Friend = "r", .Private = "rw"}).has_value());
    std::ofstream("file/big/secret.txt") << "secret";
    ASSERT_TRUE(permission::SetAll({"file/big/secret.txt", "file/big/sub/inner.txt"},
                                   {.Owner = "ann", .Private = "rw"})
                    .has_value());
    std::ofstream("file/big/no-record.txt") << "orphan";
    token::Token atLarge;
    atLarge.Name = "everything";
    auto made = token::New(atLarge, token::Requester{"ann", false});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    annAtLarge = made->Secret;
    token::Token folder;
    folder.Name = "big";
    folder.Resource = "/v1/file/big/";
    folder.Permission = "r";
    made = token::New(folder, token::Requester{"carl", false});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    carlFolder = made->Secret;
  });
  server.startServing();
  struct Caller {
    std::string who, credentials;
    int members;
  };
  const Caller callers[] = {{"ann", basic("ann", "ann-password"), 1503},
                            {"ann's token", basic("ann", annAtLarge), 1503},
                            {"carl", basic("carl", "carl-password"), 1502},
                            {"carl's folder token", basic("carl", carlFolder), 1502}};
  for (const auto& [who, credentials, members] : callers) {
    RequestOptions o;
    o.method = "PROPFIND";
    o.headers = {"Depth: 1", credentials};
    Reply r = server.request("/v1/dav/big/", o);
    ASSERT_EQ(r.code, 207) << who;
    std::size_t responses = 0;
    for (std::size_t at = 0; (at = r.body.find("<D:response>", at)) != std::string::npos; ++at) ++responses;
    EXPECT_EQ(responses, static_cast<std::size_t>(members + 1)) << who;  // the folder itself too
    EXPECT_TRUE(r.body.ends_with("</D:multistatus>\n")) << who;
    EXPECT_NE(r.body.find("<D:href>/v1/dav/big/f1499.txt</D:href>"), std::string::npos) << who;
    EXPECT_NE(r.body.find("<D:href>/v1/dav/big/sub/</D:href>"), std::string::npos) << who;
    EXPECT_NE(r.body.find("<D:href>/v1/dav/big/a&amp;b%20c.txt</D:href>"), std::string::npos) << who;
    EXPECT_EQ(r.body.find("no-record.txt"), std::string::npos) << who;
    EXPECT_EQ(r.body.find("secret.txt") != std::string::npos, who.starts_with("ann")) << who;
  }
}

TEST_F(Drive, HostileDestinationsNeverLeaveTheTree) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string destination;
    long code;
  } cases[] = {
      {"http://evil.example/v1/dav/ann/x.txt", 502},
      {"/v1/file/ann/x.txt", 403},
      {"/v1/davx/ann/x.txt", 403},
      {"/v1/datastore/x.ds", 403},
      {"/v1/dav/../../../../tmp/escape.txt", 409},  // cleaned to /v1/dav/tmp/..., which does not exist
      {"/v1/dav/ann%2F..%2F..%2F..%2Fcore%2Fuser.ds", 409},
      {"/v1/dav/..%2F..%2Fcore/user.ds", 409},
      {"/v1/dav/ann/%00.txt", 400},
      {"/v1/dav/ann/notes.txt", 403},  // itself
      {"", 400},
      {self + "/v1/dav/ann/copy.txt", 201},
      {"/v1/dav/ann/sub/../copy2.txt", 201},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = {"Overwrite: F"};
    if (!c.destination.empty()) headers.push_back("Destination: " + c.destination);
    Reply r = dav("COPY", "/v1/dav/ann/notes.txt", "ann", headers);
    EXPECT_EQ(r.code, c.code) << c.destination << ": " << r.body;
  }
  EXPECT_TRUE(fs::exists(fs::path(server.data()) / "file/ann/copy.txt"));
  EXPECT_TRUE(fs::exists(fs::path(server.data()) / "file/ann/copy2.txt"));
  // Nothing was written anywhere but the users' files.
  for (const auto& entry : fs::recursive_directory_iterator(server.root())) {
    EXPECT_EQ(entry.path().string().find("escape"), std::string::npos) << entry.path();
    if (entry.path().filename() == "user.ds") {
      EXPECT_EQ(entry.path().parent_path().filename(), "core") << entry.path();
    }
  }
  // A move to another host leaves the source where it was.
  EXPECT_EQ(dav("MOVE", "/v1/dav/ann/copy.txt", "ann", {"Destination: http://evil.example/v1/dav/x"}).code,
            502);
  EXPECT_TRUE(fs::exists(fs::path(server.data()) / "file/ann/copy.txt"));
}

TEST_F(Drive, LocksBelongToTheirUserAndSessionsKeepTheCsrfRule) {
  const std::string lockBody =
      "<D:lockinfo "
      "xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>ann</D:owner></D:lockinfo>";
  Reply locked = dav("LOCK", "/v1/dav/ann/shared.txt", "ann", {"Timeout: Second-60"}, lockBody);
  ASSERT_EQ(locked.code, 200) << locked.body;
  const std::string token = locked.headers["lock-token"];
  ASSERT_EQ(token.rfind("<opaquelocktoken:", 0), 0u) << token;
  const std::string submitted = "If: (" + token + ")";
  // Carl may write the file, but not through ann's lock, even with its token.
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/shared.txt", "carl", {}, "carl").code, 423);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/shared.txt", "carl", {submitted}, "carl").code, 423);
  EXPECT_EQ(dav("LOCK", "/v1/dav/ann/shared.txt", "carl", {}, lockBody).code, 423);
  EXPECT_EQ(dav("UNLOCK", "/v1/dav/ann/shared.txt", "carl", {"Lock-Token: " + token}).code, 403);
  EXPECT_EQ(dav("MOVE", "/v1/dav/ann/shared.txt", "ann", {"Destination: /v1/dav/ann/moved.txt"}).code, 423);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/shared.txt", "ann", {submitted}, "ann's").code, 204);
  Reply discovered = dav("PROPFIND", "/v1/dav/ann/shared.txt", "carl", {"Depth: 0"},
                         "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>");
  EXPECT_NE(discovered.body.find(token.substr(1, token.size() - 2)), std::string::npos) << discovered.body;
  EXPECT_EQ(dav("UNLOCK", "/v1/dav/ann/shared.txt", "ann", {"Lock-Token: " + token}).code, 204);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/shared.txt", "carl", {}, "carl").code, 204);

  // A browser's session: reading needs no CSRF token, a change does.
  const std::string cookie = "Cookie: tarnwick_session=" + sessionKey;
  EXPECT_EQ(dav("PROPFIND", "/v1/dav/ann/", "anon", {"Depth: 0", cookie}).code, 207);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/by-session.txt", "anon", {cookie}, "s").code, 403);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/by-session.txt", "anon", {cookie, "X-CSRFToken: " + csrfToken}, "s").code,
            201);
}

TEST_F(Drive, HostileBodiesAreRefusedAndChangeNothing) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:v xmlns:x=\"urn:x\">&b;</x:v></D:prop></D:set>"
      "</D:propertyupdate>";
  EXPECT_EQ(dav("PROPPATCH", "/v1/dav/ann/notes.txt", "ann", {}, laughs).code, 400);
  EXPECT_EQ(
      dav("PROPFIND", "/v1/dav/ann/", "ann", {"Depth: 1"}, "<D:propfind xmlns:D=\"DAV:\"><D:prop>").code,
      400);
  EXPECT_EQ(dav("PROPFIND", "/v1/dav/ann/", "ann", {"Depth: 1"}, std::string(2 << 20, ' ')).code, 413);
  EXPECT_EQ(dav("LOCK", "/v1/dav/ann/notes.txt", "ann", {}, "<x/>").code, 400);
  // A property in the DAV namespace is the server's: refused, and the other change fails with it.
  Reply patched = dav("PROPPATCH", "/v1/dav/ann/notes.txt", "ann", {},
                      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getetag>x</D:getetag>"
                      "<x:v xmlns:x=\"urn:x\">1</x:v></D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(patched.code, 207);
  EXPECT_NE(patched.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << patched.body;
  EXPECT_NE(patched.body.find("HTTP/1.1 424 Failed Dependency"), std::string::npos) << patched.body;
  Reply read = dav("PROPFIND", "/v1/dav/ann/notes.txt", "ann", {"Depth: 0"},
                   "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:v xmlns:x=\"urn:x\"/></D:prop></D:propfind>");
  EXPECT_NE(read.body.find("HTTP/1.1 404 Not Found"), std::string::npos) << read.body;
  EXPECT_EQ(dav("GET", "/v1/dav/ann/notes.txt", "ann").body, "notes");

  // Properties go with their resource: one deleted through the file API leaves none to a new file
  // made at its place.
  const std::string setV =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:v xmlns:x=\"urn:x\">1</x:v></D:prop></D:set>"
      "</D:propertyupdate>";
  const std::string askV =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:v xmlns:x=\"urn:x\"/></D:prop></D:propfind>";
  EXPECT_EQ(dav("PROPPATCH", "/v1/dav/ann/notes.txt", "ann", {}, setV).code, 207);
  EXPECT_NE(dav("PROPFIND", "/v1/dav/ann/notes.txt", "ann", {"Depth: 0"}, askV).body.find("200 OK"),
            std::string::npos);
  EXPECT_EQ(dav("DELETE", "/v1/file/ann/notes.txt", "ann").code, 200);
  EXPECT_EQ(dav("PUT", "/v1/dav/ann/notes.txt", "ann", {}, "new notes").code, 201);
  EXPECT_EQ(dav("PROPFIND", "/v1/dav/ann/notes.txt", "ann", {"Depth: 0"}, askV).body.find("200 OK"),
            std::string::npos);
}

// Runs `command` through the shell; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool installed(const std::string& program) {
  return run("command -v " + program).first == 0;
}

TEST_F(Drive, LitmusPassesWithAPasswordAndWithAFolderToken) {
  if (!installed("litmus")) GTEST_SKIP() << "litmus is not installed";
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Run {
    std::string url, user, secret;
  } runs[] = {
      {base + "/v1/dav/", "bob", "bob-password"},
      {base + "/v1/dav/ann/", "ann", annToken},
  };
  for (const Run& r : runs) {
    auto [status, out] =
        run("cd '" + server.root() + "' && TESTS='basic copymove props locks http' litmus '" + r.url + "' '" +
            r.user + "' '" + r.secret + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"})
      EXPECT_NE(out.find(std::string("summary for `") + suite + "'"), std::string::npos) << suite << "\n"
                                                                                         << out;
  }
}

TEST_F(Drive, RcloneCopiesAThousandFilesBothWaysAndSyncs) {
  if (!installed("rclone")) GTEST_SKIP() << "rclone is not installed";
  const fs::path root = server.root();
  const fs::path local = root / "local";
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(local / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(local / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
          << "file " << d << "/" << f << std::string(static_cast<std::size_t>(f), 'x');
  }
  auto [obscured, pwOut] = run("rclone obscure '" + annToken + "'");
  ASSERT_EQ(obscured, 0) << pwOut;
  while (!pwOut.empty() && (pwOut.back() == '\n' || pwOut.back() == '\r')) pwOut.pop_back();
  const std::string env =
      "cd '" + root.string() + "' && RCLONE_CONFIG='" + (root / "rclone.conf").string() +
      "' RCLONE_CONFIG_TW_TYPE=webdav RCLONE_CONFIG_TW_VENDOR=other RCLONE_CONFIG_TW_URL=http://127.0.0.1:" +
      std::to_string(server.port()) + "/v1/dav/ann/ RCLONE_CONFIG_TW_USER=ann RCLONE_CONFIG_TW_PASS='" +
      pwOut + "' rclone --transfers 8 --checkers 8 ";
  auto step = [&](const std::string& args) {
    auto [status, out] = run(env + args);
    EXPECT_EQ(status, 0) << args << "\n" << out;
    return status == 0;
  };
  // rclone spaces its WebDAV calls at least 10 ms apart per process, so the folders travel in one
  // process each, at once.
  auto eachFolder = [&](const std::string& from, const std::string& to) {
    std::string script = "fail=0; ";
    for (int d = 0; d < 10; ++d) {
      std::string sub = "/d" + std::to_string(d);
      script += "(" + env + "copy " + from + sub + " " + to + sub + ") & p" + std::to_string(d) + "=$!; ";
    }
    for (int d = 0; d < 10; ++d) script += "wait $p" + std::to_string(d) + " || fail=1; ";
    auto [status, out] = run(script + "exit $fail");
    EXPECT_EQ(status, 0) << from << " to " << to << "\n" << out;
    return status == 0;
  };
  ASSERT_TRUE(eachFolder("local", "tw:tree"));
  ASSERT_TRUE(eachFolder("tw:tree", "back"));
  ASSERT_TRUE(step("check --download local back"));  // every byte came back
  ASSERT_TRUE(step("check local tw:tree"));          // names and sizes on the drive

  // Changes on both sides: the local tree edits, adds and removes; the drive gains a stray file and an
  // edited one. A sync from local makes the drive equal to it again; one back makes the copy equal.
  std::ofstream(local / "d0" / "f1.txt") << "edited locally, longer than before";
  std::ofstream(local / "d9" / "new.txt") << "new";
  fs::remove(local / "d5" / "f5.txt");
  RequestOptions put;
  put.method = "PUT";
  put.headers = {as("token")};
  put.body = "made on the drive";
  EXPECT_EQ(server.request("/v1/dav/ann/tree/d1/stray.txt", put).code, 201);
  put.body = "edited on the drive";
  EXPECT_EQ(server.request("/v1/dav/ann/tree/d2/f2.txt", put).code, 204);
  ASSERT_TRUE(step("sync local tw:tree"));
  ASSERT_TRUE(step("check local tw:tree"));
  EXPECT_FALSE(fs::exists(fs::path(server.data()) / "file/ann/tree/d1/stray.txt"));
  EXPECT_FALSE(fs::exists(fs::path(server.data()) / "file/ann/tree/d5/f5.txt"));
  put.body = "edited on the drive again";
  EXPECT_EQ(server.request("/v1/dav/ann/tree/d3/f3.txt", put).code, 204);
  ASSERT_TRUE(step("sync tw:tree back"));
  ASSERT_TRUE(step("check tw:tree back"));
  std::ifstream edited(root / "back" / "d3" / "f3.txt");
  std::stringstream text;
  text << edited.rdbuf();
  EXPECT_EQ(text.str(), "edited on the drive again");
}

}  // namespace
}  // namespace tarnwick::e2e
