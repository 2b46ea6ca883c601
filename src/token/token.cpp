#include "token/token.h"

#include "base/encoding.h"
#include "base/time.h"
#include "data/core_cache.h"
#include "data/datastore.h"
#include "log/log.h"
#include "setting/setting.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace tarnwick::token {

const Error ErrTokenLevel("Token grants permissions that the requester does not currently have.");

namespace {

data::CoreFileWatch& tokensWatch() {
  static data::CoreFileWatch watch(data::kTokenDS);
  return watch;
}
// Every request signed in by a token reads it: each thread keeps the records it read and checked
// (without their hashes), by stored key, exact until a write here (a new token, a revoked or expired one
// removed) or a new file (data/core_cache.h). A revoked token is therefore never served from a copy.
// A kept record is shared, read-only, with the requests that log on with it; it holds the requester of
// the logon that kept it, and serves only logons by the same requester (an administrator flag may have
// changed since).
thread_local data::ThreadCopies<std::shared_ptr<const Token>> tokenCopies;

// Deletes the record under `key`; every deletion goes through here.
Status deleteStored(data::CoreDS& ds, std::string_view key) {
  return tokensWatch().Noted([&] { return ds.Delete(key); });
}

// Secrets and their stored hashes are 44 characters; a key ends in "_" and one of them.
constexpr std::size_t kKeyTail = 45;

// Standard base64 with padding, "+" as "-" and "/" as "_" (44 characters for 32 bytes).
std::string urlSafeBase64(std::span<const std::uint8_t> bytes) {
  std::string text = Base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> randomBytes() {
  std::array<std::uint8_t, N> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error(std::string("Error generating random values: ") + text);
  }
  return bytes;
}

Result<std::string> generateToken() {
  TW_TRY_ASSIGN(auto bytes, randomBytes<32>());
  return urlSafeBase64(bytes);
}

Result<std::string> generateID() {
  TW_TRY_ASSIGN(auto bytes, randomBytes<16>());
  return HexEncode(bytes);
}

// SHA-256 fetched once, with a context kept per thread: a fetch by name on every logon takes the
// provider store's lock, which every request thread shares.
struct DigestContext {
  const EVP_MD* md = [] {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};
thread_local DigestContext sha256;

// The stored form of a secret: its SHA-256 in the secret's own form.
std::string hashSecret(std::string_view secret) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  EVP_MD_CTX* ctx = sha256.ctx;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256.md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
  return urlSafeBase64(digest);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The stored forms of the secrets this thread checked last: a script sends the same token with each
// request, and hashing it was a quarter of a token logon. The secrets stay in this thread's memory,
// as in the requests that carried them, and are wiped when it ends. They are compared in constant
// time, so the time a lookup takes tells a guess nothing of how much of a kept secret it matched.
class SecretHashes {
 public:
  ~SecretHashes() {
    for (Entry& e : entries_) OPENSSL_cleanse(e.secret.data(), e.secret.size());
  }

  const std::string& Of(std::string_view secret) {
    for (const Entry& e : entries_)
      if (!e.hashed.empty() && equalConstantTime(e.secret, secret)) return e.hashed;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    OPENSSL_cleanse(e.secret.data(), e.secret.size());
    e.secret.assign(secret);
    e.hashed = hashSecret(secret);
    return e.hashed;
  }

