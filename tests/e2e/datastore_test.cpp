// Datastores, downloads and backups over the wire: a datastore file made outside the server is
// uploaded and queried, downloads taken while another client writes are sound page-store files (also
// while a client that reads slowly holds one open), and a restore undoes a change while a damaged backup
// changes nothing.
#include "base/encoding.h"
#include "data/store/store.h"
#include "e2e/harness.h"
#include "e2e/loopback.h"
#include "e2e/seed.h"
#include "pagestore/db.h"
#include "setting/setting.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kAdmin = "bob";
constexpr const char* kPassword = "bob's long password";

class DatastoreWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // A low bcrypt cost, stored before the first run, keeps the many logons of these tests quick.
    seed(server, [] { ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value()); });
    server.startServing("", {"-admin", kAdmin, "-adminPass", kPassword});
  }

  Reply ask(const std::string& method, const std::string& target, std::string body = "",
            std::vector<std::string> headers = {}) const {
    RequestOptions o;
    o.method = method;
    o.body = std::move(body);
    o.headers = std::move(headers);
    o.headers.push_back(basicAuthHeader(kAdmin, kPassword));
    return server.request(target, o);
  }

  static std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
      if (std::isalnum(ch)) {
        out += static_cast<char>(ch);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  }

  static std::string replyData(const Reply& r) { return json::serialize(json::parse(r.body).at("data")); }

  Instance server;
};

// The problems the page store finds in the file at `path`, or why it cannot be opened.
std::string problems(const std::string& path) {
  pagestore::Options readOnly;
  readOnly.ReadOnly = true;
  auto db = pagestore::DB::Open(path, 0, readOnly);
  if (!db) return db.error().Text();
  std::string found;
  (void)(*db)->View([&](pagestore::Tx& tx) -> Status {
    for (const Error& e : tx.Check()) found += e.Text() + "\n";
    return Ok();
  });
  return found;
}

TEST_F(DatastoreWire, UploadAFileMadeOutsideTheServerAndQueryIt) {
  const std::string made = server.root() + "/outside.ds";
  {
    auto db = pagestore::DB::Open(made, 0600);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Update([](pagestore::Tx& tx) -> Status {
                      TW_TRY_ASSIGN(pagestore::Bucket * b, tx.CreateBucket("datastore/outside.ds"));
                      TW_TRY(b->Put(R"("a")", R"({"made":"outside"})"));
                      return b->Put(R"("b")", "2");
                    })
                    .has_value());
  }
  std::ifstream in(made, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"outside.ds\"\r\n\r\n" + bytes +
      "\r\n--b0undary--\r\n";
  Reply up = ask("POST", "/v1/datastore/", body, {"Content-Type: multipart/form-data; boundary=b0undary"});
  ASSERT_EQ(up.code, 201) << up.body;
  Reply value = ask("GET", "/v1/datastore/outside.ds?" + escaped(R"({"key":"a"})"));
  EXPECT_EQ(value.body, R"({"status":"success","data":{"made":"outside"}})");
  EXPECT_EQ(replyData(ask("GET", "/v1/datastore/outside.ds?" + escaped(R"({"iter":{"order":"dsc"}})"))),
            R"([{"key":"b","value":2},{"key":"a","value":{"made":"outside"}}])");
}

TEST_F(DatastoreWire, DownloadsDuringWritesAreSoundCopies) {
  ASSERT_EQ(ask("POST", "/v1/datastore/busy.ds").code, 201);
  std::latch underWay(1);
  std::atomic<int> failed = 0;
  // 1,000 pairs in requests of 50, each pair in its own transaction.
  std::thread writer([&] {
    for (int request = 0; request < 20; ++request) {
      std::string pairs = "{";
      for (int i = 0; i < 50; ++i)
        pairs += (i > 0 ? ",\"k" : "\"k") + std::to_string(request * 50 + i) + "\":\"" +
                 std::string(100, 'v') + "\"";
      Reply put = ask("PUT", "/v1/datastore/busy.ds", pairs + "}");
      if (put.code != 200) ++failed;
      if (request == 1) underWay.count_down();
    }
  });
  underWay.wait();
  std::size_t last = 0;
  for (int i = 0; i < 4; ++i) {
    Reply download = ask("GET", "/v1/datastore/busy.ds");
    ASSERT_EQ(download.code, 200);
    const std::string copy = server.root() + "/copy" + std::to_string(i) + ".ds";
    std::ofstream(copy, std::ios::binary) << download.body;
    EXPECT_EQ(problems(copy), "") << i;
    EXPECT_GE(download.body.size(), last);
    last = download.body.size();
  }
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(replyData(ask("GET", "/v1/datastore/busy.ds?" + escaped(R"({"count":1})"))), "1000");
  // Ranges of the copy, across the end of its meta pages (held in memory) and from the file itself.
  const std::string whole = ask("GET", "/v1/datastore/busy.ds").body;
  ASSERT_GT(whole.size(), 40000u);
  for (auto [from, to] : {std::pair{4000, 40000}, std::pair{100, 9000}, std::pair{20000, 39999}}) {
    Reply part = ask("GET", "/v1/datastore/busy.ds", "", {fmt::format("Range: bytes={}-{}", from, to)});
    EXPECT_EQ(part.code, 206);
    EXPECT_TRUE(part.body == whole.substr(from, to - from + 1)) << from << "-" << to;
  }
}

