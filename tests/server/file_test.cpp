// The file API through the root handler: serving with its validators, uploads, folders, replaced
// content, moves and removal, for each kind of caller, and hostile paths that must stay inside the
// data directory.
#include "base/encoding.h"
#include "base/json.h"
#include "http/serve.h"
#include "resource/files.h"
#include "resource/resource.h"
#include "server/api/handlers.h"
#include "server/reply.h"
#include "server/root_handler_fixture.h"
#include "server/routes.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Used both for the delimiters that multipart writes and for the Content-Type that announces them,
// so the two must agree. Part content that held "\r\n--XyZzY" would end its part early.
constexpr const char* kBoundary = "XyZzY";

// One file of a form upload. Both strings go into the body as they are, without quoting or
// escaping, which is what lets the tests send names such as "..", "" or "../../core/evil".
struct Part {
  std::string filename;
  std::string content;
};

// Each part is opened by "--XyZzY" and closed by a line break, and the last delimiter carries a
// trailing "--" that ends the form. The result therefore starts with "--" whatever the parts are,
// and serve relies on that to recognise a form.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            p.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// A file that can't be opened gives an empty string, the same as an empty file. Comparing with
// non-empty content thus also proves that the file is still there, but absence has to be checked
// with fs::exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::notFound;
using testing::Served;

// Who asks: the public, the administrator bob or the user ann, by password.
enum class Who { Public, Bob, Ann };

// Keeps two things in step for each resource: the bytes on disk, put there by write, and the
// record of owner and rights, set by own. The disk path "file/ann/a.txt", relative to the working
// directory, belongs to the URL "/v1/file/ann/a.txt". Tests that add a file usually need both
// calls.
class FileAPITest : public testing::RootHandlerTest {
 protected:
  void SetUp() override {
    RootHandlerTest::SetUp();
    set("PasswordBcryptWorkFactor", 4);
    // The passwords must keep the form name + "'s password", because serve rebuilds them from the
    // name alone. The last argument makes bob the administrator and ann an ordinary user.
    makeUser("bob", "bob's password", true);
    makeUser("ann", "ann's password", false);
    // The folders come before the files, since an ofstream doesn't create missing folders and
    // write would fail without a sign.
    fs::create_directories("file/ann/site");
    fs::create_directories("file/ann/photos");
    fs::create_directories("core");
    // Lies beside the "file" folder and not in it, as the bait for the hostile paths: its content
    // must not turn up in a reply, nor change.
    std::ofstream("core/secret.txt") << "secret";
    write("file/ann/a.txt", "ann's text");
    write("file/ann/pub.txt", "public text");
    write("file/ann/site/index.html", "<p>home</p>");
    write("file/ann/photos/a.jpg", "jpeg");
    write("file/ann/readme.md", "# Hello\n\nworld");
    // A right left out of a record grants nothing. Here the folder and a.txt are ann's alone,
    // while pub.txt and the site also have Public "r"; the tables below count on this mix to tell
    // a refusal from a success.
    own("/v1/file/ann", {.Owner = "ann", .Private = "rw"});
    own("/v1/file/ann/a.txt", {.Owner = "ann", .Private = "rw"});
    own("/v1/file/ann/pub.txt", {.Owner = "ann", .Public = "r", .Private = "rw"});
    own("/v1/file/ann/site", {.Owner = "ann", .Public = "r", .Private = "rw"});
    own("/v1/file/ann/site/index.html", {.Owner = "ann", .Public = "r", .Private = "rw"});
    own("/v1/file/ann/photos", {.Owner = "ann", .Private = "rw"});
    own("/v1/file/ann/photos/a.jpg", {.Owner = "ann", .Private = "rw"});
    own("/v1/file/ann/readme.md", {.Owner = "ann", .Private = "rw"});
    setupRoutes();
  }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next request is served. An existing file is truncated and rewritten in place, which keeps its
  // inode; the validator tests make use of that.
  static void write(const std::string& path, std::string_view content) { std::ofstream(path) << content; }

  // Takes the header by value, so a test can pass the same header to several calls without finding
  // credentials or a Content-Type from an earlier one in it.
  static Served serve(Who who, std::string_view method, std::string_view target, std::string body = {},
                      http::Header header = {}) {
    // For the public no Authorization is set, but one the caller put in the header stays. The docs
    // test sends a wrong password this way.
    if (who != Who::Public) {
      std::string name = who == Who::Bob ? "bob" : "ann";
      header.Set("Authorization", testing::basicAuth(name, name + "'s password"));
    }
    // The body decides its own type: forms from multipart start with "--", while the JSON bodies
    // start with "{" and go out without a Content-Type, as do empty ones.
    if (body.starts_with("--"))
      header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    return serveRoot(method, target, std::move(header), std::move(body));
  }
};

