// Resumable uploads on the real binary: a PATCH cut at a random offset by the client closing its
// connection keeps the bytes that arrived, and the upload resumed from the offset HEAD gives is
// the exact file; the same across a restart; and a server killed while a piece arrives resumes from
// the durable offset with an exact file.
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
using namespace std::chrono_literals;

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(n + 8, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  out.resize(n);
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [] {
      ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
      // Bodies past 1 MiB are spooled to a file, so small pieces take the server's file paths too.
      ASSERT_TRUE(setting::Set("MaxFileMemory", 1 << 20).has_value());
      seedUser("bob", "bob's password");
      seedPrivateFolder("bob", "bob");
    });
    server.startServing();
  }

  std::string authorization() const { return basicAuthHeader("bob", "bob's password"); }
  Reply tus(std::string method, const std::string& target, std::vector<std::string> headers = {},
            std::string body = {}) const {
    RequestOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    o.headers.push_back(authorization());
    o.headers.push_back("Tus-Resumable: 1.0.0");
    o.body = std::move(body);
    return server.request(target, o);
  }
  std::string create(std::size_t length, const std::string& name) const {
    Reply r =
        tus("POST", "/v1/upload/",
            {"Upload-Length: " + std::to_string(length),
             "Upload-Metadata: filename " + Base64Encode(name) + ",folder " + Base64Encode("/v1/file/bob/")});
    EXPECT_EQ(r.code, 201) << r.body << r.error;
    return r.headers["location"];
  }
  Reply patch(const std::string& url, std::size_t offset, std::string body) const {
    return tus("PATCH", url,
               {"Upload-Offset: " + std::to_string(offset), "Content-Type: application/offset+octet-stream"},
               std::move(body));
  }
  // The upload's offset; -1 when HEAD does not find it.
  long long offset(const std::string& url) const {
    Reply r = tus("HEAD", url);
    if (r.code != 200) return -1;
    return std::stoll(r.headers["upload-offset"]);
  }
  // The offset once it is `want`: the server keeps the bytes of a cut piece after the cut is seen.
  long long waitOffset(const std::string& url, long long want) const {
    long long got = offset(url);
    for (int i = 0; i < 1000 && got != want; ++i) {
      std::this_thread::sleep_for(10ms);
      got = offset(url);
    }
    return got;
  }
  // A PATCH that announces all of `rest` from `at` but sends only its first `sent` bytes, then
  // closes the connection (gives its socket instead when `keepOpen`).
  int cutPatch(const std::string& url, std::size_t at, const std::string& rest, std::size_t sent,
               bool keepOpen = false) const {
    int fd = ConnectLoopback(server.port(), 0s);
    EXPECT_GE(fd, 0);
    std::string raw = "PATCH " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization() +
                      "\r\nTus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\n"
                      "Upload-Offset: " +
                      std::to_string(at) + "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" +
                      rest.substr(0, sent);
    for (std::size_t done = 0; done < raw.size();) {
      ssize_t n = ::send(fd, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (keepOpen) return fd;
    ::close(fd);
    return -1;
  }
  void restart() {
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(), 1);
    server.startServing();
  }
  std::string landed(const std::string& name) const {
    return slurp(fs::path(server.data()) / "file/bob" / name);
  }

  Instance server;
};

TEST_F(Uploads, APieceCutAtARandomOffsetIsKeptAndTheResumedFileIsExact) {
  std::random_device seeds;
  std::uint64_t seed = seeds();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::string content = randomBytes(3 << 20, seed);
  std::mt19937_64 random(seed);
  std::size_t cut = std::uniform_int_distribution<std::size_t>(1, content.size() - 1)(random);
  std::string url = create(content.size(), "cut.bin");
  cutPatch(url, 0, content, cut);
  ASSERT_EQ(waitOffset(url, static_cast<long long>(cut)), static_cast<long long>(cut));

  Reply rest = patch(url, cut, content.substr(cut));
  EXPECT_EQ(rest.code, 204) << rest.body;
  EXPECT_EQ(rest.headers["upload-offset"], std::to_string(content.size()));
  EXPECT_EQ(resource::Checksum(landed("cut.bin")), resource::Checksum(content));
}

TEST_F(Uploads, AnUploadResumesAcrossARestart) {
  std::string content = randomBytes(2 << 20, 7);
  std::string url = create(content.size(), "restart.bin");
  ASSERT_EQ(patch(url, 0, content.substr(0, 500000)).code, 204);
  cutPatch(url, 500000, content.substr(500000), 700000);
  ASSERT_EQ(waitOffset(url, 1200000), 1200000);
  restart();
  ASSERT_EQ(offset(url), 1200000);
  // The old offset is refused; the new one finishes the file.
  EXPECT_EQ(patch(url, 500000, content.substr(500000)).code, 409);
  EXPECT_EQ(patch(url, 1200000, content.substr(1200000)).code, 204);
  EXPECT_EQ(resource::Checksum(landed("restart.bin")), resource::Checksum(content));
  // The refused piece was spooled (it is over MaxFileMemory): its file went with it.
  for (const auto& entry : fs::directory_iterator(fs::path(server.data()) / "tmp"))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(Uploads, AServerKilledDuringAPieceResumesFromTheDurableOffset) {
  // Pieces larger than MaxFileMemory: the body is spooled and taken over or copied in the kernel.
  std::string content = randomBytes(6 << 20, 11);
  const std::size_t first = 3 << 20;
  std::string url = create(content.size(), "killed.bin");
  ASSERT_EQ(patch(url, 0, content.substr(0, first)).code, 204);
  // Killed while the second piece arrives: its bytes never reached the handler.
  int open = cutPatch(url, first, content.substr(first), 2 << 20, true);
  server.signal(SIGKILL);
  server.wait();
  ::close(open);
  server.startServing();
  ASSERT_EQ(offset(url), static_cast<long long>(first));
  EXPECT_EQ(patch(url, first, content.substr(first)).code, 204);
  EXPECT_EQ(resource::Checksum(landed("killed.bin")), resource::Checksum(content));
  // Nothing of the upload is left in the temporary folder.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(fs::path(server.data()) / "tmp/uploads", ec));
}

}  // namespace
}  // namespace tarnwick::e2e