// A download is sent from the datastore file itself. A client that has read only its start holds it
// open while every pair is rewritten: the writes do not wait for it, and the rest it reads is still
// the snapshot it asked for, not pages the writes have taken since.
TEST_F(DatastoreWire, ADownloadHeldOpenNeitherHoldsUpWritesNorSeesThem) {
  const std::string made = server.root() + "/held.ds";
  constexpr int kPairs = 3000;  // 12 MB: more than the connection's buffers hold
  auto key = [](int i) { return "\"k" + std::to_string(i) + "\""; };
  {
    auto db = pagestore::DB::Open(made, 0600);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Update([&](pagestore::Tx& tx) -> Status {
                      TW_TRY_ASSIGN(pagestore::Bucket * b, tx.CreateBucket("datastore/held.ds"));
                      for (int i = 0; i < kPairs; ++i)
                        TW_TRY(b->Put(key(i), '"' + std::string(4000, 'a') + '"'));
                      return Ok();
                    })
                    .has_value());
  }
  std::ifstream in(made, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Reply up = ask("POST", "/v1/datastore/",
                 "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"held.ds\"\r\n\r\n" +
                     bytes + "\r\n--b0undary--\r\n",
                 {"Content-Type: multipart/form-data; boundary=b0undary"});
  ASSERT_EQ(up.code, 201) << up.body;

  int fd = ConnectLoopback(server.port(), std::chrono::seconds(30), 64 << 10);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /v1/datastore/held.ds HTTP/1.1\r\nHost: x\r\n" +
                          basicAuthHeader(kAdmin, kPassword) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string reply(64 << 10, '\0');
  std::size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  for (int request = 0; request < kPairs / 500; ++request) {
    std::string pairs = "{";
    for (int i = request * 500; i < (request + 1) * 500; ++i)
      pairs += (pairs.size() > 1 ? "," : "") + key(i) + ":\"" + std::string(4000, 'b') + "\"";
    ASSERT_EQ(ask("PUT", "/v1/datastore/held.ds", pairs + "}").code, 200);
  }
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  const auto headEnd = reply.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  const std::string copy = server.root() + "/held-copy.ds";
  std::ofstream(copy, std::ios::binary) << reply.substr(headEnd + 4);
  EXPECT_EQ(problems(copy), "");
  pagestore::Options readOnly;
  readOnly.ReadOnly = true;
  auto db = pagestore::DB::Open(copy, 0, readOnly);
  ASSERT_TRUE(db.has_value());
  int old = 0;
  ASSERT_TRUE((*db)
                  ->View([&](pagestore::Tx& tx) -> Status {
                    return tx.Bucket("datastore/held.ds")->ForEach([&](std::string_view, std::string_view v) {
                      if (v == '"' + std::string(4000, 'a') + '"') ++old;
                      return Ok();
                    });
                  })
                  .has_value());
  EXPECT_EQ(old, kPairs);
}

TEST_F(DatastoreWire, RestoreUndoesAChangeAndADamagedBackupChangesNothing) {
  ASSERT_EQ(ask("POST", "/v1/datastore/earlier.ds").code, 201);
  Reply taken = ask("POST", "/v1/backup/", R"({"file":"/v1/file/before","datastores":["permission"]})");
  ASSERT_EQ(taken.code, 201) << taken.body;
  // The change: a new datastore, whose permission record lives in core/permission.ds.
  ASSERT_EQ(ask("POST", "/v1/datastore/later.ds").code, 201);
  ASSERT_EQ(ask("GET", "/v1/datastore/later.ds?" + escaped(R"({"count":1})")).code, 200);

  // A damaged copy of the backup changes nothing.
  const std::string zip = server.data() + "/file/before.zip";
  std::ifstream in(zip, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  in.close();
  fs::copy_file(zip, server.data() + "/file/keep.zip");
  std::string damaged = good;
  for (std::size_t i = 100; i < 200 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(~damaged[i]);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << damaged;
  Reply refused = ask("POST", "/v1/backup/", R"({"file":"/v1/file/before.zip","restore":true})");
  EXPECT_EQ(refused.code, 400) << refused.body;
  EXPECT_EQ(ask("GET", "/v1/datastore/later.ds?" + escaped(R"({"count":1})")).code, 200);

  std::ofstream(zip, std::ios::binary | std::ios::trunc) << good;
  Reply restored = ask("POST", "/v1/backup/", R"({"file":"/v1/file/before.zip","restore":true})");
  ASSERT_EQ(restored.code, 200) << restored.body;
  // The later record is gone with the restore: that datastore grants nothing now.
  EXPECT_EQ(ask("GET", "/v1/datastore/later.ds?" + escaped(R"({"count":1})")).code, 404);
  EXPECT_EQ(ask("GET", "/v1/datastore/earlier.ds?" + escaped(R"({"count":1})")).code, 200);
}

}  // namespace
}  // namespace tarnwick::e2e