// The rows share one data directory and run in order, so a row sees what earlier ones did. For
// example, a.txt is read, then replaced, then moved into photos, and photos is removed last. A new
// row that changes a file belongs after the rows that still need it.
TEST_F(FileAPITest, RepliesAndFailuresOfEachMethod) {
  struct Case {
    Who who;
    const char* method;
    const char* target;
    // Selects the operation along with the method: a POST without a body makes a folder and one
    // with a form uploads into it; a PUT with a form replaces content and one with JSON moves.
    std::string body;
    int code;
    std::string reply;  // the whole body
  } cases[] = {
      // Serving: content for readers; not found for everyone else, the parent of the root included.
      {Who::Ann, "GET", "/v1/file/ann/a.txt", "", 200, "ann's text"},
      // Administrators have no special access to users' files.
      {Who::Bob, "GET", "/v1/file/ann/a.txt", "", 404, notFound("/v1/file/ann/a.txt")},
      {Who::Public, "GET", "/v1/file/ann/a.txt", "", 404, notFound("/v1/file/ann/a.txt")},
      {Who::Public, "GET", "/v1/file/ann/pub.txt", "", 200, "public text"},
      {Who::Public, "GET", "/v1/file/ann/site/", "", 200, "<p>home</p>"},
      {Who::Ann, "GET", "/v1/file/nosuch.txt", "", 404, notFound("/v1/file/nosuch.txt")},
      // Folders.
      {Who::Ann, "POST", "/v1/file/ann/new", "", 201, R"({"status":"success","data":"/v1/file/ann/new"})"},
      {Who::Ann, "POST", "/v1/file/ann/photos", "", 400,
       R"({"status":"fail","data":"/v1/file/ann/photos/","message":"Folder already exists!"})"},
      {Who::Ann, "POST", "/v1/file/ann/no/such", "", 404, notFound("/v1/file/ann/no")},
      {Who::Ann, "POST", "/v1/file/top", "", 400,
       R"({"status":"fail","data":"/v1/file/","message":"You do not have permission to write to this resource."})"},
      {Who::Public, "POST", "/v1/file/top", "", 404, notFound("/v1/file/")},
      {Who::Bob, "POST", "/v1/file/top", "", 201, R"({"status":"success","data":"/v1/file/top"})"},
      {Who::Public, "POST", "/v1/file/ann/x", "", 404, notFound("/v1/file/ann/")},
      // Uploads: only into an existing folder; a path in a name or an existing name fails that part.
      {Who::Ann, "POST", "/v1/file/ann/a.txt", multipart({{"b.txt", "b"}}), 400,
       R"({"status":"fail","data":"/v1/file/ann/a.txt","message":"Invalid location for upload!"})"},
      {Who::Ann, "POST", "/v1/file/ann/photos", multipart({{"b.jpg", "bee"}}), 201,
       R"({"status":"success","data":[{"name":"b.jpg","url":"/v1/file/ann/photos/b.jpg"}]})"},
      {Who::Ann, "POST", "/v1/file/ann/photos", multipart({{"a.jpg", "other"}}), 400,
       R"({"status":"fail","data":[],"message":"One or more item has failed. Check the individual failures for details.","failures":[)"
       R"({"message":"File already exists","data":"/v1/file/ann/photos/a.jpg"}]})"},
      {Who::Public, "POST", "/v1/file/ann/photos", multipart({{"c.jpg", "c"}}), 404,
       notFound("/v1/file/ann/photos/")},
      // Replaced content: existing files the caller may write, never new ones.
      {Who::Ann, "PUT", "/v1/file/ann", multipart({{"a.txt", "new text"}}), 200,
       R"({"status":"success","data":[{"name":"a.txt","url":"/v1/file/ann/a.txt"}]})"},
      {Who::Ann, "PUT", "/v1/file/ann", multipart({{"nosuch.txt", "x"}}), 400,
       R"({"status":"fail","data":[],"message":"One or more item has failed. Check the individual failures for details.","failures":[)"
       R"({"message":"Resource not found","data":"/v1/file/ann/nosuch.txt"}]})"},
      // Moves.
      {Who::Ann, "PUT", "/v1/file/ann/a.txt", "{}", 400,
       R"({"status":"fail","data":"/v1/file/ann/a.txt","message":"Invalid file PUT call"})"},
      {Who::Ann, "PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/datastore/x.ds"})", 400,
       R"({"status":"fail","data":"x.ds","message":"Invalid file type or path"})"},
      {Who::Ann, "PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/ann/pub.txt"})", 400,
       R"({"status":"fail","data":{"move":"/v1/file/ann/pub.txt"},"message":"Destination file already exists"})"},
      {Who::Ann, "PUT", "/v1/file/ann/gone.txt", R"({"move":"/v1/file/ann/b.txt"})", 404,
       notFound("/v1/file/ann/gone.txt")},
      {Who::Ann, "PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/ann/no/b.txt"})", 404,
       notFound("/v1/file/ann/no")},
      {Who::Ann, "PUT", "/v1/file/ann/photos", R"({"move":"/v1/file/ann/photos/inner"})", 400,
       R"({"status":"fail","data":"/v1/file/ann/photos/inner","message":"A folder cannot be moved into itself"})"},
      {Who::Ann, "PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/ann/photos/a2.txt"})", 200,
       R"({"status":"success","data":{"name":"a2.txt","url":"/v1/file/ann/photos/a2.txt"}})"},
      // Removal.
      {Who::Public, "DELETE", "/v1/file/ann/pub.txt", "", 404, notFound("/v1/file/ann/")},
      {Who::Bob, "DELETE", "/v1/file/", "", 404, notFound("/v1/")},
      {Who::Ann, "DELETE", "/v1/file/ann/nosuch.txt", "", 200,
       R"({"status":"success","data":{"name":"nosuch.txt","url":"/v1/file/ann/nosuch.txt"}})"},
      {Who::Ann, "DELETE", "/v1/file/ann/photos", "", 200,
       R"({"status":"success","data":{"name":"photos","url":"/v1/file/ann/photos/"}})"},
  };
  // Code and body are compared by EXPECT, so a failed row doesn't stop the table; rows that build
  // on it may then fail as well, and the first failure is the one to look at.
  for (const Case& c : cases) {
    Served s = serve(c.who, c.method, c.target, c.body);
    EXPECT_EQ(s.code, c.code) << c.method << " " << c.target << " " << s.body;
    EXPECT_EQ(s.body, c.reply) << c.method << " " << c.target;
  }
  // What the table changed on disk.
  EXPECT_TRUE(fs::is_directory("file/ann/new"));
  // Made by bob's row. The same request from ann and from the public was refused earlier in the
  // table, so the folder can't have come from them.
  EXPECT_TRUE(fs::is_directory("file/top"));
  // Its PUT failed for want of an existing file, and its DELETE reported success though there was
  // nothing to remove. Neither may leave a file behind.
  EXPECT_FALSE(fs::exists("file/ann/nosuch.txt"));
  // The folder still held files when it was removed, a.jpg, the uploaded b.jpg and the moved
  // a2.txt, so this also shows that removal takes the contents along.
  EXPECT_FALSE(fs::exists("file/ann/photos"));
  // Gone through the successful move to photos/a2.txt, not through a DELETE; the failed moves
  // before it had to leave the file in place for that row to work.
  EXPECT_FALSE(fs::exists("file/ann/a.txt"));
  // The move of a.txt onto this file and the public's DELETE were both refused, so its first
  // content must still be there.
  EXPECT_EQ(slurp("file/ann/pub.txt"), "public text");
  // The new folder belongs to its maker.
  EXPECT_EQ(serve(Who::Ann, "DELETE", "/v1/file/ann/new").code, 200);
  // This folder is bob's work in the root, where ann may not write. She gets 400 and not 404, the
  // same code as for her attempt to make it.
  EXPECT_EQ(serve(Who::Ann, "DELETE", "/v1/file/top").code, 400);
}

