// The datastore model: JSON datastores over the byte-level files of the file cache.
//
// `Datastore` is a user's datastore: keys are any JSON values (stored as `Key::Bytes` gives, which
// fixes the order of every query), values are JSON documents kept with their exact text. `CoreDS` is
// one of the server's own datastores under "core/": keys and values are written by the JSON writer.
// Both are light handles made per request or per operation; the model keeps no state of its own.
// All operations are thread-safe; errors of the file cache and the page store come back unchanged,
// except that a `Datastore` write refused for its size ("key required", "key too large", "value too
// large") is a client failure with the key as data.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "data/key.h"
#include "data/store/store.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::data {

// "Value not found": the shared error of an absent key; recognise it with `IsEqual`.
extern const Error ErrNotFound;

// The core datastores, relative to the data directory (the working directory).
inline constexpr std::string_view kUserDS = "core/user.ds";
inline constexpr std::string_view kSessionDS = "core/session.ds";
inline constexpr std::string_view kTokenDS = "core/token.ds";
inline constexpr std::string_view kPermissionDS = "core/permission.ds";
inline constexpr std::string_view kSettingsDS = "core/settings.ds";
inline constexpr std::string_view kLogDS = "core/log.ds";
inline constexpr std::string_view kRateLimitDS = "core/ratelimit.ds";
inline constexpr std::string_view kAppDS = "core/app.ds";
inline constexpr std::string_view kBackupDS = "core/backup.ds";

// One result pair: "key" and "value" (raw JSON text), each left out of the JSON when empty.
struct KeyValue {
  Key key;
  std::string value;
};
// {"key":<key text>,"value":<value text>} with both texts as they stand.
std::string ToJsonText(const KeyValue& pair);

// Receives the pairs of a query (see Datastore::Visit).
using PairVisitor = std::function<Status(std::string_view key, std::string_view value)>;

// One pair of a query as Datastore::VisitPairs hands it over: the key's JSON text and the value's
// stored text, views valid during the call only. `keyCompactSound` is set when the key text is known
// to pass IsCompactSound (data/json_text.h) as a value at any depth, as most keys do; when it is
// clear the key may still pass.
struct PairText {
  std::string_view key;
  std::string_view value;
  bool keyCompactSound = false;
};
using PairTextVisitor = std::function<Status(const PairText& pair)>;

// A query. Absent numbers are 0, absent texts empty, absent keys none.
struct Iter {
  std::optional<Key> From;
  std::optional<Key> To;
  std::int64_t Skip = 0;
  std::int64_t Limit = 0;  // 0 or negative: no limit
  std::string Regexp;      // RE2 syntax, matched anywhere in the stored key bytes
  std::string Order;       // "", "asc" or "dsc"
};
// "from", "to", "skip", "limit", "regexp", "order" (keys null when none).
boost::json::value ToJson(const Iter& iter);
// Reads a query object (member names without regard to case; "from" and "to" keep their exact text,
// a null key is the key null). Type and syntax errors of the JSON reader are given back.
Result<Iter> IterFromJson(std::string_view text);

class Datastore {
 public:
  explicit Datastore(std::shared_ptr<store::Storer> file) : file_(std::move(file)) {}

  // The value's exact text, or `ErrNotFound`.
  Result<std::string> Get(const Key& key);
  // `members`: the top-level members of a JSON object (as `ParseRawObject` gives them). With a member
  // "key": that one pair (its "value" member required: else the failure "No value put
  // in datastore" with the object as data). Otherwise every member is a text key, each written in its
  // own transaction; the errors of the pairs that failed are given back (empty on full success).
  std::vector<Error> Put(const std::vector<RawMember>& members);
  // Deleting an absent key is not an error.
  Status Delete(const Key& key);
  // The greatest / least key; an empty datastore gives the JSON reader's end-of-input error.
  Result<Key> Max();
  Result<Key> Min();
  // The number of pairs `Iter` yields with no limit (skip, range, order and regexp still apply).
  Result<std::int64_t> Count(const data::Iter& iter = {});
  // The pairs the query selects, in walk order. A bad pattern is a failure with the compiler's text
  // and the pattern as data; an order other than "", "asc", "dsc" is the failure "Invalid Order
  // specified" with the query as data.
  Result<std::vector<KeyValue>> Iter(const data::Iter& iter);
  // As `Iter`, handing each pair to `visit` instead of collecting it: the key's JSON text and the
  // value's stored text, views valid during the call only. An error of `visit` ends the walk and is
  // given back.
  Status Visit(const data::Iter& iter, const PairVisitor& visit);
  // As `Visit`, telling also what is known of the key text (see PairText).
  Status VisitPairs(const data::Iter& iter, const PairTextVisitor& visit);

