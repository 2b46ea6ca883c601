// Prepares a data directory for bench/auth/run.sh: the settings (bcrypt cost), the user "bench" with
// its password, a session and a security token of that user. Prints shell assignments: SESSION (the
// cookie value), TOKEN (the secret) and HTPASSWD (a "bench:$2b$..." line of the same cost for nginx).
//
//   seed_auth DATA_DIR PASSWORD COST
#include "data/store/store.h"
#include "session/session.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <crypt.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_auth: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().Text());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 4) die("usage: seed_auth DATA_DIR PASSWORD COST");
  const std::string password = argv[2];
  const int cost = std::atoi(argv[3]);
  if (::chdir(argv[1]) != 0) die("cannot enter the data directory");

  must(setting::Set("PasswordBcryptWorkFactor", cost), "setting the work factor");
  user::User u;
  u.Password = password;
  must(user::New("bench", u), "making the user");
  user::User stored = must(user::Get("bench"), "reading the user");
  session::Session s = must(session::New(&stored, {}), "opening a session");
  token::Token t;
  t.Name = "bench";
  token::Token made = must(token::New(t, token::Requester{"bench", false}), "making a token");
  data::store::Halt();

  // nginx checks the file's hash through the system's crypt(3), which reads bcrypt's $2b$ form.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr)
    die("crypt_gensalt failed");
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr) die("crypt failed");

  fmt::print("SESSION='{}'\nTOKEN='{}'\nHTPASSWD='bench:{}'\n", s.Key(), made.Secret, hash);
  return 0;
}