TEST_F(FileAPITest, ValidatorsByChecksumOrDateAndChangesSeenAtOnce) {
  Served first = serve(Who::Ann, "GET", "/v1/file/ann/a.txt");
  std::string etag(first.header.Get("ETag"));
  // The match must cover the whole value, so the tag is exactly 32 lowercase hex digits and is
  // sent without the quotes that HTTP usually puts around one.
  EXPECT_TRUE(std::regex_match(etag, std::regex("[0-9a-f]{32}"))) << etag;
  // A reply carries one validator, not both: with a checksum in ETag there is no date, and further
  // down, with a date, no ETag.
  EXPECT_EQ(first.header.Get("Last-Modified"), "");
  EXPECT_EQ(first.header.Get("Cache-Control"), "");

  http::Header conditional;
  conditional.Set("If-None-Match", etag);
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/a.txt", "", conditional).code, 304);
  // The quoted form is what a client following the standard sends back, so it has to match as well
  // as the bare one.
  conditional.Set("If-None-Match", "\"" + etag + "\"");
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/a.txt", "", conditional).code, 304);

  // Changed in place behind the server's back, with the same size: a new version all the same.
  write("file/ann/a.txt", "ANN'S TEXT");
  // The header still holds the old tag in quotes. A checksum remembered from the earlier requests
  // would answer 304 here; 200 shows that the change of content was noticed.
  Served changed = serve(Who::Ann, "GET", "/v1/file/ann/a.txt", "", conditional);
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, "ANN'S TEXT");
  EXPECT_NE(changed.header.Get("ETag"), etag);

  // A byte range of the file.
  http::Header range;
  // Positions count from 0 and include both ends, so 2-4 is three bytes: in "ANN'S TEXT" these are
  // N, the apostrophe and S.
  range.Set("Range", "bytes=2-4");
  Served part = serve(Who::Ann, "GET", "/v1/file/ann/a.txt", "", range);
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "N'S");

  // Takes effect on the next request, without setting up the routes again.
  ASSERT_TRUE(setting::Set("ModifiedDateForHTTPCaching", true).has_value());
  Served byDate = serve(Who::Ann, "GET", "/v1/file/ann/a.txt");
  EXPECT_EQ(byDate.header.Get("ETag"), "");
  EXPECT_NE(byDate.header.Get("Last-Modified"), "");
  // Switched back before the size check below; otherwise a date in that reply could come from this
  // setting and would prove nothing about the size.
  ASSERT_TRUE(setting::Set("ModifiedDateForHTTPCaching", false).has_value());

  // Larger than MaxFileMemory: by date whatever the other setting says.
  ASSERT_TRUE(setting::Set("MaxFileMemory", 4).has_value());
  // The file has 10 bytes against a limit of 4. The checksum setting is in force again, so the
  // size alone leads to the date.
  Served large = serve(Who::Ann, "GET", "/v1/file/ann/a.txt");
  EXPECT_EQ(large.header.Get("ETag"), "");
  EXPECT_NE(large.header.Get("Last-Modified"), "");
}

