// Resumable uploads (tus 1.0.0) through the root handler: one run of the protocol as a table of
// requests and the statuses and headers each must get, from discovery and creation through wrong
// offsets, checksums and sizes, another user's requests, completion with the rights checked again,
// termination and expiry.
#include "base/encoding.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/routes.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;

// Runs the resumable upload protocol against rootHandler with two users, ann and carl, and checks
// statuses, headers and the files that land. ask() turns a user, method, target and headers into a
// request and returns the recorded reply; create() uses it to open an upload and hands back its
// URL, which later requests must name. Each upload keeps its offset between requests, so the order
// of the calls matters throughout. slurp() reads a landed file back by a path relative to the
// working directory, where "file/ann" stands for the URL path "/v1/file/ann".
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Encodes the raw digest bytes, 16 for md5 and 20 for sha1, and not their hex form, as the
// Upload-Checksum header expects. EVP_Digest writes the actual length to `len`; the rest of `out`
// is unused and must not be encoded.
std::string digest64(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(out), len));
}

// "filename <base64>,folder <base64>" and so on.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Only the values are encoded: a space or comma in a file name would otherwise read as a
  // separator. The comma goes before every pair but the first, so a single pair has none.
  std::string out;
  for (const auto& [key, value] : pairs) out += (out.empty() ? "" : ",") + key + " " + Base64Encode(value);
  return out;
}

// Holds its own body and headers, because the recorder they come from ends with ask().
struct Served {
  int code = 0;
  std::string body;
  http::Header header;
};