 private:
  std::shared_ptr<store::Storer> file_;
};

// One of the server's own datastores. Keys and values are written by the JSON writer (compact, with the
// HTML-safe escapes; numbers get no prefix here, so text keys match the keys of `Datastore`). `K` and
// the value types are anything `WriteJson` takes (records, strings, `boost::json::value`, ...); a
// string literal key is a text key.
class CoreDS {
 public:
  explicit CoreDS(std::shared_ptr<store::Storer> file) : file_(std::move(file)) {}

  // Reads the value of `key` into `result` (by the rules of `ReadJson`), or gives `ErrNotFound`.
  template <class K, class R>
  Status Get(const K& key, R& result) {
    TW_TRY_ASSIGN(const std::string text, GetText(key));
    return ReadJson(std::string_view(text), result);
  }
  // The stored value text of `key`, or `ErrNotFound`.
  template <class K>
  Result<std::string> GetText(const K& key) {
    return getStored(writeKey(key));
  }
  template <class K, class V>
  Status Put(const K& key, const V& value) {
    return file_->Put(writeKey(key), WriteJson(value));
  }
  // As `Put`, sharing one commit with other threads' batched puts on the file (Storer::PutBatched).
  template <class K, class V>
  Status PutBatched(const K& key, const V& value) {
    return file_->PutBatched(writeKey(key), WriteJson(value));
  }
  // Every pair in one write transaction: all are stored or none.
  template <class K, class V>
  Status PutAll(const std::vector<std::pair<K, V>>& pairs) {
    std::vector<std::pair<std::string, std::string>> stored;
    stored.reserve(pairs.size());
    for (const auto& [key, value] : pairs) stored.emplace_back(writeKey(key), WriteJson(value));
    return file_->PutAll(stored);
  }
  template <class K>
  Status Delete(const K& key) {
    return file_->Delete(writeKey(key));
  }

  // A `Datastore` over the same file.
  Datastore MakeDatastore() const { return Datastore(file_); }
  // The byte-level walks of the file cache, unchanged (stored keys, stored value texts).
  Result<std::unique_ptr<store::Iterator>> Iter(std::string_view from, std::string_view to) {
    return file_->Iter(from, to);
  }
  Result<std::string> Max() { return file_->Max(); }
  Result<std::string> Min() { return file_->Min(); }

 private:
  template <class K>
  static std::string writeKey(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return WriteJson(std::string_view(key));
    } else {
      return WriteJson(key);
    }
  }
  Result<std::string> getStored(const std::string& key);

  std::shared_ptr<store::Storer> file_;
};

// Opens a core datastore, creating its folder and the file first when the file does not exist.
// Errors (plain, not failures): "Error creating core datastore folder at: <folder>:<error>",
// "Error creating core datastore <file>: <error>", "Error opening core datastore <file>: <error>".
Result<CoreDS> OpenCoreDS(std::string_view filename);

// The file cache's operations for a user's datastore file (see data/store/store.h).
Status Create(std::string_view name);
Result<Datastore> Open(std::string_view name);
void Close(std::string_view name);
Status Drop(std::string_view name);

// A consistent copy of a datastore file (written out, or pinned to be read from the file itself), the
// checking of a file from elsewhere, and putting one in place of another: see data/store/store.h
// (`CopySnapshot`, `PinCopy`, `CheckFile`, `Replace`).
Status CopySnapshot(std::string_view name, const std::string& dest, unsigned mode);
using store::PinnedCopy;
Result<std::shared_ptr<const PinnedCopy>> PinCopy(std::string_view name);
Status CheckFile(const std::string& path, std::string_view bucket = {});
Status Replace(std::string_view name, const std::string& replacement);

// Sets the file cache's inactivity time-out.
void SetTimeout(std::chrono::steady_clock::duration timeout);

}  // namespace tarnwick::data