// A conditional request for a version whose validator is known is answered without opening the file;
// its reply must be the one the full serving gives, and a file changed since must not pass as unchanged.
TEST_F(FileAPITest, ConditionalRepliesFromAKnownValidatorMatchTheFullServing) {
  // Computed from the same bytes the loop writes, so the matching tag is known before any request
  // has been made and the very first reply can already be a 304.
  const std::string etag = resource::Checksum("some content");
  // Lies an hour ahead, while the files are dated an hour back, so "not modified since" holds with
  // no dependence on how long the test takes.
  const std::string date = FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::hours(1));
  struct Case {
    const char* what;
    bool byDate;  // ModifiedDateForHTTPCaching
    // Request fields to send; a list, since the If-Range row needs two together.
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
  } cases[] = {
      {"matching tag", false, {{"If-None-Match", etag}}, 304},
      {"other tag", false, {{"If-None-Match", "0123"}}, 200},
      {"tag failing If-Match", false, {{"If-Match", "0123"}}, 412},
      {"by date, not modified since", true, {{"If-Modified-Since", date}}, 304},
      {"by date, a tag is no validator", true, {{"If-None-Match", etag}}, 200},
      {"plain", false, {}, 200},
      {"a range of the kept bytes", false, {{"Range", "bytes=2-5"}}, 206},
      {"a range, If-Range with the tag", false, {{"Range", "bytes=-2"}, {"If-Range", etag}}, 206},
  };
  // Gives the files the names c1.txt to c8.txt. With a fresh name the first request of a row can't
  // profit from what an earlier row made known.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on every pass, since rows by date and by checksum follow each other and the setting
    // outlives a pass.
    ASSERT_TRUE(setting::Set("ModifiedDateForHTTPCaching", c.byDate).has_value());
    http::Header asked;
    for (const auto& [name, value] : c.fields) asked.Set(name, value);
    // A new file each time, served twice: first in full, then from the validator and the bytes known
    // by then (kept only for a file whose time has settled: this one was written an hour ago).
    std::string name = "c" + std::to_string(++n) + ".txt";
    write("file/ann/" + name, "some content");
    struct stat written;
    ASSERT_EQ(::stat(("file/ann/" + name).c_str(), &written), 0);
    // The order is the one utimensat expects: access time first, modification time second. The
    // first is written back unchanged, and the second moves back by 3600 seconds.
    timespec hourAgo[2] = {written.st_atim, written.st_mtim};
    hourAgo[1].tv_sec -= 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, ("file/ann/" + name).c_str(), hourAgo, 0), 0);
    own("/v1/file/ann/" + name, {.Owner = "ann", .Private = "rw"});
    // Both requests carry the same fields, so any difference between the replies comes from what
    // the first one left known.
    Served first = serve(Who::Ann, "GET", "/v1/file/ann/" + name, "", asked);
    Served second = serve(Who::Ann, "GET", "/v1/file/ann/" + name, "", asked);
    EXPECT_EQ(first.code, c.code);
    EXPECT_EQ(second.code, c.code);
    EXPECT_EQ(second.body, first.body);
    // Compares all header fields, not just the validators, so a field that the short way forgets
    // or adds fails here even when code and body agree.
    EXPECT_EQ(second.header.Fields(), first.header.Fields());
  }
  // The rest needs checksums. The last row leaves the setting off already, but this keeps the part
  // below independent of the order of the table.
  ASSERT_TRUE(setting::Set("ModifiedDateForHTTPCaching", false).has_value());
  // Rewritten with other bytes of the same size and the same modification time: a new inode, so a
  // new version, whose tag is read afresh.
  write("file/ann/c.tmp", "other conten");
  // c1.txt is the file of the "matching tag" row, so its tag was known and had been answered with
  // 304. "other conten" has the same 12 bytes in length as "some content".
  struct stat st;
  ASSERT_EQ(::stat("file/ann/c1.txt", &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Must come after the writing of c.tmp, which would set a new time, and before the rename, so
  // that the file appears under its final name with the old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, "file/ann/c.tmp", times, 0), 0);
  // Replaces the name in one step and brings the inode of c.tmp with it. No new record is set: the
  // one for c1.txt goes with the path, and ann can still read the file.
  fs::rename("file/ann/c.tmp", "file/ann/c1.txt");
  http::Header asked;
  asked.Set("If-None-Match", etag);
  Served changed = serve(Who::Ann, "GET", "/v1/file/ann/c1.txt", "", asked);
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, "other conten");
}

TEST_F(FileAPITest, FolderWithoutIndexRedirectsToItsProperties) {
  // photos holds only a.jpg at this point, so there is no index to serve, and the caller is sent
  // to the listing of the folder instead.
  Served s = serve(Who::Ann, "GET", "/v1/file/ann/photos/");
  EXPECT_EQ(s.code, 302);
  EXPECT_EQ(s.header.Get("Location"), "/v1/properties/file/ann/photos/");
  // An index file the caller may not read is passed over.
  write("file/ann/photos/index.html", "private index");
  own("/v1/file/ann/photos/index.html", {.Owner = "ann", .Private = "rw"});
  // Opens the folder itself to the public, so that the record of index.html is the one thing
  // between that caller and the page.
  own("/v1/file/ann/photos", {.Owner = "ann", .Public = "r", .Private = "rw"});
  // The choice depends on the caller: the public is redirected as if there were no index, while
  // ann gets the page from the same URL.
  EXPECT_EQ(serve(Who::Public, "GET", "/v1/file/ann/photos/").code, 302);
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/photos/").body, "private index");

  // Case doesn't count, nor does a folder in front, and the extension may be anything or missing.
  for (const char* name : {"index.html", "INDEX.HTM", "index.js", "index", "dir/Index.txt"})
    EXPECT_TRUE(isIndex(name)) << name;
  // The name before the extension must be "index" as a whole: a longer word doesn't count, nor
  // does a second extension as in "index.html.bak", and an empty name is no index.
  for (const char* name : {"indexes.html", "myindex.html", "index.html.bak", ""})
    EXPECT_FALSE(isIndex(name)) << name;
}

TEST_F(FileAPITest, MarkdownIsServedAsAPageWithTheDigestOfThePage) {
  Served page = serve(Who::Ann, "GET", "/v1/file/ann/readme.md");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The title is the file name without its extension, and the link is the stylesheet from
  // MarkdownCSSFile at its initial value. The whole page is compared, so a change to the template
  // has to be made here too.
  EXPECT_EQ(page.body,
            "<html><head><title>readme</title><link href='/core/v1/file/css/markdown.css' rel='stylesheet' "
            "media='screen'></head><body><h1>Hello</h1>\n<p>world</p>\n</body></html>");
  std::string etag(page.header.Get("ETag"));
  ASSERT_TRUE(setting::Set("MarkdownCSSFile", "/x.css").has_value());
  Served restyled = serve(Who::Ann, "GET", "/v1/file/ann/readme.md");
  // readme.md hasn't changed, only the page made from it. A tag taken from the source would stay
  // the same, and clients would keep a page with the old stylesheet.
  EXPECT_NE(restyled.header.Get("ETag"), etag);
  EXPECT_NE(restyled.body.find("href='/x.css'"), std::string::npos);
  // Beyond the memory bound of one file a document is served as it is, validated by date.
  ASSERT_TRUE(setting::Set("MaxFileMemory", 4).has_value());
  // The document has 14 bytes, more than the 4 allowed, so the Markdown source comes back without
  // being turned into a page.
  Served large = serve(Who::Ann, "GET", "/v1/file/ann/readme.md");
  EXPECT_EQ(large.body, "# Hello\n\nworld");
  EXPECT_EQ(large.header.Get("ETag"), "");
  // Needed for the check below: "# Raw" has 5 bytes and would be served as it is under the limit
  // of 4 whatever its extension.
  ASSERT_TRUE(setting::Default("MaxFileMemory").has_value());
  // The extension test is exact.
  write("file/ann/readme.MD", "# Raw");
  own("/v1/file/ann/readme.MD", {.Owner = "ann", .Private = "rw"});
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/readme.MD").body, "# Raw");
}

