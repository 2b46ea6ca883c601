// Files on the real binary: an upload read back byte for byte with the MD5 of its content as ETag,
// conditional and range requests, a change behind the server's back, a large upload with the server's
// memory bounded, and servers killed while a replacement or a new file arrives, which leave the old
// content or none and no temporary file in the listing.
#include "e2e/harness.h"
#include "e2e/loopback.h"
#include "e2e/seed.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/files.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "user/user.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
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

// Bytes that are never held whole: the same seed gives the same stream, a piece at a time.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : state_(seed | 1) {}
  // Fills `n` bytes, a multiple of 8.
  void fill(char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      std::uint64_t word = state_ * 0x2545F4914F6CDD1DULL;
      std::memcpy(out + i, &word, 8);
    }
  }

 private:
  std::uint64_t state_;
};

constexpr std::size_t kPiece = 1 << 20;

// POSTs `size` bytes of the stream `seed` (a multiple of kPiece) as the one file part `name` of a
// form to `target`, generated while it is sent. Gives the reply's status code, 0 when none came (the
// server went away).
long streamUpload(std::uint16_t port, const std::string& target, const std::string& basicAuth,
                  const std::string& name, std::size_t size, std::uint64_t seed) {
  int fd = ConnectLoopback(port, 120s);
  if (fd < 0) return 0;
  std::string head = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                        Base64Encode(basicAuth) +
                        "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                        "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) +
                        "\r\nConnection: close\r\n\r\n" + head;
  auto sendAll = [fd](const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  };
  ByteStream stream(seed);
  std::vector<char> piece(kPiece);
  bool sent = sendAll(request.data(), request.size());
  for (std::size_t done = 0; sent && done < size; done += kPiece) {
    stream.fill(piece.data(), kPiece);
    sent = sendAll(piece.data(), kPiece);
  }
  sent = sent && sendAll(tail.data(), tail.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  long code = 0;
  if (reply.starts_with("HTTP/1.1 ")) code = std::strtol(reply.c_str() + 9, nullptr, 10);
  return code;
}

// True when the file at `path` holds exactly `size` bytes of the stream `seed`.
bool holdsStream(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::ifstream in(path, std::ios::binary);
  ByteStream stream(seed);
  std::vector<char> want(kPiece), got(kPiece);
  for (std::size_t done = 0; done < size; done += kPiece) {
    stream.fill(want.data(), kPiece);
    if (!in.read(got.data(), kPiece) || got != want) return false;
  }
  return in.peek() == std::ifstream::traits_type::eof() && fs::file_size(path) == size;
}

// The resident memory of process `pid` in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The regular files in `dir` (the server's temporary folder).
int filesIn(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) n += entry.is_regular_file(ec) ? 1 : 0;
  return n;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [] {
      ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
      seedUser("bob", "bob's password");
      seedPrivateFolder("bob", "bob");
    });
    server.startServing();
  }

  RequestOptions as(std::string method = "GET", std::vector<std::string> headers = {}) const {
    RequestOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    o.headers.push_back(basicAuthHeader("bob", "bob's password"));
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

// Far larger than what the server may hold in memory: it is spooled, cut out of its form and placed,
// and the server's resident memory grows by less than MaxFileMemory (10 MiB) + 32 MiB meanwhile.
TEST_F(Files, ALargeUploadIsWrittenWholeWhileTheServersMemoryStaysBounded) {
  constexpr std::size_t kSize = 64 << 20;  // over the bound, so holding it in memory would show
  constexpr long kBoundKiB = (10 + 32) << 10;
  // The address sanitizer keeps freed memory in quarantine, which would count as growth here.
  server.signal(SIGTERM);
  server.wait();
  server.asanOptions += ":quarantine_size_mb=0";
  server.startServing();
  ASSERT_EQ(server.request("/v1/file/bob/", upload("POST", "warm.bin", randomBytes(64 << 10))).code, 201);
  const long before = residentKiB(server.pid());
  std::atomic<bool> uploading{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (uploading) {
      peak = std::max(peak.load(), residentKiB(server.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  long code = streamUpload(server.port(), "/v1/file/bob/", "bob:bob's password", "big.bin", kSize, 7);
  uploading = false;
  sampler.join();
  ASSERT_EQ(code, 201);
  EXPECT_LT(peak - before, kBoundKiB)
      << "resident memory grew from " << before << " KiB to " << peak << " KiB";
  EXPECT_TRUE(holdsStream(fs::path(server.data()) / "file/bob/big.bin", kSize, 7));
  EXPECT_EQ(filesIn(fs::path(server.data()) / "tmp"), 0) << "the spooled body and the part are gone";
  // Too large for a checksum: validated by date.
  Reply head = server.request("/v1/file/bob/big.bin", as("GET", {"Range: bytes=0-7"}));
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.headers.count("etag"), 0u);
  EXPECT_EQ(head.headers.count("last-modified"), 1u);
}

// Killed while a new file's body arrives, or while its part is being cut out of the spooled body: the
// file is not there at all (or, had the kill come after the placing, whole), and after a restart
// neither the listing nor the temporary folder holds anything of it.
TEST_F(Files, AServerKilledDuringANewUploadLeavesNoPartOfIt) {
  constexpr std::size_t kSize = 32 << 20;
  const fs::path tmp = fs::path(server.data()) / "tmp";
  struct Moment {
    const char* what;
    int filesInTmp;  // the spooled body, then also the part being cut out of it
  } moments[] = {{"while the body arrives", 1}, {"while the part is cut out", 2}};
  std::uint64_t seed = 11;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    std::string name = "new-" + std::to_string(seed) + ".bin";
    std::thread client(
        [&] { (void)streamUpload(server.port(), "/v1/file/bob/", "bob:bob's password", name, kSize, seed); });
    for (int i = 0; i < 4000 && filesIn(tmp) < m.filesInTmp; ++i) std::this_thread::sleep_for(2ms);
    server.signal(SIGKILL);
    client.join();
    server.wait();

    fs::path placed = fs::path(server.data()) / "file/bob" / name;
    EXPECT_TRUE(!fs::exists(placed) || holdsStream(placed, kSize, seed)) << "a torn " << name;
    server.startServing();
    EXPECT_EQ(filesIn(tmp), 0) << "start-up removes what the killed server left";
    Reply listing = server.request("/v1/properties/file/bob/", as());
    ASSERT_EQ(listing.code, 200) << listing.body;
    // Only whole uploads are listed (the name tells its stream).
    json::value listed = json::parse(listing.body);
    for (const json::value& child : listed.at("data").as_array()) {
      std::string entry(child.at("name").as_string());
      std::uint64_t itsSeed = std::strtoull(entry.c_str() + 4, nullptr, 10);
      EXPECT_TRUE(entry.starts_with("new-") && holdsStream(placed.parent_path() / entry, kSize, itsSeed))
          << "listed: " << entry;
    }
    ++seed;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
