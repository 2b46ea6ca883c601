// Prepares a data directory for bench/file/run.sh: the user "bench" with its password (bcrypt cost
// 4, so the one authenticated upload is not a password benchmark), the folder file/pub that the public
// may read with a 64 KiB and a 1 KiB file and a 100 KiB Markdown page, the folder file/list with
// 10,000 public files, and the folder file/up that "bench" may write.
//
//   seed_file DATA_DIR PASSWORD
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "user/user.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_file: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(R&& result, const std::string& what) {
  if (!result) die(what + ": " + result.error().Text());
}

void own(const std::string& url, const tarnwick::permission::Permission& prm) {
  auto file = tarnwick::resource::NewFile(url);
  if (!file) die("resolving " + url);
  must(tarnwick::permission::Set(*file, prm), "storing the record of " + url);
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(random());
  return out;
}

std::string markdown(std::size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += fmt::format(
        "## Section {}\n\nSome *emphasised* text with a [link](http://example.com/{}) and `code`.\n\n", i, i);
    out += "- one item\n- another item with **bold** text\n\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 3) die("usage: seed_file DATA_DIR PASSWORD");
  if (::chdir(argv[1]) != 0) die("cannot enter the data directory");
  must(setting::Set("PasswordBcryptWorkFactor", 4), "setting the work factor");
  user::User u;
  u.Password = argv[2];
  must(user::New("bench", u), "making the user");

  const permission::Permission shared{.Owner = "bench", .Public = "r", .Private = "rw"};
  std::filesystem::create_directories("file/pub");
  std::filesystem::create_directories("file/list");
  std::filesystem::create_directories("file/up");
  std::ofstream("file/pub/a64k.bin", std::ios::binary) << randomBytes(64 * 1024);
  std::ofstream("file/pub/a1k.bin", std::ios::binary) << randomBytes(1024);
  std::ofstream("file/pub/page.md") << markdown(100 * 1024);
  own("/v1/file/pub", shared);
  for (const char* name : {"a64k.bin", "a1k.bin", "page.md"})
    own(std::string("/v1/file/pub/") + name, shared);
  own("/v1/file/list", shared);
  for (int i = 0; i < 10000; ++i) {
    std::string name = fmt::format("f{:05}.txt", i);
    std::ofstream("file/list/" + name) << name;
    own("/v1/file/list/" + name, shared);
  }
  own("/v1/file/up", {.Owner = "bench", .Private = "rw"});
  data::store::Halt();
  return 0;
}
