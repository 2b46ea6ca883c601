/*
 * Carries out datastore requests given as JSON texts against a store file. Keys are turned into
 * their stored bytes on the way in and back into JSON text on the way out. Iter, Visit and
 * VisitPairs end in one function, walk, which settles bounds, order, pattern, skip and limit, and
 * Count runs the same walk without a visitor. Refusals that are the client's doing become failures
 * carrying the offending key or query, while other errors pass through. The free functions at the
 * end work on a file by name through the store, and OpenCoreDS also creates a missing file.
 */
#include "data/datastore.h"

#include "pagestore/errors.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>

namespace tarnwick::data {

// Returned by the reads of a single key when the store hands back an empty value, so an empty
// value always means "not there".
const Error ErrNotFound("Value not found");

namespace {

// Text of valid JSON as a value (for failure data); invalid text becomes a JSON string.
boost::json::value parsedOrText(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return boost::json::value(text);
  return std::move(*value);
}

// The bounds keep their raw JSON text, where an empty text means that the member was not given.
struct IterRecord {
  RawJson From;
  RawJson To;
  std::int64_t Skip = 0;
  std::int64_t Limit = 0;
  std::string Regexp;
  std::string Order;
};
TW_JSON_RECORD(IterRecord, Member("from", &IterRecord::From), Member("to", &IterRecord::To),
               Member("skip", &IterRecord::Skip), Member("limit", &IterRecord::Limit),
               Member("regexp", &IterRecord::Regexp), Member("order", &IterRecord::Order));

// The page store refuses empty or long keys and long values: a client mistake, reported with the key.
Error clientSized(const Error& err, const boost::json::value& key) {
  namespace ps = tarnwick::pagestore;
  // Only these three are the client's mistake. Any other error is returned unchanged, so that a
  // storage fault is not blamed on the key.
  if (IsEqual(err, ps::ErrKeyRequired) || IsEqual(err, ps::ErrKeyTooLarge) ||
      IsEqual(err, ps::ErrValueTooLarge))
    return Fail(err.Text(), key);
  return err;
}

Result<Key> storedKey(Result<std::string> stored) {
  // An error from the lookup is passed on here, which lets Max and Min hand over their results
  // unchecked.
  TW_TRY_ASSIGN(const std::string bytes, std::move(stored));
  return fromBytes(bytes);
}

}  // namespace

std::string ToJsonText(const KeyValue& pair) {
  // Key and value are JSON texts already, so they are pasted in without parsing. A size above 1
  // means that a key was written and a comma is due. A pair with neither part gives "{}".
  std::string out = "{";
  if (!pair.key.Empty()) out += "\"key\":" + pair.key.Text();
  if (!pair.value.empty()) {
    if (out.size() > 1) out += ',';
    out += "\"value\":" + pair.value;
  }
  out += '}';
  return out;
}

boost::json::value ToJson(const data::Iter& iter) {
  auto key = [](const std::optional<Key>& k) -> boost::json::value {
    if (!k) return nullptr;
    return parsedOrText(k->Text());
  };
  return boost::json::object{{"from", key(iter.From)}, {"to", key(iter.To)},    {"skip", iter.Skip},
                             {"limit", iter.Limit},    {"regexp", iter.Regexp}, {"order", iter.Order}};
}

Result<data::Iter> IterFromJson(std::string_view text) {
  if (text == "{}") return data::Iter{};  // the whole datastore, the commonest query
  IterRecord record;
  TW_TRY(ReadJson(text, record));
  data::Iter iter;
  if (!record.From.empty()) iter.From = Key(std::move(record.From.text));
  if (!record.To.empty()) iter.To = Key(std::move(record.To.text));
  iter.Skip = record.Skip;
  iter.Limit = record.Limit;
  // Pattern and order are taken as given. walk refuses bad ones when the query runs.
  iter.Regexp = std::move(record.Regexp);
  iter.Order = std::move(record.Order);
  return iter;
}

Result<std::string> Datastore::Get(const Key& key) {
  // Must outlive `stored`, which may be a view into it.
  std::string scratch;
  TW_TRY_ASSIGN(const std::string_view stored, key.BytesView(scratch));
  TW_TRY_ASSIGN(std::string value, file_->Get(stored));
  if (value.empty()) return ErrNotFound;
  return value;
}

// Takes two shapes of object: {"key":"a","value":1} stores 1 under "a", while {"a":1,"b":2} stores
// two pairs. An empty result means that everything was stored.
std::vector<Error> Datastore::Put(const std::vector<RawMember>& members) {
  // The last of duplicate members wins, as in any JSON object.
  auto find = [&](std::string_view name) -> const RawMember* {
    const RawMember* found = nullptr;
    for (const auto& member : members)
      if (member.key == name) found = &member;
    return found;
  };

  std::vector<Error> errors;
  // A member named "key" selects the single-pair form whatever else is present, and other members
  // are then not stored: {"key":"a","b":2} fails for want of a value.
  if (const RawMember* key = find("key")) {
    const RawMember* value = find("value");
    if (value == nullptr) {
      boost::json::object whole;
      for (const auto& member : members) whole[member.key] = parsedOrText(member.value);
      errors.push_back(Fail("No value put in datastore", std::move(whole)));
      return errors;
    }
    auto stored = Key(std::string(key->value)).Bytes();
    if (!stored) {
      errors.push_back(stored.error());
      return errors;
    }
    if (auto put = file_->Put(*stored, value->value); !put)
      errors.push_back(clientSized(put.error(), parsedOrText(key->value)));
    return errors;
  }

  // Many pairs share one durable commit; a pair refused for its size fails alone.
  std::vector<std::pair<std::string, std::string_view>> pairs;
  pairs.reserve(members.size());
  // A member name becomes a JSON string, quotes included. The values are only views, so `members`
  // must stay unchanged until PutEach returns.
  for (const auto& member : members) pairs.emplace_back(WriteJson(member.key), member.value);
  const std::vector<Status> puts = file_->PutEach(pairs);
  // Results come in the order of the pairs, which is that of `members`, so one index finds the
  // name that belongs to an error.
  for (std::size_t i = 0; i < puts.size(); ++i) {
    if (!puts[i]) errors.push_back(clientSized(puts[i].error(), boost::json::value(members[i].key)));
  }
  return errors;
}

Status Datastore::Delete(const Key& key) {
  TW_TRY_ASSIGN(const std::string stored, key.Bytes());
  return file_->Delete(stored);
}

Result<Key> Datastore::Max() {
  return storedKey(file_->Max());
}
Result<Key> Datastore::Min() {
  return storedKey(file_->Min());
}

namespace {

// Walks the query; `visit` null counts the pairs without reading them back.
Status walk(store::Storer& file, const data::Iter& iter, const PairTextVisitor* visit, std::int64_t& found) {
  // Counts the pairs that passed pattern and skip. The limit is tested against it, and Count
  // returns it.
  found = 0;
  std::optional<RE2> pattern;
  if (!iter.Regexp.empty()) {
    // Quiet keeps RE2 from logging a bad pattern, which is reported to the caller instead.
    pattern.emplace(iter.Regexp, RE2::Quiet);
    if (!pattern->ok()) return Fail(pattern->error(), boost::json::value(iter.Regexp));
  }
  std::optional<std::string> givenFrom;
  std::optional<std::string> givenTo;
  if (iter.From) {
    TW_TRY_ASSIGN(givenFrom, iter.From->Bytes());
  }
  if (iter.To) {
    TW_TRY_ASSIGN(givenTo, iter.To->Bytes());
  }
  if (!iter.Order.empty() && iter.Order != "asc" && iter.Order != "dsc")
    return Fail("Invalid Order specified", ToJson(iter));

  // A missing bound is the least or greatest stored key. Walking upwards with at most one bound given,
  // the walk is the open range on the other side, so it needs neither key, unless that range is empty:
  // then the bounds meet or cross and the general rules below decide.
  std::unique_ptr<store::Iterator> it;  // closed on every way out
  bool more = false;
  if (iter.Order != "dsc" && !(givenFrom && givenTo)) {
    // An empty string stands for a bound not given.
    TW_TRY_ASSIGN(it, file.Iter(givenFrom.value_or(std::string()), givenTo.value_or(std::string())));
    more = it->Next();
    if (const Error* err = it->Err()) return *err;
    // With keys 1 to 5 and From 9, nothing lies above 9, so the iterator is dropped. The general
    // rules then take 5 as To, the bounds cross, and the walk runs from 9 down to 5.
    if (!more && (givenFrom || givenTo)) it.reset();
  }
  if (!it) {
    std::string from;
    std::string to;
    if (givenFrom) {
      from = std::move(*givenFrom);
    } else {
      TW_TRY_ASSIGN(from, file.Min());
    }
    if (givenTo) {
      to = std::move(*givenTo);
    } else {
      TW_TRY_ASSIGN(to, file.Max());
    }
    bool toIsLast = !iter.To;  // `to` is the greatest stored key
    // An explicit order swaps bounds that run against it, while an empty order follows them as
    // given. From 9 to 1 walks down when the order is empty or "dsc", but "asc" turns it into 1 to
    // 9. With "dsc" and no bounds, least and greatest key change places.
    if ((iter.Order == "asc" && to < from) || (iter.Order == "dsc" && !(from > to))) {
      std::swap(from, to);
      // After the swap `to` is the former start, so it has to be passed on as a real bound.
      toIsLast = false;
    }
    // Walking upwards to the greatest key needs no bound: no key is held to it.
    const bool upwards = !(from > to);
    TW_TRY_ASSIGN(it, file.Iter(from, upwards && toIsLast ? std::string() : to));
    more = it->Next();
  }

  // Zero and negative limits both mean no limit.
  const std::int64_t limit = iter.Limit < 0 ? 0 : iter.Limit;
  std::int64_t matched = 0;
  for (; more; more = it->Next()) {
    if (limit > 0 && found == limit) break;
    // The pattern is searched anywhere in the stored bytes of the key, not in the text given to
    // the visitor.
    if (pattern && !RE2::PartialMatch(it->KeyView(), *pattern)) continue;
    ++matched;
    // Only matching pairs use up the skip. With keys 1 to 10, Skip 2 and Limit 3, the walk passes
    // over 1 and 2, visits 3, 4 and 5, and stops at 6.
    if (iter.Skip > 0 && matched <= iter.Skip) continue;
    if (visit != nullptr) {
      // Lives for one turn of the loop, so a visitor that keeps a key or value must copy it, as
      // Iter does.
      PairText pair;
      TW_TRY_ASSIGN(pair.key, StoredKeyText(it->KeyView(), pair.keyCompactSound));
      pair.value = it->ValueView();
      if (pair.value.empty()) return Error("Nil value returned from datastore iterator");
      // An error from the visitor ends the walk and is returned as it is.
      TW_TRY((*visit)(pair));
    }
    ++found;
  }
  // Next gives false both at the end and on a fault. Only this check keeps a broken read from
  // passing as a short result.
  if (const Error* err = it->Err()) return *err;
  (void)it->Close();
  return Ok();
}

}  // namespace

Result<std::vector<KeyValue>> Datastore::Iter(const data::Iter& iter) {
  std::vector<KeyValue> pairs;
  // The limit comes from the query, so the memory set aside up front is capped. The vector still
  // grows past 1024 when more pairs arrive.
  if (iter.Limit > 0) pairs.reserve(static_cast<std::size_t>(std::min<std::int64_t>(iter.Limit, 1024)));
  TW_TRY(VisitPairs(iter, [&](const PairText& pair) -> Status {
    pairs.push_back({Key(std::string(pair.key)), std::string(pair.value)});
    return Ok();
  }));
  return pairs;
}

Status Datastore::Visit(const data::Iter& iter, const PairVisitor& visit) {
  return VisitPairs(iter, [&](const PairText& pair) { return visit(pair.key, pair.value); });
}

Status Datastore::VisitPairs(const data::Iter& iter, const PairTextVisitor& visit) {
  std::int64_t found = 0;
  return walk(*file_, iter, &visit, found);
}

Result<std::int64_t> Datastore::Count(const data::Iter& iter) {
  data::Iter unlimited = iter;
  // Lifts the limit but leaves the skip in force: ten matching keys with Skip 4 count as 6.
  unlimited.Limit = -1;
  std::int64_t found = 0;
  TW_TRY(walk(*file_, unlimited, nullptr, found));
  return found;
}

// The key is used as it stands, already in stored form, unlike in Datastore::Get, which converts
// it first.
Result<std::string> CoreDS::getStored(const std::string& key) {
  TW_TRY_ASSIGN(std::string value, file_->Get(key));
  if (value.empty()) return ErrNotFound;
  return value;
}

Result<CoreDS> OpenCoreDS(std::string_view filename) {
  // A file already open in the cache is used directly, without looking at the disk.
  if (auto cached = store::Find(filename)) return CoreDS(std::move(cached));
  const std::string path(filename);
  struct stat info {};
  // Only a missing file is created. After any other stat failure the open below is tried and
  // reports what is wrong.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec)
      return Error(
          fmt::format("Error creating core datastore folder at: {}:{}", folder.string(), ec.message()));
    if (auto created = store::Create(filename); !created)
      return Error(fmt::format("Error creating core datastore {}: {}", path, created.error().Text()));
  }
  // Runs for a file just created too, since the result of Create is only checked for errors.
  auto opened = store::Open(filename);
  if (!opened) return Error(fmt::format("Error opening core datastore {}: {}", path, opened.error().Text()));
  return CoreDS(std::move(*opened));
}

Status Create(std::string_view name) {
  return store::Create(name);
}

Result<Datastore> Open(std::string_view name) {
  // The store's error is returned as it is, whereas OpenCoreDS adds the path to it.
  TW_TRY_ASSIGN(auto opened, store::Open(name));
  return Datastore(std::move(opened));
}

void Close(std::string_view name) {
  store::Close(name);
}
Status Drop(std::string_view name) {
  return store::Drop(name);
}

Status CopySnapshot(std::string_view name, const std::string& dest, unsigned mode) {
  return store::CopySnapshot(name, dest, mode);
}
Result<std::shared_ptr<const PinnedCopy>> PinCopy(std::string_view name) {
  return store::PinCopy(name);
}
Status CheckFile(const std::string& path, std::string_view bucket) {
  return store::CheckFile(path, bucket);
}
Status Replace(std::string_view name, const std::string& replacement) {
  return store::Replace(name, replacement);
}

// Takes no name: the setting is handed to the store as a whole, not to one datastore.
void SetTimeout(std::chrono::steady_clock::duration timeout) {
  store::SetFileTimeout(timeout);
}

}  // namespace tarnwick::data
