#include "user/user.h"

#include "data/core_cache.h"
#include "data/datastore.h"
#include "log/log.h"
#include "setting/setting.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::user {

const Error ErrLogon("Invalid user and / or password");

namespace {

data::CoreFileWatch& usersWatch() {
  static data::CoreFileWatch watch(data::kUserDS);
  return watch;
}
// Every request signed in by a session or a token reads its user: each thread keeps the records it
// read, exact until a write here or a new file (data/core_cache.h).
thread_local data::ThreadCopies<User> userCopies;

constexpr int kMinBcryptCost = 4;
constexpr int kMaxBcryptCost = 31;

// Password hashing runs on a pool of threads, one per core this process may use, at a low
// scheduling priority. However many logons arrive at once they wait here in turn instead of taking
// every core, and a cheap request on another connection is served before them: bcrypt never
// starves other connections. The caller blocks until its hash is done (a handler may block on CPU
// work: the HTTP layer keeps serving its loop). Never destroyed: logons may run while the process
// exits.
class HashPool {
 public:
  // Low enough that a waking request thread preempts a hash at once; not the lowest, so that logons
  // still get about a tenth of a core that other programs keep busy.
  static constexpr int kHashNice = 10;

  static HashPool& Shared() {
    static HashPool* const pool = new HashPool(coresAvailable());
    return *pool;
  }