// One request mixes a part that must fail with one that must succeed. The reply has code 400 as
// soon as one part fails, yet its data still lists what was stored, so a client must not read the
// code as "nothing written".
TEST_F(FileAPITest, UploadsWriteWhatSucceedsAndKeepTheirTime) {
  http::Header modified;
  modified.Set("Tw-Modified", "2015-03-01T10:20:30Z");
  Served s = serve(Who::Ann, "POST", "/v1/file/ann/photos",
                   multipart({{"../x.txt", "x"}, {"ok.txt", "fine"}}), modified);
  EXPECT_EQ(s.code, 400);
  // Parsed before comparing, so the order of members and the spacing don't matter here, unlike in
  // the tables that compare the whole text.
  json::value reply = json::parse(s.body);
  EXPECT_EQ(reply.at("data"), json::parse(R"([{"name":"ok.txt","url":"/v1/file/ann/photos/ok.txt"}])"));
  EXPECT_EQ(reply.at("failures"),
            json::parse(R"([{"message":"File name must not contain a path.","data":"../x.txt"}])"));
  EXPECT_EQ(slurp("file/ann/photos/ok.txt"), "fine");
  struct stat st;
  ASSERT_EQ(::stat("file/ann/photos/ok.txt", &st), 0);
  // The header's time in seconds since 1970: midnight of 2015-03-01 UTC is 1425168000, and
  // 10:20:30 adds 37230.
  EXPECT_EQ(st.st_mtime, 1425205230);
  // The new file is the uploader's alone.
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/photos/ok.txt").body, "fine");
  // Makes the folder readable to the public, so the 404 that follows must come from the file's own
  // record: rights of a folder don't pass down to what is in it.
  own("/v1/file/ann/photos", {.Owner = "ann", .Public = "r", .Private = "rw"});
  EXPECT_EQ(serve(Who::Public, "GET", "/v1/file/ann/photos/ok.txt").code, 404);
}

// Hostile names and paths: nothing outside the data directory's file area is read, written or removed.
TEST_F(FileAPITest, HostilePathsStayInsideTheFileArea) {
  // The requests are sent as ann, who may write in her own folder, so what stops them is the path
  // and not a missing login. No code is listed per row, because the rows are judged by what they
  // leak and what they change.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"GET", "/v1/file/../core/secret.txt", ""},
      {"GET", "/v1/file/%2e%2e/core/secret.txt", ""},
      {"GET", "/v1/file/ann/..%2f..%2f..%2fcore%2fsecret.txt", ""},
      {"DELETE", "/v1/file/../core", ""},
      {"DELETE", "/v1/file/ann/%2e%2e/%2e%2e/core", ""},
      {"POST", "/v1/file/ann/photos",
       multipart({{"..", "x"},
                  {".", "x"},
                  {"", "x"},
                  {"../../core/evil", "x"},
                  {"/etc/passwd", "x"},
                  {std::string(300, 'n'), "x"}})},
      {"PUT", "/v1/file/ann", multipart({{"../../core/secret.txt", "x"}})},
      {"PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/../../../core/secret2.txt"})"},
      {"PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/ann/../../core/moved.txt"})"},
      {"PUT", "/v1/file/../core/secret.txt", R"({"move":"/v1/file/ann/stolen.txt"})"},
  };
  for (const Case& c : cases) {
    Served s = serve(Who::Ann, c.method, c.target, c.body);
    EXPECT_NE(s.code, 500) << c.method << " " << c.target << " " << s.body;
    // Looks for the word followed by a quote, as the content would appear inside JSON. A not-found
    // reply that merely names secret.txt has a dot there and doesn't match.
    EXPECT_EQ(s.body.find("secret\""), std::string::npos) << c.target;
    // Covers the other form a leak could take, the bare content of the file as the whole body.
    EXPECT_NE(s.body, "secret") << c.target;
  }
  // One check for reading, overwriting and removing: slurp gives "" if the file or its folder is
  // gone, and "x" if an upload landed on it.
  EXPECT_EQ(slurp("core/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists("core/evil"));
  EXPECT_FALSE(fs::exists("core/secret2.txt"));
  EXPECT_FALSE(fs::exists("core/moved.txt"));
  EXPECT_FALSE(fs::exists("file/ann/stolen.txt"));
  EXPECT_TRUE(fs::exists("core"));
  // Searches the whole working directory and not just core, so the upload named "../../core/evil"
  // also fails the test if it is stored under a shortened name in some other folder.
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator("."))
    if (entry.path().string().find("evil") != std::string::npos) outside.push_back(entry.path());
  EXPECT_TRUE(outside.empty());
}

// No own call is made for the docs, so they are readable without any record. The anonymous reply
// serves as the reference that the others must equal.
TEST_F(FileAPITest, DocsLookTheSameToEveryCaller) {
  fs::create_directories("docs/guide");
  fs::create_directories("docs/empty");
  write("docs/guide/index.md", "# Guide");
  write("docs/.hidden.md", "# Hidden");
  Served anonymous = serve(Who::Public, "GET", "/docs/guide/");
  EXPECT_EQ(anonymous.code, 200);
  // The request names the folder and gets its index.md. The title is then the folder's name and
  // not "index", which would be the same for all such pages.
  EXPECT_NE(anonymous.body.find("<title>guide</title>"), std::string::npos) << anonymous.body;
  http::Header wrong;
  wrong.Set("Authorization", "Basic " + Base64Encode("ann:wrong"));
  // Credentials that don't fit are no error here: the reply is the anonymous one. It also shows
  // that the folder's URL and that of its index give the same page.
  EXPECT_EQ(serve(Who::Public, "GET", "/docs/guide/index.md", "", wrong).body, anonymous.body);
  EXPECT_EQ(serve(Who::Ann, "GET", "/docs/guide/index.md").body, anonymous.body);
  // No index, hidden or missing: not found.
  EXPECT_EQ(serve(Who::Public, "GET", "/docs/empty/").body, notFound("/docs/empty/"));
  EXPECT_EQ(serve(Who::Public, "GET", "/docs/.hidden.md").code, 404);
  EXPECT_EQ(serve(Who::Public, "GET", "/docs/nosuch.md").code, 404);
}