 private:
  struct Entry {
    std::string secret;
    std::string hashed;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};
thread_local SecretHashes secretHashes;

std::string keyOf(std::string_view userName, std::string_view storedSecret) {
  std::string key(userName);
  key += '_';
  key += storedSecret;
  return key;
}

// `keyOf` in a buffer of this thread that keeps its capacity: a logon looks its key up on every request.
// The view lasts until the next call on this thread.
std::string_view logonKey(std::string_view userName, std::string_view storedSecret) {
  thread_local std::string key;
  key.assign(userName).append("_").append(storedSecret);
  return key;
}

bool sameRequester(const std::optional<Requester>& kept, const Requester& user) {
  return kept && kept->Admin == user.Admin && kept->Name == user.Name;
}

// Far enough for any setting; keeps the day arithmetic in range.
constexpr int kDayLimit = 10'000'000;

// Now plus `days` calendar days in local time (a day across a clock change keeps the time of day).
TimePoint daysFromNow(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += std::clamp(days, -kDayLimit, kDayLimit);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

boost::json::value dataOf(const Token& t) {
  return ToJsonValue(t);
}

Status checkPermissionsLevel(const Token& t, const permission::Permission& prm) {
  const auto& level = t.Permission;
  bool needRead = level == "r" || level == "rw";
  bool needWrite = level == "w" || level == "rw";
  if ((needRead && !prm.CanRead(t.requester)) || (needWrite && !prm.CanWrite(t.requester)))
    return NewFromErr(ErrTokenLevel, dataOf(t));
  return Ok();
}

Status resolveResource(Token& t) {
  if (t.Resource.empty()) return Ok();
  TW_TRY_ASSIGN(auto file, resource::NewFile(t.Resource));
  t.resource = std::move(file);
  return Ok();
}

Status verify(Token& t) {
  if (t.Name.empty()) return Fail("You must specify a name for the token", dataOf(t));
  if (!permission::Valid(t.Permission)) return Fail("Invalid permission value", dataOf(t));
  if (!t.requester) return Fail("You must log in before requesting a security token");

  TimePoint latest = daysFromNow(setting::Int("TokenMaxDaysTillExpire"));
  auto expires = ParseRFC3339(t.Expires);
  if (t.Expires.empty() || !expires) {
    t.Expires = FormatRFC3339(latest);
    expires = ParseRFC3339(t.Expires);
  }
  if (!expires || *expires > latest)
    return Fail("Token Expiration date is set too far into the future.  See TokenMaxDaysTillExpire setting.",
                dataOf(t));

  if (t.resource) {
    // A resource without an ID (a datastore folder, the root of a file path) cannot be a token's.
    if (t.resource->ID().empty()) return Fail("Invalid resource id", dataOf(t));
    TW_TRY_ASSIGN(auto prm, permission::Get(*t.resource));
    return checkPermissionsLevel(t, prm);
  }
  if (!t.Permission.empty())
    return Fail("You must specify a resource when generating a token with permissions.", dataOf(t));
  return Ok();
}

// The user's tokens as stored (hashed secrets), expired ones deleted when the settings say so.
Result<std::vector<Token>> all(const Requester& user) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kTokenDS));
  // Every key of this user lies between the name and the name followed by U+10FFFF.
  TW_TRY_ASSIGN(auto it, ds.Iter(WriteJson(user.Name), WriteJson(user.Name + "\xF4\x8F\xBF\xBF")));
  bool removeExpired = setting::Bool("RemoveExpiredTokens");
  std::vector<Token> tokens;
  std::vector<std::string> expired;
  Status walk = Ok();
  while (walk && it->Next()) {
    std::string key;
    walk = ReadJson(it->KeyView(), key);
    if (!walk) break;
    // A secret may hold "_", so the name is what stands before the last 45 characters.
    if (key.size() < kKeyTail || std::string_view(key).substr(0, key.size() - kKeyTail) != user.Name)
      continue;
    Token t;
    walk = ReadJson(it->ValueView(), t);
    if (!walk) break;
    if (removeExpired && t.IsExpired()) {
      expired.push_back(std::move(key));
      continue;
    }
    t.requester = user;
    tokens.push_back(std::move(t));
  }
  if (walk && it->Err() != nullptr) walk = *it->Err();
  Status closed = it->Close();
  TW_TRY(walk);
  TW_TRY(closed);
  for (const auto& key : expired) TW_TRY(deleteStored(ds, key));
  return tokens;
}

Result<Token> get(const Requester& user, std::string_view id) {
  TW_TRY_ASSIGN(auto tokens, all(user));
  for (auto& t : tokens)
    if (t.ID == id) return std::move(t);
  return NewFromErr(data::ErrNotFound, boost::json::value(std::string(id)));
}

}  // namespace

bool Token::IsExpired() const {
  if (Expires.empty()) return true;
  // One request asks this of its token several times: the last expiry read on this thread is kept.
  thread_local std::string lastText;
  thread_local TimePoint lastWhen;
  if (Expires != lastText) {
    auto when = ParseRFC3339(Expires);
    if (!when) {
      log::Error(when.error().Wrap("Error parsing token expiration: "));
      return true;
    }
    lastText = Expires;
    lastWhen = *when;
  }
  return lastWhen < std::chrono::system_clock::now();
}

bool Token::StandsForUser() const {
  return requester && Resource.empty() && Permission.empty() && !IsExpired();
}

std::optional<Requester> Token::User() const {
  if (!StandsForUser()) return std::nullopt;
  return requester;
}