  // Runs `fn` on a pool thread and gives what it gives.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<R> result;
    bool done = false;
    std::mutex doneMutex;
    std::condition_variable doneWake;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        R value = fn();
        std::lock_guard doneLock(doneMutex);
        result.emplace(std::move(value));
        done = true;
        doneWake.notify_one();
      });
    }
    wake_.notify_one();
    std::unique_lock doneLock(doneMutex);
    doneWake.wait(doneLock, [&] { return done; });
    return std::move(*result);
  }

 private:
  explicit HashPool(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  static int coresAvailable() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  void work() {
    // Only this thread: on Linux the nice value belongs to a thread. Failing leaves it as it is.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHashNice);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// crypt_rn on the hash pool: the result (copied out of its buffer) or the errno of its failure.
struct Crypted {
  std::optional<std::string> hash;
  int error = 0;
};
Crypted cryptOnPool(std::string_view phrase, const std::string& setting) {
  return HashPool::Shared().Run([&] {
    // crypt_data is 32 KiB: too big for a thread's stack.
    auto data = std::make_unique<crypt_data>();
    const std::string text(phrase);
    Crypted out;
    const char* hash = crypt_rn(text.c_str(), setting.c_str(), data.get(), sizeof *data);
    if (hash == nullptr) {
      out.error = errno;
    } else {
      out.hash.emplace(hash);
    }
    OPENSSL_cleanse(data.get(), sizeof *data);
    return out;
  });
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (cost < kMinBcryptCost || cost > kMaxBcryptCost)
    return Error("Error hashing password: bcrypt work factor " + std::to_string(cost) +
                 " is outside the range 4 to 31");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes the salt from the operating system's random source.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr)
    return Error::System("Error hashing password: crypt_gensalt", errno);
  Crypted hashed = cryptOnPool(password, setting);
  if (!hashed.hash) return Error::System("Error hashing password: crypt", hashed.error);
  return std::move(*hashed.hash);
}

enum class Match { Yes, No };

// Compares a bcrypt hash with a password; an unusable hash is an error, not a mismatch.
Result<Match> bcryptCompare(const std::string& hash, std::string_view password) {
  if (hash.size() < 4 || hash[0] != '$' || hash[1] != '2')
    return Error("Error comparing password: the stored hash is not a bcrypt hash");
  Crypted computed = cryptOnPool(password, hash);
  if (!computed.hash) return Error::System("Error comparing password: crypt", computed.error);
  // The lengths are not secret (every bcrypt hash of one form has the same length); the bytes are.
  if (computed.hash->size() != hash.size() ||
      CRYPTO_memcmp(computed.hash->data(), hash.data(), hash.size()) != 0)
    return Match::No;
  return Match::Yes;
}

bool tooShort(std::string_view password) {
  return static_cast<std::int64_t>(password.size()) < setting::Int64("MinPasswordLength");
}

void logAuthentication(const char* settingName, const std::string& username, std::string_view what) {
  if (setting::Bool(settingName))
    log::NewEntry(log::kTypeAuthentication, "User " + username + std::string(what));
}

// A bcrypt hash of a fixed phrase at `cost`, made once per cost, for logons of unknown users.
Result<std::string> dummyHash(int cost) {
  static std::mutex mutex;
  static std::map<int, std::string> hashes;
  {
    std::lock_guard lock(mutex);
    if (auto found = hashes.find(cost); found != hashes.end()) return found->second;
  }
  TW_TRY_ASSIGN(std::string hash, bcryptHash("tarnwick: no such user", cost));
  std::lock_guard lock(mutex);
  return hashes.emplace(cost, std::move(hash)).first->second;
}

// Administrator rights leave a user (a cleared flag, a deletion) only under this lock, so that two such
// changes at once cannot each see the other administrator remaining.
std::mutex adminLosses;

// Whether a stored user other than `username` is an administrator.
Result<bool> anotherAdministrator(const std::string& username) {
  TW_TRY_ASSIGN(auto users, All());
  for (const auto& [name, u] : users)
    if (u.Admin && name != username) return true;
  return false;
}

// True when the stored record of `username` is the only administrator.
Result<bool> isLastAdministrator(data::CoreDS& ds, const std::string& username) {
  User stored;
  if (auto read = ds.Get(username, stored); !read) {
    if (IsEqual(read.error(), data::ErrNotFound)) return false;
    return read.error();
  }
  if (!stored.Admin) return false;
  TW_TRY_ASSIGN(bool another, anotherAdministrator(username));
  return !another;
}

}  // namespace

Error LoginUnknown(std::string_view username, std::string_view password) {
  if (!tooShort(password) && password.find('\0') == std::string_view::npos) {
    // Only the time of the comparison matters; its outcome is ignored.
    if (auto hash = dummyHash(setting::Int("PasswordBcryptWorkFactor"))) (void)bcryptCompare(*hash, password);
  }
  return NewFromErr(ErrLogon, boost::json::string(username));
}

void User::prep(std::string_view username) {
  username_ = username;
  adminFromDS_ = Admin;
  passFromDs_ = std::make_shared<const std::string>(EncPassword.begin(), EncPassword.end());
  clearPassword();
}

const std::string& User::storedHash() const {
  static const std::string none;
  return passFromDs_ ? *passFromDs_ : none;
}

void User::clearPassword() {
  Password.clear();
  EncPassword.clear();
}

Status User::setPassword(std::string_view password) {
  if (tooShort(password)) {
    clearPassword();
    return Fail("Password isn't long enough.", ToJsonValue(*this));
  }
  if (password.find('\0') != std::string_view::npos) {
    clearPassword();
    return Fail("Password must not contain a NUL character.", ToJsonValue(*this));
  }
  TW_TRY_ASSIGN(std::string hash, bcryptHash(password, setting::Int("PasswordBcryptWorkFactor")));
  passFromDs_ = std::make_shared<const std::string>(std::move(hash));
  Password.clear();
  return Ok();
}

Status User::validate() {
  if (username_.empty()) return Fail("Username not specified, a username is required");
  if (Password.empty()) return Fail("Password not specified, a password is required");
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kUserDS));
  auto existing = ds.GetText(username_);
  if (existing) {
    clearPassword();
    return Fail("User already exists", ToJsonValue(*this));
  }
  if (!IsEqual(existing.error(), data::ErrNotFound)) return existing.error();
  return Ok();
}

