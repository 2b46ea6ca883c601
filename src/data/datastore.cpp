#include "data/datastore.h"

#include "pagestore/errors.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>

namespace tarnwick::data {

const Error ErrNotFound("Value not found");

namespace {

// Text of valid JSON as a value (for failure data); invalid text becomes a JSON string.
boost::json::value parsedOrText(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return boost::json::value(text);
  return std::move(*value);
}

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
  if (IsEqual(err, ps::ErrKeyRequired) || IsEqual(err, ps::ErrKeyTooLarge) ||
      IsEqual(err, ps::ErrValueTooLarge))
    return Fail(err.Text(), key);
  return err;
}

Result<Key> storedKey(Result<std::string> stored) {
  if (!stored) return stored.error();
  return fromBytes(*stored);
}

}  // namespace

std::string ToJsonText(const KeyValue& pair) {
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
  IterRecord record;
  if (auto read = ReadJson(text, record); !read) return read.error();
  data::Iter iter;
  if (!record.From.empty()) iter.From = Key(std::move(record.From.text));
  if (!record.To.empty()) iter.To = Key(std::move(record.To.text));
  iter.Skip = record.Skip;
  iter.Limit = record.Limit;
  iter.Regexp = std::move(record.Regexp);
  iter.Order = std::move(record.Order);
  return iter;
}

Result<std::string> Datastore::Get(const Key& key) {
  auto stored = key.Bytes();
  if (!stored) return stored.error();
  auto value = file_->Get(*stored);
  if (!value) return value.error();
  if (value->empty()) return ErrNotFound;
  return Result<std::string>(boost::system::in_place_value, std::move(*value));
}

std::vector<Error> Datastore::Put(const std::vector<RawMember>& members) {
  // The last of duplicate members wins, as in any JSON object.
  auto find = [&](std::string_view name) -> const RawMember* {
    const RawMember* found = nullptr;
    for (const auto& member : members)
      if (member.key == name) found = &member;
    return found;
  };

  std::vector<Error> errors;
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

  for (const auto& member : members) {
    if (auto put = file_->Put(WriteJson(member.key), member.value); !put)
      errors.push_back(clientSized(put.error(), boost::json::value(member.key)));
  }
  return errors;
}

Status Datastore::Delete(const Key& key) {
  auto stored = key.Bytes();
  if (!stored) return stored.error();
  return file_->Delete(*stored);
}

Result<Key> Datastore::Max() {
  return storedKey(file_->Max());
}
Result<Key> Datastore::Min() {
  return storedKey(file_->Min());
}

namespace {

// Walks the query; `collect` null counts the pairs without reading them back.
Status walk(store::Storer& file, const data::Iter& iter, std::vector<KeyValue>* collect,
            std::int64_t& found) {
  found = 0;
  std::optional<RE2> pattern;
  if (!iter.Regexp.empty()) {
    pattern.emplace(iter.Regexp, RE2::Quiet);
    if (!pattern->ok()) return Fail(pattern->error(), boost::json::value(iter.Regexp));
  }

  std::string from;
  std::string to;
  if (iter.From) {
    auto stored = iter.From->Bytes();
    if (!stored) return stored.error();
    from = std::move(*stored);
  } else {
    auto min = file.Min();
    if (!min) return min.error();
    from = std::move(*min);
  }
  if (iter.To) {
    auto stored = iter.To->Bytes();
    if (!stored) return stored.error();
    to = std::move(*stored);
  } else {
    auto max = file.Max();
    if (!max) return max.error();
    to = std::move(*max);
  }

  bool toIsLast = !iter.To;  // `to` is the greatest stored key
  if (iter.Order == "asc") {
    if (to < from) {
      std::swap(from, to);
      toIsLast = false;
    }
  } else if (iter.Order == "dsc") {
    if (!(from > to)) {
      std::swap(from, to);
      toIsLast = false;
    }
  } else if (!iter.Order.empty()) {
    return Fail("Invalid Order specified", ToJson(iter));
  }

  // Walking upwards to the greatest key needs no bound: no key is held to it.
  const bool upwards = !(from > to);
  auto opened = file.Iter(from, upwards && toIsLast ? std::string() : to);
  if (!opened) return opened.error();
  std::unique_ptr<store::Iterator> it = std::move(*opened);  // closed on every way out

  const std::int64_t limit = iter.Limit < 0 ? 0 : iter.Limit;
  if (collect != nullptr && limit > 0)
    collect->reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)));
  std::int64_t matched = 0;
  while (it->Next()) {
    if (limit > 0 && found == limit) break;
    if (pattern && !RE2::PartialMatch(it->KeyView(), *pattern)) continue;
    ++matched;
    if (iter.Skip > 0 && matched <= iter.Skip) continue;
    if (collect != nullptr) {
      auto key = fromBytes(it->KeyView());
      if (!key) return key.error();
      const std::string_view value = it->ValueView();
      if (value.empty()) return Error("Nil value returned from datastore iterator");
      collect->push_back({std::move(*key), std::string(value)});
    }
    ++found;
  }
  if (const Error* err = it->Err()) return *err;
  (void)it->Close();
  return Ok();
}

}  // namespace

Result<std::vector<KeyValue>> Datastore::Iter(const data::Iter& iter) {
  std::vector<KeyValue> pairs;
  std::int64_t found = 0;
  if (auto walked = walk(*file_, iter, &pairs, found); !walked) return walked.error();
  return pairs;
}

Result<std::int64_t> Datastore::Count(const data::Iter& iter) {
  data::Iter unlimited = iter;
  unlimited.Limit = -1;
  std::int64_t found = 0;
  if (auto walked = walk(*file_, unlimited, nullptr, found); !walked) return walked.error();
  return found;
}

Result<std::string> CoreDS::getStored(const std::string& key) {
  auto value = file_->Get(key);
  if (!value) return value.error();
  if (value->empty()) return ErrNotFound;
  return Result<std::string>(boost::system::in_place_value, std::move(*value));
}

Result<CoreDS> OpenCoreDS(std::string_view filename) {
  if (auto cached = store::Find(filename)) return CoreDS(std::move(cached));
  const std::string path(filename);
  struct stat info {};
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
  auto opened = store::Open(filename);
  if (!opened) return Error(fmt::format("Error opening core datastore {}: {}", path, opened.error().Text()));
  return CoreDS(std::move(*opened));
}

Status Create(std::string_view name) {
  return store::Create(name);
}

Result<Datastore> Open(std::string_view name) {
  auto opened = store::Open(name);
  if (!opened) return opened.error();
  return Datastore(std::move(*opened));
}

void Close(std::string_view name) {
  store::Close(name);
}
Status Drop(std::string_view name) {
  return store::Drop(name);
}

void SetTimeout(std::chrono::steady_clock::duration timeout) {
  store::SetFileTimeout(timeout);
}

}  // namespace tarnwick::data