Result<permission::Permission> Token::GetPermission(permission::Permitter& res) const {
  if (StandsForUser()) return res.Permission();
  // A limited token reaches its own resource only; a resource without an ID (an API, a datastore folder)
  // is never its resource.
  if (!Resource.empty() && (!resource || resource->ID().empty() || res.ID() != resource->ID()))
    return permission::Permission{};
  TW_TRY_ASSIGN(auto prm, res.Permission());
  if (!Permission.empty()) {
    TW_TRY(checkPermissionsLevel(*this, prm));
    prm.Public = Permission;
    return prm;
  }
  bool owner = requester && !prm.Owner.empty() && prm.Owner == requester->Name;
  prm.Public = owner ? prm.Private : prm.Friend;
  return prm;
}

Result<Token> New(Token t, const std::optional<Requester>& requester) {
  t.requester = requester;
  t.Secret.clear();
  TW_TRY(resolveResource(t));
  TW_TRY(verify(t));
  TW_TRY_ASSIGN(std::string secret, generateToken());
  TW_TRY_ASSIGN(t.ID, generateID());
  t.Created = FormatRFC3339(std::chrono::system_clock::now());

  t.Secret = hashSecret(secret);
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kTokenDS));
  TW_TRY(tokensWatch().Noted([&] { return ds.Put(keyOf(t.requester->Name, t.Secret), t); }));
  t.Secret = std::move(secret);
  return t;
}

Result<std::vector<Token>> All(const Requester& user) {
  TW_TRY_ASSIGN(auto tokens, all(user));
  for (auto& t : tokens) t.Secret.clear();
  return tokens;
}

Result<Token> Get(const Requester& user, std::string_view id) {
  TW_TRY_ASSIGN(Token t, get(user, id));
  t.Secret.clear();
  return t;
}

Status Delete(const Requester& user, std::string_view id) {
  TW_TRY_ASSIGN(Token t, get(user, id));
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kTokenDS));
  return deleteStored(ds, keyOf(user.Name, t.Secret));
}

Status DeleteAll(const Requester& user) {
  // Listing deletes the expired tokens when the settings say so; the rest are deleted here.
  TW_TRY_ASSIGN(auto tokens, all(user));
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kTokenDS));
  for (const Token& t : tokens) TW_TRY(deleteStored(ds, keyOf(user.Name, t.Secret)));
  return Ok();
}

Status LoginShared(const Requester& user, std::string_view secret, std::shared_ptr<const Token>& found) {
  found.reset();
  const std::string& hashed = secretHashes.Of(secret);
  const std::string_view key = logonKey(user.Name, hashed);
  const std::shared_ptr<const Token>* copy = tokenCopies.Find(tokensWatch(), key);
  if (copy != nullptr && sameRequester((*copy)->requester, user) && (*copy)->Resource.empty()) {
    found = *copy;  // checked when it was kept, and nothing in it is resolved per logon
  } else {
    Token t;
    if (copy != nullptr) {
      t = **copy;
    } else {
      TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kTokenDS));
      auto read = ds.Get(key, t);
      if (!read) {
        if (IsEqual(read.error(), data::ErrNotFound)) return Ok();
        return read.error();
      }
      // The key already matched; the record's own copy of the hash is compared too, in constant time.
      if (!equalConstantTime(t.Secret, hashed)) return Ok();
      t.Secret.clear();
    }
    t.requester = user;
    if (t.Resource.empty()) {
      auto kept = std::make_shared<const Token>(std::move(t));
      tokenCopies.Keep(std::string(key), kept);
      found = std::move(kept);
    } else {
      // The resource is read afresh at every logon; the record is kept without it.
      if (copy == nullptr) tokenCopies.Keep(std::string(key), std::make_shared<const Token>(t));
      TW_TRY(resolveResource(t));
      found = std::make_shared<const Token>(std::move(t));
    }
  }
  if (found->IsExpired() && setting::Bool("RemoveExpiredTokens")) {
    auto ds = data::OpenCoreDS(data::kTokenDS);
    Status deleted = ds ? deleteStored(*ds, key) : Status(ds.error());
    if (!deleted) {
      found.reset();
      return deleted;
    }
  }
  return Ok();
}

Result<std::optional<Token>> Login(const Requester& user, std::string_view secret) {
  std::shared_ptr<const Token> shared;
  TW_TRY(LoginShared(user, secret, shared));
  if (!shared) return std::optional<Token>();
  return std::optional<Token>(*shared);
}

}  // namespace tarnwick::token