// Gives each test two users, a folder that belongs to ann and one existing file in it.
class UploadAPITest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    // Runs first, as the settings, users and relative paths below rely on what the base class
    // prepares.
    DataDirTest::SetUp();
    // 4 is the lowest cost bcrypt accepts, 2^4 = 16 rounds. Requests sign on with name and
    // password, so a high cost would slow the many requests down.
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    // The password is built from the name by the same rule that ask() uses for its credentials;
    // change both together.
    for (const char* name : {"ann", "carl"}) {
      user::User u;
      u.Password = std::string(name) + "'s password";
      ASSERT_TRUE(user::New(name, u).has_value());
    }
    fs::create_directories("file/ann");
    fs::create_directories("tmp");
    // The record makes ann the owner with "rw" and sets nothing for others, which is why carl's
    // attempt to create an upload there is expected to get 404.
    ASSERT_TRUE(permission::Set(*resource::NewFile("/v1/file/ann"), {.Owner = "ann", .Private = "rw"}));
    // Serves as the name already taken: the table expects a refusal for it, and the replacement
    // test overwrites it.
    std::ofstream("file/ann/old.txt") << "old";
    ASSERT_TRUE(
        permission::Set(*resource::NewFile("/v1/file/ann/old.txt"), {.Owner = "ann", .Private = "rw"}));
    setupRoutes();
  }

  // `method` on `target` by `who` ("" for the public) with tus headers; "Tus-Resumable" is sent
  // unless `headers` names it (empty: left out).
  Served ask(std::string who, std::string method, std::string target,
             std::map<std::string, std::string> headers, std::string body = {}) {
    http::Header h;
    if (!who.empty()) h.Set("Authorization", "Basic " + Base64Encode(who + ":" + who + "'s password"));
    // Tests for the key, not the value: an entry with an empty value suppresses the default here
    // and is then skipped by the loop below, so the header is not sent at all.
    if (!headers.contains("Tus-Resumable")) h.Set("Tus-Resumable", "1.0.0");
    for (const auto& [name, value] : headers)
      if (!value.empty()) h.Set(name, value);
    http::Request r = http::Request::Make(method, target, std::move(h), std::move(body));
    http::ResponseRecorder w;
    // Goes by the method actually sent, so it stays false for the row in which a POST stands for
    // HEAD through X-HTTP-Method-Override.
    w.SetHead(method == "HEAD");
    rootHandler->ServeHTTP(w, r);
    // Completes the reply before its code, body and headers are read.
    w.Finish();
    return {w.Code(), w.Body(), w.SentHeader()};
  }

  std::string create(const std::string& who, std::int64_t length, const std::string& meta) {
    Served s = ask(who, "POST", "/v1/upload/",
                   {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", meta}});
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failure the caller goes on with whatever Location holds.
    EXPECT_EQ(s.code, 201) << s.body;
    return std::string(s.header.Get("Location"));
  }
};

TEST_F(UploadAPITest, TheProtocolStepByStep) {
  const std::string octets = "application/offset+octet-stream";
  // Kept in a variable because the HEAD replies must later give back exactly this text.
  const std::string meta = metadata({{"filename", "a.bin"}, {"folder", "/v1/file/ann/"}});
  // Shows up twice below: as Tus-Max-Size, and as the reason why a length of 101 gets 413.
  ASSERT_TRUE(setting::Set("UploadMaxBytes", 100).has_value());

  // Discovery needs no credentials.
  Served options = ask("", "OPTIONS", "/v1/upload/", {{"Tus-Resumable", ""}});
  EXPECT_EQ(options.code, 204);
  EXPECT_EQ(options.header.Get("Tus-Version"), "1.0.0");
  EXPECT_EQ(options.header.Get("Tus-Extension"),
            "creation,creation-with-upload,termination,expiration,checksum");
  EXPECT_EQ(options.header.Get("Tus-Max-Size"), "100");
  EXPECT_EQ(options.header.Get("Tus-Checksum-Algorithm"), "md5,sha1");

  // Opens the 10-byte upload that the whole table works on, under the name a.bin.
  Served created = ask("ann", "POST", "/v1/upload/", {{"Upload-Length", "10"}, {"Upload-Metadata", meta}});
  ASSERT_EQ(created.code, 201) << created.body;
  std::string url(created.header.Get("Location"));
  // The table's unknown upload has 32 zeros for an id, so it fits this pattern and must fail as
  // unknown, not as malformed.
  EXPECT_TRUE(std::regex_match(url, std::regex("/v1/upload/[0-9a-f]{32}"))) << url;
  EXPECT_EQ(created.header.Get("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(created.header.Get("Upload-Offset"), "0");
  EXPECT_TRUE(created.header.Get("Upload-Expires").ends_with(" GMT"));

  // The rows run in order on the one upload. The refused pieces come first, and the row "the
  // offset unchanged" then proves that none was stored: still 0. "hello" takes the offset to 5 and
  // "world" to 10, the full length, after which the upload's URL must answer 404. The piece "hello
  // world" is 11 bytes from offset 0, one past the length, hence 413; the wrong md5 is that of
  // "HELLO", sent with "hello".
  struct Step {
    const char* what;
    std::string who, method, target;
    std::map<std::string, std::string> headers;
    std::string body;
    int code;
    // Rows that leave it out get an empty string, and the loop compares it all the same: those
    // replies must not carry the header.
    std::string offset;  // the Upload-Offset expected; empty: none
  } steps[] = {
      // clang-format off
      {"no Tus-Resumable", "ann", "POST", "/v1/upload/", {{"Tus-Resumable", ""}, {"Upload-Length", "1"}}, "", 412},
      {"no Upload-Length", "ann", "POST", "/v1/upload/", {{"Upload-Metadata", meta}}, "", 400},
      {"metadata not in base64", "ann", "POST", "/v1/upload/", {{"Upload-Length", "1"}, {"Upload-Metadata", "filename a*b"}}, "", 400},
      {"no file name", "ann", "POST", "/v1/upload/",
       {{"Upload-Length", "1"}, {"Upload-Metadata", metadata({{"folder", "/v1/file/ann/"}})}}, "", 400},
      {"longer than allowed", "ann", "POST", "/v1/upload/", {{"Upload-Length", "101"}, {"Upload-Metadata", meta}}, "", 413},
      {"a name with a path", "ann", "POST", "/v1/upload/",
       {{"Upload-Length", "1"}, {"Upload-Metadata", metadata({{"filename", "../x"}, {"folder", "/v1/file/ann/"}})}}, "", 400},
      {"an existing name", "ann", "POST", "/v1/upload/",
       {{"Upload-Length", "1"}, {"Upload-Metadata", metadata({{"filename", "old.txt"}, {"folder", "/v1/file/ann/"}})}}, "", 400},
      {"a folder that is not one", "ann", "POST", "/v1/upload/",
       {{"Upload-Length", "1"}, {"Upload-Metadata", metadata({{"filename", "x"}, {"folder", "/v1/datastore/"}})}}, "", 400},
      {"another user's folder", "carl", "POST", "/v1/upload/", {{"Upload-Length", "1"}, {"Upload-Metadata", meta}}, "", 404},
      {"the offset", "ann", "HEAD", url, {}, "", 200, "0"},
      {"another user's HEAD", "carl", "HEAD", url, {}, "", 404},
      {"the public's HEAD", "", "HEAD", url, {}, "", 404},
      {"an unknown upload", "ann", "HEAD", "/v1/upload/" + std::string(32, '0'), {}, "", 404},
      {"not octets", "ann", "PATCH", url, {{"Upload-Offset", "0"}, {"Content-Type", "text/plain"}}, "hello", 415},
      {"no offset", "ann", "PATCH", url, {{"Content-Type", octets}}, "hello", 400},
      {"a wrong offset", "ann", "PATCH", url, {{"Upload-Offset", "3"}, {"Content-Type", octets}}, "hello", 409},
      {"past the length", "ann", "PATCH", url, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "hello world", 413},
      {"a wrong md5", "ann", "PATCH", url,
       {{"Upload-Offset", "0"}, {"Content-Type", octets}, {"Upload-Checksum", "md5 " + digest64(EVP_md5(), "HELLO")}},
       "hello", 460},
      {"an unknown algorithm", "ann", "PATCH", url,
       {{"Upload-Offset", "0"}, {"Content-Type", octets}, {"Upload-Checksum", "crc32 AAAA"}}, "hello", 400},
      {"another user's PATCH", "carl", "PATCH", url, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "hello", 404},
      {"another user's DELETE", "carl", "DELETE", url, {}, "", 404},
      {"the offset unchanged", "ann", "HEAD", url, {}, "", 200, "0"},
      {"a right sha1", "ann", "PATCH", url,
       {{"Upload-Offset", "0"}, {"Content-Type", octets}, {"Upload-Checksum", "sha1 " + digest64(EVP_sha1(), "hello")}},
       "hello", 204, "5"},
      {"a POST standing for HEAD", "ann", "POST", url, {{"X-HTTP-Method-Override", "HEAD"}}, "", 200, "5"},
      {"the last piece", "ann", "PATCH", url, {{"Upload-Offset", "5"}, {"Content-Type", octets}}, "world", 204, "10"},
      {"a landed upload", "ann", "HEAD", url, {}, "", 404},
      // clang-format on
  };
  for (Step& s : steps) {
    Served got = ask(s.who, s.method, s.target, s.headers, s.body);
    EXPECT_EQ(got.code, s.code) << s.what << ": " << got.body;
    // Expected on refusals as well as on successes.
    EXPECT_EQ(got.header.Get("Tus-Resumable"), "1.0.0") << s.what;
    EXPECT_EQ(got.header.Get("Upload-Offset"), s.offset) << s.what;
    // A client refused for its protocol version learns from this header which one is supported.
    if (s.code == 412) {
      EXPECT_EQ(got.header.Get("Tus-Version"), "1.0.0") << s.what;
    }
    // Looks at the method sent, so the overridden POST is left out here; its status and offset are
    // still compared above.
    if (s.method == "HEAD" && s.code == 200) {
      EXPECT_EQ(got.header.Get("Upload-Length"), "10") << s.what;
      // The metadata must come back character for character as it was sent at creation.
      EXPECT_EQ(got.header.Get("Upload-Metadata"), meta) << s.what;
      EXPECT_EQ(got.header.Get("Cache-Control"), "no-store") << s.what;
    }
  }
  // The two accepted pieces joined, with nothing from the refused ones.
  EXPECT_EQ(slurp("file/ann/a.bin"), "helloworld");
  // The test sets no record for a.bin itself, so this one came with the completed upload: it
  // belongs to the uploader.
  auto record = permission::Get(*resource::NewFile("/v1/file/ann/a.bin"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Owner, "ann");
  EXPECT_EQ(record->Private, "rw");
}

// Covers bodies sent with the creation request, then an upload that is dropped half way.
TEST_F(UploadAPITest, CreationWithUploadReplaceAndTermination) {
  const std::string octets = "application/offset+octet-stream";
  // The whole file in the creation request, replacing an existing one, with its modification time.
  Served whole =
      ask("ann", "POST", "/v1/upload/",
          {{"Upload-Length", "3"},
           {"Content-Type", octets},
           {"Tw-Modified", "2015-03-01T10:20:30Z"},
           {"Upload-Metadata",
            metadata({{"filename", "old.txt"}, {"folder", "/v1/file/ann/"}, {"replace", "true"}})}},
          "new");
  EXPECT_EQ(whole.code, 201) << whole.body;
  // All 3 bytes came with the creation request, so the upload is complete at once and no PATCH
  // follows. "replace" is what allows the name that the table above sees refused.
  EXPECT_EQ(whole.header.Get("Upload-Offset"), "3");
  EXPECT_EQ(slurp("file/ann/old.txt"), "new");

  // A part in the creation request, the folder left to its default (/v1/file/, the administrators').
  Served part = ask(
      "ann", "POST", "/v1/upload/",
      {{"Upload-Length", "4"}, {"Content-Type", octets}, {"Upload-Metadata", metadata({{"filename", "x"}})}},
      "ab");
  EXPECT_EQ(part.code, 400) << part.body;  // ann may read /v1/file/ but not write there
  EXPECT_NE(part.body.find("You do not have permission to write to this resource."), std::string::npos);

  // The folder has no closing slash here, unlike in the other tests, and must be accepted as well.
  std::string url = create("ann", 4, metadata({{"filename", "b.txt"}, {"folder", "/v1/file/ann"}}));
  // 2 of the 4 bytes, so the upload is still open when it is deleted.
  Served first = ask("ann", "PATCH", url, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "ab");
  EXPECT_EQ(first.code, 204);
  EXPECT_EQ(ask("ann", "DELETE", url, {}).code, 204);
  EXPECT_EQ(ask("ann", "HEAD", url, {}).code, 404);
  // Offset 2 and two more bytes would be the correct continuation, so the 404 can only mean that
  // the upload is gone.
  EXPECT_EQ(ask("ann", "PATCH", url, {{"Upload-Offset", "2"}, {"Content-Type", octets}}, "cd").code, 404);
  // The piece stored before the deletion must not turn up as a file either.
  EXPECT_FALSE(fs::exists("file/ann/b.txt"));
}

// One test for three rules; the steps share the limit of one open upload, so each must leave room
// for the next.
TEST_F(UploadAPITest, LimitsExpiryAndTheRightCheckedAgainAtCompletion) {
  const std::string octets = "application/offset+octet-stream";
  ASSERT_TRUE(setting::Set("UploadMaxOpen", 1).has_value());
  // Stays open and so takes up the only place allowed by UploadMaxOpen.
  std::string url = create("ann", 2, metadata({{"filename", "c.txt"}, {"folder", "/v1/file/ann/"}}));
  // Valid in every other respect: ann owns the folder and the name is free. That leaves the limit
  // as the reason for the refusal.
  Served second = ask("ann", "POST", "/v1/upload/",
                      {{"Upload-Length", "1"},
                       {"Upload-Metadata", metadata({{"filename", "d"}, {"folder", "/v1/file/ann/"}})}});
  EXPECT_EQ(second.code, 400) << second.body;
  EXPECT_NE(second.body.find("Too many open uploads"), std::string::npos) << second.body;

  // ann loses the folder before the last byte: the upload does not land.
  ASSERT_TRUE(permission::Set(*resource::NewFile("/v1/file/ann"), {.Owner = "carl", .Private = "rw"}));
  // "cd" is both bytes of the declared length of 2, so this request would complete the upload, and
  // the right to the folder is tested at that moment.
  Served last = ask("ann", "PATCH", url, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "cd");
  EXPECT_EQ(last.code, 404) << last.body;
  EXPECT_FALSE(fs::exists("file/ann/c.txt"));
  ASSERT_TRUE(permission::Set(*resource::NewFile("/v1/file/ann"), {.Owner = "ann", .Private = "rw"}));
  // The 204 shows that the refused completion left the upload in existence. Deleting it also frees
  // the only place, without which the create() below would meet the limit.
  EXPECT_EQ(ask("ann", "DELETE", url, {}).code, 204);

  // Uploads that expire at once: gone (410) when next asked for, then unknown (404).
  ASSERT_TRUE(setting::Set("UploadExpireHours", 0).has_value());
  // Created after the setting is changed to 0 hours, so its time is already up at the next
  // request.
  std::string soon = create("ann", 2, metadata({{"filename", "e.txt"}, {"folder", "/v1/file/ann/"}}));
  // Offset, type and length are all right, so only the expiry can refuse this piece. The first
  // request learns that the upload has expired; the HEAD after it finds nothing.
  EXPECT_EQ(ask("ann", "PATCH", soon, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "ef").code, 410);
  EXPECT_EQ(ask("ann", "HEAD", soon, {}).code, 404);
  EXPECT_FALSE(fs::exists("file/ann/e.txt"));
}

}  // namespace
}  // namespace tarnwick::server
