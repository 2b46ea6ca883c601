// Prepares a data directory for the HTTP settings benchmark: a signed-in user with an open session.
// Prints the session key for the cookie "tarnwick_session".
//
//   setting_bench_seed DATA_DIR
#include "data/store/store.h"
#include "session/session.h"
#include "setting/setting.h"
#include "user/user.h"

#include <fmt/core.h>

#include <filesystem>

int main(int argc, char** argv) {
  namespace tw = tarnwick;
  if (argc != 2) {
    fmt::print(stderr, "usage: setting_bench_seed DATA_DIR\n");
    return 2;
  }
  std::filesystem::current_path(argv[1]);
  if (!tw::setting::Set("PasswordBcryptWorkFactor", 4)) return 1;
  tw::user::User u;
  u.Password = "bench password";
  if (auto made = tw::user::New("bench", u); !made) {
    fmt::print(stderr, "user: {}\n", made.error().Text());
    return 1;
  }
  auto stored = tw::user::Get("bench");
  if (!stored) return 1;
  auto session = tw::session::New(&*stored, {});
  if (!session) {
    fmt::print(stderr, "session: {}\n", session.error().Text());
    return 1;
  }
  fmt::print("{}\n", session->Key());
  tw::data::store::Halt();
  return 0;
}
