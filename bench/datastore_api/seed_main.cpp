// Prepares a data directory for bench/datastore_api/run.sh: the administrator "bench" with its
// password (bcrypt at the given cost) and a token; the datastores one.ds (the key "k"), query.ds (100
// pairs), big.ds (about BIG_MIB MiB), all owned by "bench"; and LOG_ENTRIES entries in core/log.ds.
// Prints shell assignments: TOKEN (the secret).
//
//   seed_datastore DATA_DIR PASSWORD COST BIG_MIB LOG_ENTRIES
#include "data/key.h"
#include "data/store/store.h"
#include "pagestore/db.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using namespace tarnwick;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_datastore: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& result, const std::string& what) {
  if (!result) die(what + ": " + result.error().Text());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*result);
}

std::string storedKey(const std::string& json) {
  return must(data::Key(json).Bytes(), "a key");
}

// Fills the bucket named by `path` of the page-store file at `path`, `perTx` pairs per transaction.
void fill(const std::string& path, long count, long perTx,
          const std::function<void(long, std::string&, std::string&)>& pair) {
  pagestore::Options options;
  options.NoSync = true;  // seeding only; the server's writes are durable
  auto db = must(pagestore::DB::Open(path, 0666, options), "opening " + path);
  for (long start = 0; start < count || start == 0; start += perTx) {
    must(db->Update([&](pagestore::Tx& tx) -> Status {
      TW_TRY_ASSIGN(pagestore::Bucket * b, tx.CreateBucketIfNotExists(path));
      std::string key, value;
      for (long i = start; i < count && i < start + perTx; ++i) {
        pair(i, key, value);
        TW_TRY(b->Put(key, value));
      }
      return Ok();
    }),
         "filling " + path);
    if (count == 0) break;
  }
  must(db->Close(), "closing " + path);
}

void own(const std::string& url) {
  must(permission::Set(must(resource::NewFile(url), url), {.Owner = "bench", .Private = "rw"}),
       "owning " + url);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: seed_datastore DATA_DIR PASSWORD COST BIG_MIB LOG_ENTRIES");
  const std::string password = argv[2];
  const int cost = std::atoi(argv[3]);
  const long bigMiB = std::atol(argv[4]);
  const long logEntries = std::atol(argv[5]);
  if (::chdir(argv[1]) != 0) die("cannot enter the data directory");

  must(setting::Set("PasswordBcryptWorkFactor", cost), "setting the work factor");
  user::User u;
  u.Password = password;
  u.Admin = true;
  must(user::New("bench", u), "making the user");
  token::Token t;
  t.Name = "bench";
  token::Token made = must(token::New(t, token::Requester{"bench", true}), "making a token");

  std::filesystem::create_directories("datastore");
  std::filesystem::create_directories("file");
  fill("datastore/one.ds", 1, 1, [](long, std::string& k, std::string& v) {
    k = storedKey(R"("k")");
    v = R"("hello-wrk!")";
  });
  fill("datastore/query.ds", 100, 100, [](long i, std::string& k, std::string& v) {
    k = storedKey(fmt::format(R"("key{:03}")", i));
    v = fmt::format(R"({{"n":{},"text":"value number {}"}})", i, i);
  });
  const std::string chunk(64 * 1024 - 64, 'x');
  fill("datastore/big.ds", bigMiB * 16, 16, [&](long i, std::string& k, std::string& v) {
    k = storedKey(fmt::format(R"("part{:06}")", i));
    v = "\"" + chunk + "\"";
  });
  for (const char* url : {"/v1/datastore/one.ds", "/v1/datastore/query.ds", "/v1/datastore/big.ds"}) own(url);
  data::store::Halt();
  fill("core/log.ds", logEntries, 100000, [](long i, std::string& k, std::string& v) {
    const std::string when = fmt::format("2026-01-01T00:00:00.{:09}Z", i);
    k = fmt::format(R"("{}_request")", when);
    v = fmt::format(
        R"({{"when":"{}","type":"request","log":"GET /v1/datastore/one.ds from 127.0.0.1 entry {}"}})", when,
        i);
  });
  std::printf("TOKEN='%s'\n", made.Secret.c_str());
  return 0;
}