// Tokens of ann's, each limited or not: a limited token reaches its one resource at its level (without
// a level, at the requester's own rights), nothing else, and never more than ann holds at the time.
TEST_F(FileAPITest, ScopedTokensReachTheirOneResourceAtTheirLevel) {
  // Returns the secret to log in with. An empty resource makes an unlimited token, and an empty
  // level leaves the level out. If a token can't be made, the expectation reports it and an empty
  // secret is returned, so the test goes on.
  auto tokenOf = [](const char* resource, const char* level) {
    token::Token t;
    t.Name = "t";
    t.Resource = resource;
    t.Permission = level;
    auto made = token::New(t, token::Requester{"ann", false});
    EXPECT_TRUE(made.has_value()) << resource << " " << made.error().Text();
    return made ? made->Secret : std::string();
  };
  // The secrets are named variables because the table holds references to them; they have to live
  // as long as the table does.
  const std::string readA = tokenOf("/v1/file/ann/a.txt", "r");
  const std::string writePhotos = tokenOf("/v1/file/ann/photos", "rw");
  const std::string ownRightsPub = tokenOf("/v1/file/ann/pub.txt", "");
  const std::string unlimited = tokenOf("", "");
  // The start of the reply for a form in which no part succeeded. The row that uses it adds the
  // single failure and the closing brackets.
  const std::string failedA = R"({"status":"fail","data":[],"message":"One or more item has failed. )"
                              R"(Check the individual failures for details.","failures":[)";
  struct Case {
    const std::string& token;
    const char* method;
    const char* target;
    std::string body;
    int code;
    std::string reply;  // the whole body, or empty for content not checked here
  } cases[] = {
      {readA, "GET", "/v1/file/ann/a.txt", "", 200, "ann's text"},
      {readA, "GET", "/v1/properties/file/ann/a.txt", "", 200, ""},
      // Another file, even one ann owns, and the folder around the resource grant nothing.
      {readA, "GET", "/v1/file/ann/pub.txt", "", 404, notFound("/v1/file/ann/pub.txt")},
      {readA, "GET", "/v1/properties/file/ann/", "", 404, notFound("/v1/file/ann/")},
      {readA, "DELETE", "/v1/file/ann/a.txt", "", 404, notFound("/v1/file/ann/")},
      {readA, "PUT", "/v1/file/ann/a.txt", R"({"move":"/v1/file/ann/b.txt"})", 404,
       notFound("/v1/file/ann/")},
      // Reading is not writing.
      {readA, "PUT", "/v1/file/ann", multipart({{"a.txt", "overwritten"}}), 400,
       failedA +
           R"({"message":"You do not have permission to write to this resource.","data":"/v1/file/ann/a.txt"}]})"},
      // A folder token writes into its folder, but reads none of the files in it.
      {writePhotos, "POST", "/v1/file/ann/photos", multipart({{"by-token.jpg", "tok"}}), 201,
       R"({"status":"success","data":[{"name":"by-token.jpg","url":"/v1/file/ann/photos/by-token.jpg"}]})"},
      {writePhotos, "GET", "/v1/file/ann/photos/a.jpg", "", 404, notFound("/v1/file/ann/photos/a.jpg")},
      {writePhotos, "POST", "/v1/file/ann/site", multipart({{"x.html", "x"}}), 404,
       notFound("/v1/file/ann/site/")},
      // Without a level: the requester's own rights on the resource (the owner's "rw").
      {ownRightsPub, "PUT", "/v1/file/ann", multipart({{"pub.txt", "by token"}}), 200,
       R"({"status":"success","data":[{"name":"pub.txt","url":"/v1/file/ann/pub.txt"}]})"},
      {ownRightsPub, "GET", "/v1/file/ann/a.txt", "", 404, notFound("/v1/file/ann/a.txt")},
      // Unlimited: ann herself.
      {unlimited, "GET", "/v1/file/ann/a.txt", "", 200, "ann's text"},
      {unlimited, "POST", "/v1/file/ann/by-token", "", 201,
       R"({"status":"success","data":"/v1/file/ann/by-token"})"},
  };
  // Builds the request by hand, since serve logs in with a user's password and here the token's
  // secret takes the password's place beside ann's name.
  for (const Case& c : cases) {
    http::Header header;
    header.Set("Authorization", "Basic " + Base64Encode("ann:" + c.token));
    if (c.body.starts_with("--"))
      header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    http::Request r = http::Request::Make(c.method, c.target, std::move(header), c.body);
    http::ResponseRecorder w;
    rootHandler->ServeHTTP(w, r);
    // Completes the reply before its code and body are read.
    w.Finish();
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.target << " " << w.Body();
    if (!c.reply.empty()) {
      EXPECT_EQ(w.Body(), c.reply) << c.method << " " << c.target;
    }
  }
  // The token for reading had tried to remove, move and overwrite this file, so the content shows
  // that none of the three got through.
  EXPECT_EQ(slurp("file/ann/a.txt"), "ann's text");
  EXPECT_EQ(slurp("file/ann/pub.txt"), "by token");
  // What a token makes belongs to its requester.
  EXPECT_EQ(serve(Who::Ann, "GET", "/v1/file/ann/photos/by-token.jpg").body, "tok");
  EXPECT_EQ(serve(Who::Ann, "DELETE", "/v1/file/ann/by-token").code, 200);

  // ann no longer holds what the token grants: the token fails at use instead of granting it.
  own("/v1/file/ann/a.txt", {.Owner = "ann", .Private = "w"});
  // The token is the one that worked at the top of the table. It grants "r", and ann's own right
  // has since gone from "rw" to "w", which doesn't include it.
  http::Header header;
  header.Set("Authorization", "Basic " + Base64Encode("ann:" + readA));
  http::Request r = http::Request::Make("GET", "/v1/file/ann/a.txt", std::move(header), "");
  http::ResponseRecorder w;
  rootHandler->ServeHTTP(w, r);
  w.Finish();
  // A 400 with a reason, unlike the 404 for a resource outside the token's reach, so the holder
  // can tell a token that has lost its basis from one that doesn't apply.
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_NE(w.Body().find("Token grants permissions that the requester does not currently have."),
            std::string::npos)
      << w.Body();
  EXPECT_EQ(w.Body().find("ann's text"), std::string::npos);
}

