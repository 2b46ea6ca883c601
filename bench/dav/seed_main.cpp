// Prepares a data directory for bench/dav/run.sh and prints a token of the user "bench" (drive
// clients authenticate on every request; a token costs a hash, a password a bcrypt):
//   file/dav/list   10,000 small files
//   file/dav/a64k.bin  a 64 KiB file
//   file/dav/up/put.bin  the file the PUT row replaces
// all owned by "bench", readable and writable by it only.
//
//   seed_dav DATA_DIR
#include "data/store/store.h"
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
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_dav: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(R&& result, const std::string& what) {
  if (!result) die(what + ": " + result.error().Text());
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(random());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 2) die("usage: seed_dav DATA_DIR");
  if (::chdir(argv[1]) != 0) die("cannot enter the data directory");
  must(setting::Set("PasswordBcryptWorkFactor", 4), "setting the work factor");
  user::User u;
  u.Password = "bench password 1";
  must(user::New("bench", u), "making the user");
  token::Token t;
  t.Name = "bench";
  auto made = token::New(t, token::Requester{"bench", false});
  if (!made) die("making the token: " + made.error().Text());

  std::filesystem::create_directories("file/dav/list");
  std::filesystem::create_directories("file/dav/up");
  std::ofstream("file/dav/a64k.bin", std::ios::binary) << randomBytes(64 * 1024);
  std::ofstream("file/dav/up/put.bin", std::ios::binary) << randomBytes(64 * 1024);
  std::vector<std::string> ids = {"file/dav", "file/dav/list", "file/dav/up", "file/dav/a64k.bin",
                                  "file/dav/up/put.bin"};
  for (int i = 0; i < 10000; ++i) {
    std::string name = fmt::format("file/dav/list/f{:05}.txt", i);
    std::ofstream(name) << "file " << i << "\n";
    ids.push_back(std::move(name));
  }
  must(permission::SetAll(ids, {.Owner = "bench", .Private = "rw"}), "storing the records");
  data::store::Halt();
  std::printf("%s\n", made->Secret.c_str());
  return 0;
}
