// Files on the real binary: an upload read back byte for byte with the MD5 of its content as ETag,
// conditional and range requests, a change behind the server's back, and a server killed while a
// replacement arrives, which leaves the old content and no temporary file in the listing.
#include "e2e/harness.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/files.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "e2eBoundary7MA4YWxkTrZu0gW";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 random(42);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(random());
  return out;
}

std::string multipart(const std::string& filename, const std::string& content) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary +
         "--\r\n";
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path previous = fs::current_path();
    fs::current_path(server.data());
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    user::User bob;
    bob.Password = "bob's password";
    ASSERT_TRUE(user::New("bob", bob).has_value());
    fs::create_directories("file/bob");
    ASSERT_TRUE(
        permission::Set(*resource::NewFile("/v1/file/bob"), {.Owner = "bob", .Private = "rw"}).has_value());
    data::store::Halt();
    fs::current_path(previous);
    server.startServing();
  }

  RequestOptions as(std::string method = "GET", std::vector<std::string> headers = {}) const {
    RequestOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    o.headers.push_back("Authorization: Basic " + Base64Encode(std::string("bob:bob's password")));
    return o;
  }
  RequestOptions upload(std::string method, const std::string& name, const std::string& content) const {
    RequestOptions o =
        as(std::move(method), {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
    o.body = multipart(name, content);
    return o;
  }

  Instance server;
};

TEST_F(Files, UploadThenDownloadWithItsChecksumConditionalsAndRanges) {
  std::string content = randomBytes(300 * 1024);
  Reply posted = server.request("/v1/file/bob/", upload("POST", "data.bin", content));
  ASSERT_EQ(posted.code, 201) << posted.body << posted.error;
  EXPECT_EQ(posted.body,
            R"({"status":"success","data":[{"name":"data.bin","url":"/v1/file/bob/data.bin"}]})");

  Reply got = server.request("/v1/file/bob/data.bin", as());
  ASSERT_EQ(got.code, 200);
  EXPECT_TRUE(got.body == content) << got.body.size();
  EXPECT_EQ(got.headers["etag"], resource::Checksum(content));
  EXPECT_EQ(got.headers.count("last-modified"), 0u);

  std::string etag = got.headers["etag"];
  EXPECT_EQ(server.request("/v1/file/bob/data.bin", as("GET", {"If-None-Match: " + etag})).code, 304);

  Reply range = server.request("/v1/file/bob/data.bin", as("GET", {"Range: bytes=1000-1999"}));
  EXPECT_EQ(range.code, 206);
  EXPECT_TRUE(range.body == content.substr(1000, 1000));
  // An If-Range of another version serves the whole content.
  Reply stale =
      server.request("/v1/file/bob/data.bin", as("GET", {"Range: bytes=0-9", "If-Range: 0123456789abcdef"}));
  EXPECT_EQ(stale.code, 200);

  // Changed by a tool outside the server: the next request sees it.
  std::ofstream(fs::path(server.data()) / "file/bob/data.bin", std::ios::binary | std::ios::trunc)
      << "changed";
  Reply changed = server.request("/v1/file/bob/data.bin", as("GET", {"If-None-Match: " + etag}));
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, "changed");
  EXPECT_EQ(changed.headers["etag"], resource::Checksum("changed"));

  // Replaced through the API.
  Reply put = server.request("/v1/file/bob/", upload("PUT", "data.bin", "replaced"));
  EXPECT_EQ(put.code, 200) << put.body;
  EXPECT_EQ(server.request("/v1/file/bob/data.bin", as()).body, "replaced");
}

TEST_F(Files, AServerKilledDuringAReplacementKeepsTheOldFileAndNoTemporaryFile) {
  std::string old = randomBytes(4096);
  ASSERT_EQ(server.request("/v1/file/bob/", upload("POST", "keep.bin", old)).code, 201);

  // A large replacement: the server is killed while its body is still arriving.
  std::string big = randomBytes(64 << 20);
  std::thread client([&] { (void)server.request("/v1/file/bob/", upload("PUT", "keep.bin", big)); });
  fs::path tmp = fs::path(server.data()) / "tmp";
  bool spooling = false;
  for (int i = 0; i < 2000 && !spooling; ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp, ec)) spooling = spooling || entry.is_regular_file();
    if (!spooling) std::this_thread::sleep_for(5ms);
  }
  server.signal(SIGKILL);
  client.join();
  server.wait();

  EXPECT_TRUE(slurp(fs::path(server.data()) / "file/bob/keep.bin") == old);
  server.startServing();
  Reply listing = server.request("/v1/properties/file/bob/", as());
  ASSERT_EQ(listing.code, 200) << listing.body;
  json::array children = json::parse(listing.body).at("data").as_array();
  ASSERT_EQ(children.size(), 1u) << listing.body;
  EXPECT_EQ(children[0].at("name"), "keep.bin");
  EXPECT_TRUE(server.request("/v1/file/bob/keep.bin", as()).body == old);
}

}  // namespace
}  // namespace tarnwick::e2e