Status User::Update() {
  if (username_.empty()) {
    clearPassword();
    return Fail("Invalid username", boost::json::string(username_));
  }
  Password.clear();
  auto written = [&]() -> Status {
    TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kUserDS));
    std::unique_lock<std::mutex> lock;
    if (!Admin) {
      lock = std::unique_lock(adminLosses);
      TW_TRY_ASSIGN(bool last, isLastAdministrator(ds, username_));
      if (last) return Fail(std::string(kLastAdminKeepsRights), ToJsonValue(*this));
    }
    const std::string& hash = storedHash();
    EncPassword.assign(hash.begin(), hash.end());
    return usersWatch().Noted([&] { return ds.Put(username_, *this); });
  }();
  clearPassword();
  return written;
}

Status User::UpdatePassword(std::string_view password) {
  TW_TRY(setPassword(password));
  TW_TRY(Update());
  logAuthentication("LogPasswordChange", username_, " has changed their password.");
  return Ok();
}

Error User::loginFailure() {
  logAuthentication("LogFailedAuth", username_, " has failed a login attempt.");
  clearPassword();
  return NewFromErr(ErrLogon, boost::json::string(username_));
}

Status User::Login(std::string_view password) {
  if (username_.empty()) return loginFailure();
  // Turned away before any hashing; no stored password holds a NUL byte, and bcrypt would stop there.
  if (tooShort(password) || password.find('\0') != std::string_view::npos) return loginFailure();
  TW_TRY_ASSIGN(auto match, bcryptCompare(storedHash(), password));
  if (match == Match::No) return loginFailure();
  logAuthentication("LogSuccessAuth", username_, " has logged in successfully.");
  clearPassword();
  return Ok();
}

Status User::readStored(std::string_view username, User& u) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kUserDS));
  if (auto read = ds.Get(username, u); !read) {
    if (IsEqual(read.error(), data::ErrNotFound)) return NewFromErr(ErrLogon, boost::json::string(username));
    return read.error();
  }
  u.prep(username);
  userCopies.Keep(std::string(username), u);
  return Ok();
}

Result<User> Get(std::string_view username) {
  if (const User* copy = userCopies.Find(usersWatch(), username)) return *copy;
  User u;
  TW_TRY(User::readStored(username, u));
  return u;
}

Status GetInto(std::string_view username, std::optional<User>& out) {
  if (const User* copy = userCopies.Find(usersWatch(), username)) {
    out.emplace(*copy);
    return Ok();
  }
  if (Status read = User::readStored(username, out.emplace()); !read) {
    out.reset();
    return read;
  }
  return Ok();
}

Result<std::map<std::string, User>> All() {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kUserDS));
  TW_TRY_ASSIGN(auto it, ds.Iter("", ""));
  std::map<std::string, User> users;
  auto walked = [&]() -> Status {
    while (it->Next()) {
      std::string name;
      TW_TRY(ReadJson(it->KeyView(), name));
      User u;
      TW_TRY(ReadJson(it->ValueView(), u));
      u.prep(name);
      users.insert_or_assign(std::move(name), std::move(u));
    }
    if (const Error* err = it->Err()) return *err;
    return Ok();
  }();
  auto closed = it->Close();
  TW_TRY(walked);
  TW_TRY(closed);
  return users;
}

Status New(std::string_view username, User& u) {
  u.username_ = username;
  u.adminFromDS_ = false;
  auto created = [&]() -> Status {
    TW_TRY(u.validate());
    if (u.HomeApp.empty()) u.HomeApp = setting::String("DefaultHomeApp");
    const std::string password = std::move(u.Password);
    TW_TRY(u.setPassword(password));
    return u.Update();
  }();
  // The caller's record never keeps the clear password, whatever the outcome.
  u.clearPassword();
  return created;
}

Status Delete(std::string_view username) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kUserDS));
  std::lock_guard lock(adminLosses);
  TW_TRY_ASSIGN(bool last, isLastAdministrator(ds, std::string(username)));
  if (last) return Fail(std::string(kLastAdminStays), boost::json::string(username));
  return usersWatch().Noted([&] { return ds.Delete(username); });
}

}  // namespace tarnwick::user