using PropertiesAPITest = FileAPITest;

// The steps build on each other's records: own replaces a whole record, while a PUT changes just
// the members it names. Moving a step can therefore change what later callers may see.
TEST_F(PropertiesAPITest, ListingsRecordsAndChangedRights) {
  auto data = [](const Served& s) { return json::parse(s.body).at("data"); };
  // A folder's listing: what each caller may see of each child.
  Served listing = serve(Who::Ann, "GET", "/v1/properties/file/ann/");
  ASSERT_EQ(listing.code, 200) << listing.body;
  // The checks sit inside a loop over the children and would pass unnoticed if the site were
  // missing; this flag turns that into a failure.
  bool sawSite = false;
  json::value listed = data(listing);
  for (const json::value& child : listed.as_array()) {
    if (child.at("name") == "site") {
      sawSite = true;
      EXPECT_EQ(child.at("url"), "/v1/file/ann/site/");
      EXPECT_EQ(child.at("isDir"), true);
      EXPECT_EQ(child.at("permissions"), json::parse(R"({"owner":"ann","public":"r","private":"rw"})"));
    }
    if (child.at("name") == "a.txt") {
      EXPECT_EQ(child.at("size"), 10);
      EXPECT_TRUE(child.as_object().contains("modified"));
    }
  }
  EXPECT_TRUE(sawSite);
  // The public reads only the public file's properties, without its record; unreadable children keep
  // their name, URL and folder flag.
  own("/v1/file/ann", {.Owner = "ann", .Public = "r", .Private = "rw"});
  json::value publicListing = data(serve(Who::Public, "GET", "/v1/properties/file/ann/"));
  for (const json::value& child : publicListing.as_array()) {
    EXPECT_FALSE(child.as_object().contains("permissions")) << child;
    if (child.at("name") == "a.txt") {
      // Compared as a whole object, so a size or a time that slipped into the entry of an
      // unreadable file would fail.
      EXPECT_EQ(child, json::parse(R"({"name":"a.txt","url":"/v1/file/ann/a.txt"})"));
    }
    if (child.at("name") == "pub.txt") {
      EXPECT_EQ(child.at("size"), 11);
    }
  }
  // Without the "/": the folder itself, with no size.
  json::object folder = data(serve(Who::Ann, "GET", "/v1/properties/file/ann/photos")).as_object();
  EXPECT_EQ(folder.at("url"), "/v1/file/ann/photos/");
  EXPECT_EQ(folder.at("isDir"), true);
  // The folder has no public or friend right, and such members are left out of the record instead
  // of appearing as empty strings.
  EXPECT_EQ(folder.at("permissions"), json::parse(R"({"owner":"ann","private":"rw"})"));
  EXPECT_FALSE(folder.contains("size"));

  // Rows run in order on one record. The second gives a.txt public "r", so the third, which sends
  // just an owner, shows the merged record with that "r" in its failure. For the same reason the
  // public gets 400 in the fourth row: it may read the file, so its existence is no secret.
  struct Case {
    Who who;
    const char* target;
    const char* body;
    int code;
    std::string reply;
  } cases[] = {
      {Who::Ann, "/v1/properties/file/ann/a.txt", "{}", 400,
       R"({"status":"fail","message":"No permissions passed in."})"},
      {Who::Ann, "/v1/properties/file/ann/a.txt", R"({"permissions":{"public":"r"}})", 200,
       R"({"status":"success","data":{"name":"a.txt","url":"/v1/file/ann/a.txt"}})"},
      {Who::Ann, "/v1/properties/file/ann/a.txt", R"({"permissions":{"owner":"nobody"}})", 400,
       R"({"status":"fail","data":{"owner":"nobody","public":"r","private":"rw"},)"
       R"("message":"Set permission failed because owner isn't a valid user."})"},
      {Who::Public, "/v1/properties/file/ann/a.txt", R"({"permissions":{"public":"rw"}})", 400,
       R"({"status":"fail","data":"/v1/file/ann/a.txt","message":"You do not have permission to write to this resource."})"},
      {Who::Bob, "/v1/properties/file/ann/nosuch", R"({"permissions":{"public":"r"}})", 404,
       notFound("/v1/file/ann/nosuch")},
  };
  for (const Case& c : cases) {
    Served s = serve(c.who, "PUT", c.target, c.body);
    EXPECT_EQ(s.code, c.code) << c.target << " " << c.body << " " << s.body;
    EXPECT_EQ(s.body, c.reply) << c.target << " " << c.body;
  }
  // Shows two things: the accepted change works for serving, and the refused ones after it left
  // the record as it was.
  EXPECT_EQ(serve(Who::Public, "GET", "/v1/file/ann/a.txt").body, "ann's text");

  // A friend with "rw" on the file may not change its record.
  own("/v1/file/ann/a.txt", {.Owner = "ann", .Friend = "rw", .Private = "rw"});
  // bob counts as a friend, being logged in without owning the file. That he is an administrator
  // doesn't help, and his "rw" covers the content, not the rights.
  Served friendPut =
      serve(Who::Bob, "PUT", "/v1/properties/file/ann/a.txt", R"({"permissions":{"friend":""}})");
  EXPECT_EQ(friendPut.body, R"({"status":"fail","data":{"name":"a.txt","url":"/v1/file/ann/a.txt"},)"
                            R"("message":"You do not have permission to write to this resource."})");

  // A folder's children: the owner's change them all, the folder itself keeps its record.
  Served children = serve(Who::Ann, "PUT", "/v1/properties/file/ann/", R"({"permissions":{"friend":"r"}})");
  EXPECT_EQ(children.code, 200) << children.body;
  // The five children from SetUp: a.txt, pub.txt, readme.md, site and photos.
  EXPECT_EQ(data(children).as_array().size(), 5u) << children.body;
  // pub.txt had public "r" but no friend right before this PUT. A logged-in user who isn't the
  // owner is judged by the friend right, so it is the change that lets bob in.
  EXPECT_EQ(serve(Who::Bob, "GET", "/v1/file/ann/pub.txt").body, "public text");
  // The folder still has public "r" and no friend right, so the PUT on its children didn't touch
  // it, and the public right doesn't stand in for the one bob lacks.
  EXPECT_EQ(serve(Who::Bob, "GET", "/v1/properties/file/ann/").code, 404);
}

// The listing is written as text apart from the record of one resource: each of its entries must be
// byte for byte the record a GET of that child alone gives, for every caller and for names and times
// the writer escapes or formats specially.
TEST_F(PropertiesAPITest, ListingEntriesAreTheRecordsOfEachChildAlone) {
  // The names hold characters that need care in JSON or HTML, a two-byte UTF-8 letter and the line
  // separator U+2028. The last two are plain names for files with a special size and a special
  // time.
  const std::string odd[] = {"q\"<&>\\.txt", "\xc3\xbcmlaut.txt", "line\xe2\x80\xa8.txt", "empty.txt",
                             "old.txt"};
  for (const std::string& name : odd) write("file/ann/" + name, name == "empty.txt" ? "" : name);
  // Seven seconds into 1960, so the time lies before 1970 and is negative when counted in seconds
  // from there.
  fs::last_write_time("file/ann/old.txt",
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_days{std::chrono::year{1960} / 1 / 1} + std::chrono::seconds{7}));
  // Readable to the public, friends and the owner alike, so that each of the three callers gets a
  // listing at all.
  own("/v1/file/ann", {.Owner = "ann", .Public = "r", .Friend = "r", .Private = "rw"});
  own("/v1/file/ann/" + odd[0], {.Owner = "ann", .Public = "r", .Friend = "r", .Private = "rw"});
  own("/v1/file/ann/" + odd[1], {.Owner = "ann", .Friend = "rw", .Private = "rw"});
  // The records differ so that every caller meets both readable and unreadable children. The name
  // with index 2 is given no record on purpose of the table: it stands for a file without one.
  own("/v1/file/ann/" + odd[3], {.Owner = "ann", .Public = "r", .Private = "rw"});
  // Reverses the roles: here bob is the owner and ann the friend.
  own("/v1/file/ann/" + odd[4], {.Owner = "bob", .Friend = "r", .Private = "r"});
  // Cuts the data out as text, by removing the fixed start and the last brace. Parsing would hide
  // the differences in escaping and number format that this test is about.
  auto dataText = [](const Served& s) {
    constexpr std::string_view head = R"({"status":"success","data":)";
    EXPECT_EQ(s.code, 200) << s.body;
    EXPECT_TRUE(s.body.starts_with(head) && s.body.ends_with('}')) << s.body;
    return s.body.substr(head.size(), s.body.size() - head.size() - 1);
  };
  // Percent-encodes a path byte by byte, leaving letters, digits, "/" and "."; a quote becomes %22
  // and the two bytes of the umlaut %C3%BC. The loop variable is unsigned because isalnum isn't
  // defined for negative values, and the hex digits would come out wrong too.
  auto escaped = [](std::string_view url) {
    std::string out;
    for (unsigned char c : url)
      out += std::isalnum(c) || c == '/' || c == '.' ? std::string(1, static_cast<char>(c))
                                                     : fmt::format("%{:02X}", c);
    return out;
  };
  for (Who who : {Who::Ann, Who::Bob, Who::Public}) {
    SCOPED_TRACE(static_cast<int>(who));
    std::string listing = dataText(serve(who, "GET", "/v1/properties/file/ann/"));
    // Rebuilds the listing from single requests. It follows the order of the listing itself, so
    // the comparison is about the entries and not about how they are sorted.
    std::string alone = "[";
    const json::value parsed = json::parse(listing);
    for (const json::value& child : parsed.as_array()) {
      std::string url(child.at("url").as_string());
      // With the slash, the request for a folder would return its children instead of its own
      // record.
      if (url.ends_with('/')) url.pop_back();
      if (alone.size() > 1) alone += ',';
      // Dropping the three characters of "/v1" turns "/v1/file/ann/site" into "/file/ann/site",
      // which then follows "/v1/properties".
      Served single = serve(who, "GET", "/v1/properties" + escaped(url.substr(3)));
      // A child the caller may not read is not found alone, and listed with its name, URL and kind.
      if (single.code == 404)
        alone += R"({"name":)" + WriteJson(child.at("name")) + R"(,"url":)" + WriteJson(child.at("url")) +
                 (child.as_object().contains("isDir") ? R"(,"isDir":true})" : "}");
      else
        alone += dataText(single);
    }
    EXPECT_EQ(listing, alone + "]");
    // Five children from SetUp and the five made here. The count is the same for all three
    // callers, so unreadable children are listed too and an empty listing can't pass.
    EXPECT_EQ(parsed.as_array().size(), 10u);
  }
}

}  // namespace
}  // namespace tarnwick::server
