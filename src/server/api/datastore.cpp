// The datastore API: one value, counts, queries, the greatest and least pairs and the whole file by
// GET; new and uploaded datastores by POST; pairs by PUT; a key or the whole datastore by DELETE.
#include "server/api/handlers.h"

#include "base/json.h"
#include "base/text.h"
#include "data/datastore.h"
#include "data/json_text.h"
#include "http/multipart.h"
#include "http/serve.h"
#include "log/log.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/reply.h"
#include "setting/setting.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

namespace tarnwick::server {
namespace {

namespace json = boost::json;

// The JSON input of GET and DELETE. A member is present when given with a value other than null;
// "key" is present whenever given, since null is itself a key.
struct DatastoreInput {
  std::optional<data::Key> Key;
  bool Max = false;
  bool Min = false;
  std::optional<std::string> Iter;  // the query's JSON text
  bool Count = false;
};

// The members of the input object, as ParseRawObject gives them and with its errors.
Result<std::vector<RawMember>> rawMembers(std::string_view text) {
  std::vector<RawMember> members;
  if (data::IsJson(text) && data::ScanRawObject(text, members)) return members;
  return ParseRawObject(text);
}

// Reads the input object; member names match without regard to case (up to a NUL, which ends a
// name as it ends a C string), the last duplicate wins.
Result<DatastoreInput> readDatastoreInput(http::Request& r) {
  DatastoreInput in;
  JsonInputRoom room;
  TW_TRY_ASSIGN(const std::string_view text, jsonInputView(r, room));
  if (text.empty()) return in;
  auto read = [&](std::string_view name, std::string_view value) {
    name = name.substr(0, name.find('\0'));
    const bool given = value != "null";
    if (EqualFold(name, "key")) {
      in.Key = data::Key(std::string(value));
    } else if (EqualFold(name, "max")) {
      in.Max = given;
    } else if (EqualFold(name, "min")) {
      in.Min = given;
    } else if (EqualFold(name, "count")) {
      in.Count = given;
    } else if (EqualFold(name, "iter")) {
      in.Iter = given ? std::optional<std::string>(std::string(value)) : std::nullopt;
    }
  };
  // The usual input, a small object with plain names, is read without copying them.
  if (data::RawMemberViews views; data::IsJson(text) && data::ScanRawObject(text, views)) {
    for (const data::RawMemberView& m : views) read(m.key, m.value);
    return in;
  }
  TW_TRY_ASSIGN(const std::vector<RawMember> members, ParseRawObject(text));
  for (const RawMember& m : members) read(m.key, m.value);
  return in;
}

// A resource judged on a record derived from its own (for the download and the drop); tokens are
// judged on it as on the resource itself, since the ID is the resource's.
class DerivedRecord final : public permission::Permitter {
 public:
  DerivedRecord(std::string id, permission::Permission prm) : id_(std::move(id)), prm_(std::move(prm)) {}
  std::string ID() const override { return id_; }
  Result<permission::Permission> Permission() override { return prm_; }

 private:
  std::string id_;
  permission::Permission prm_;
};

json::value properties(const resource::File& file) {
  return json::object{{"name", file.Name()}, {"url", file.URL()}};
}

// Opens the datastore of an existing file; a file that has gone meanwhile is answered as not found.
Result<data::Datastore> openExisting(const resource::File& file) {
  if (!file.Exists()) return four04Fail(file.URL());
  auto ds = data::Open(file.Filepath());
  if (!ds && ds.error().Is(ErrorKind::NotExist)) return four04Fail(file.URL());
  return ds;
}

// A "success" reply with `raw` (stored JSON texts joined) as its data, compacted. Text that is not
// sound JSON (an uploaded file may hold anything) is answered by respondJsend, which reports it.
void respondRaw(http::ResponseWriter& w, std::string raw) {
  if (data::IsCompactSound(raw)) {  // the usual case, in one pass
    respondJsendCompact(w, raw);
    return;
  }
  if (data::IsJson(raw)) {
    std::string scratch;
    respondJsendCompact(w, data::CompactText(raw, scratch));
    return;
  }
  JSend reply{"success"};
  reply.RawData = std::move(raw);
  respondJsend(w, std::move(reply));
}

Status respondEdge(Call& c, data::Datastore& ds, bool greatest) {
  TW_TRY_ASSIGN(data::Key key, greatest ? ds.Max() : ds.Min());
  auto value = ds.Get(key);
  if (!value && IsEqual(value.error(), data::ErrNotFound))
    return Error(
        fmt::format("{} key was retrieved but value was not key: {}", greatest ? "Max" : "Min", key.Text()));
  if (!value) return value.error();
  // Each text must be JSON by itself, not only joined (see respondQuery).
  for (std::string_view text : {std::string_view(key.Text()), std::string_view(*value)}) {
    if (!data::IsJson(text)) {
      respondUnwritable(c.w, Error(fmt::format("a stored pair of {} is not JSON", c.r.URL.Path)));
      return Ok();
    }
  }
  respondRaw(c.w, data::ToJsonText({std::move(key), std::move(*value)}));
  return Ok();
}

// A text grown by doubling, each piece copied in after one check of the room: the pairs of a query
// are written with no other work per piece.
class GrowingText {
 public:
  explicit GrowingText(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

  // Room for `n` more bytes, to be written at once; the text then counts them.
  char* Extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
    std::unique_ptr<char[]> larger(new char[capacity]);
    std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

char* copied(char* out, std::string_view piece) {
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

// The query's pairs, joined straight from the walk (as data::ToJsonText writes each). Each key and
// value is checked as it is copied, inside the array and the pair's object around it; when all pass,
// so does the whole text, which goes out as it stands. Else respondRaw checks and compacts the whole.
Status respondQuery(Call& c, data::Datastore& ds, const data::Iter& query) {
  static constexpr std::string_view kKey = R"({"key":)";
  static constexpr std::string_view kValue = R"(,"value":)";
  static constexpr std::size_t kAroundPair = 2;  // the array and the pair's object
  GrowingText raw(8192);                         // a page of pairs without regrowing
  *raw.Extend(1) = '[';
  bool first = true;
  bool sound = true;
  bool unwritable = false;
  Status walked = ds.VisitPairs(query, [&](const data::PairText& pair) -> Status {
    const bool keyPasses = pair.keyCompactSound || data::IsCompactSound(pair.key, kAroundPair);
    const bool valuePasses = data::IsCompactSound(pair.value, kAroundPair);
    if (!keyPasses || !valuePasses) {
      sound = false;
      // A piece that is no JSON text by itself may still join its neighbours into sound JSON (the
      // stored value 1,"extra":2 would add a member to its pair): it is refused, never sent.
      if ((!keyPasses && !data::IsJson(pair.key)) || (!valuePasses && !data::IsJson(pair.value))) {
        unwritable = true;
        return Error(fmt::format("a stored pair of {} is not JSON", c.r.URL.Path));
      }
    }
    const std::size_t size =
        (first ? 0 : 1) + kKey.size() + pair.key.size() + kValue.size() + pair.value.size() + 1;
    char* out = raw.Extend(size);
    if (!first) *out++ = ',';
    first = false;
    out = copied(out, kKey);
    out = copied(out, pair.key);
    out = copied(out, kValue);
    out = copied(out, pair.value);
    *out = '}';
    return Ok();
  });
  if (unwritable) {
    respondUnwritable(c.w, walked.error());
    return Ok();
  }
  TW_TRY(walked);
  *raw.Extend(1) = ']';
  if (sound) {
    respondJsendCompact(c.w, raw.View());
  } else {
    respondRaw(c.w, std::string(raw.View()));
  }
  return Ok();
}

// The whole file, as a copy of one snapshot sent from the file itself: the snapshot stays pinned
// until the reply is sent, so writes meanwhile go on (on other pages) and cannot tear it.
Status download(Call& c, resource::File& file) {
  TW_TRY_ASSIGN(permission::Permission prm, file.Permission());
  prm.Public.clear();  // a download needs a signed-in reader, never the public right alone
  DerivedRecord noPublic(file.ID(), prm);
  if (auto readable = tryRead(c.auth, noPublic); !readable) {
    if (IsEqual(readable.error(), Err404)) return four04Fail(file.URL());
    return readable;
  }
  auto pinned = data::PinCopy(file.Filepath());
  if (!pinned && pinned.error().Is(ErrorKind::NotExist)) return four04Fail(file.URL());
  TW_TRY(pinned);
  const data::PinnedCopy& copy = **pinned;
  auto content = http::HeadedFileContent(copy.Head(), copy.Descriptor(), copy.Size(), std::move(*pinned));
  http::ServeContent(c.w, c.r, file.Filepath(), {}, *content);
  return Ok();
}

// Creates the datastore the path names, with its folders; an existing one is left as it is.
Status createDatastore(Call& c, resource::File& file) {
  // A hidden datastore grants nothing to anybody: made, it could never be used nor dropped again.
  if (file.IsHidden()) return four04Fail(file.URL());
  TW_TRY_ASSIGN(resource::File parent, file.Parent());
  // Folders are made before the write check (a folder that does not exist grants nothing), but only
  // for a signed-in caller, so the public cannot fill the disk with empty folders.
  if (!parent.Exists()) {
    if (!c.auth.Requester()) return four04Fail(parent.URL());
    std::error_code ec;
    std::filesystem::create_directories(parent.Filepath(), ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", parent.Filepath(), ec.message()));
    TW_TRY_ASSIGN(parent, file.Parent());
  }
  TW_TRY(tryWrite(c.auth, parent));
  const bool existed = file.Exists();
  TW_TRY(data::Create(file.Filepath()));
  if (!existed) TW_TRY(permission::Set(file, permission::DatastoreNewDefault(c.auth.UserName)));
  TW_TRY_ASSIGN(resource::File created, resource::NewFile(file.URL()));
  c.w.WriteHeader(201);
  respondJsend(c.w, {"success", properties(created)});
  return Ok();
}

// Writes the uploaded files into the folder `dir` as a file upload does, then keeps only those that
// are sound page-store files: each is checked read-only before the file cache opens it, and a damaged
// or foreign file is removed with its permission record.
Status uploadDatastores(Call& c, resource::File& dir) {
  // Dropping the last datastore removes the datastore root; it is there again for the next upload,
  // as it is for the next create.
  if (!dir.Exists() && resource::IsRootPath(dir.URL()) && c.auth.Requester()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.Filepath(), ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir.Filepath(), ec.message()));
    TW_TRY_ASSIGN(dir, resource::NewFile(dir.URL()));
  }
  if (!dir.IsDir())
    return Fail("Path is not a directory. A datastore cannot be uploaded here.", json::string(dir.URL()));
  TW_TRY(tryWrite(c.auth, dir));
  TW_TRY(c.r.ParseMultipartForm(setting::Int64("MaxFileMemory")));
  const TimePoint modTime = resource::ModTimeFromHeader(c.r.Header.Get("Tw-Modified"));
  std::vector<Error> failures;
  json::array uploaded;
  std::vector<resource::File> written;
  for (const auto& [field, parts] : c.r.MultipartForm()->File) {
    for (const http::FileHeader& part : parts) {
      const std::string& name = part.Filename;
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        failures.push_back(Fail("File name must not contain a path.", json::string(name)));
        continue;
      }
      TW_TRY_ASSIGN(resource::File target, resource::NewFile(dir.URL() + name));
      if (target.IsHidden()) continue;
      auto source = part.Open();
      if (!source) {
        log::Error(source.error());
        failures.push_back(Fail("Error opening file for writing.", json::string(target.URL())));
        continue;
      }
      auto read = [&](char* data, std::size_t size) { return (*source)->Read(data, size); };
      if (auto w = resource::WriteFile(read, target.Filepath(), false, modTime); !w) {
        failures.push_back(Fail(w.error().Text(), json::string(target.URL())));
        continue;
      }
      if (auto set = permission::Set(target, {.Owner = c.auth.UserName, .Private = "rw"}); !set) {
        failures.push_back(Fail(set.error().Text(), json::string(target.URL())));
        continue;
      }
      uploaded.push_back(properties(target));
      written.push_back(std::move(target));
    }
  }
  for (const resource::File& target : written) {
    Status sound = data::CheckFile(target.Filepath());
    if (sound) sound = data::Create(target.Filepath());
    if (sound) {
      data::Close(target.Filepath());
      continue;
    }
    failures.push_back(Fail("Invalid Datastore file", json::string(target.Name())));
    (void)data::Drop(target.Filepath());
    (void)permission::Delete(target);
  }
  if (failures.empty()) {
    c.w.WriteHeader(201);
    respondJsend(c.w, {"success", std::move(uploaded)});
  } else {
    respondJsend(c.w, {"fail", std::move(uploaded), "", std::move(failures)});
  }
  return Ok();
}

// Removes `folder` when it holds nothing at all (hidden datastores count).
Status clearEmptyFolder(const resource::File& folder) {
  TW_TRY_ASSIGN(std::vector<resource::File> children, folder.Children());
  if (!children.empty() || !folder.IsDir()) return Ok();
  if (::rmdir(folder.Filepath().c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    return Error::System("remove " + folder.Filepath(), errno);
  return Ok();
}

}  // namespace

Status datastoreGet(Call& c) {
  // Input that cannot be read counts as none (a cache-busting query string): the download.
  DatastoreInput in = readDatastoreInput(c.r).value_or(DatastoreInput{});
  if (!in.Key && !in.Count && !in.Iter && !in.Max && !in.Min) {
    TW_TRY_ASSIGN(resource::File file, resource::NewFile(c.r.URL.Path));
    TW_TRY(tryRead(c.auth, file));
    return download(c, file);
  }
  TW_TRY_ASSIGN(resource::File file, resource::NewOpenDatastore(c.r.URL.Path));
  TW_TRY(tryRead(c.auth, file));
  TW_TRY_ASSIGN(data::Datastore ds, openExisting(file));
  if (in.Key) {
    auto value = ds.Get(*in.Key);
    if (!value && IsEqual(value.error(), data::ErrNotFound)) {
      ds404(c.w, *in.Key);
      return Ok();
    }
    TW_TRY(value);
    respondRaw(c.w, std::move(*value));
    return Ok();
  }
  data::Iter query;
  if (in.Iter) {
    TW_TRY_ASSIGN(query, data::IterFromJson(*in.Iter));
  }
  if (in.Count) {
    TW_TRY_ASSIGN(std::int64_t count, ds.Count(query));
    respondJsend(c.w, {"success", count});
    return Ok();
  }
  if (in.Iter) return respondQuery(c, ds, query);
  return respondEdge(c, ds, in.Max);
}

Status datastorePost(Call& c) {
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(c.r.URL.Path));
  std::string_view type = c.r.Header.Get("Content-Type");
  if (type.size() >= 19 && ::strncasecmp(type.data(), "multipart/form-data", 19) == 0)
    return uploadDatastores(c, file);
  return createDatastore(c, file);
}

Status datastorePut(Call& c) {
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(c.r.URL.Path));
  TW_TRY(tryWrite(c.auth, file));
  TW_TRY_ASSIGN(const std::string body, jsonInput(c.r));
  TW_TRY_ASSIGN(const std::vector<RawMember> members, rawMembers(body));
  TW_TRY_ASSIGN(data::Datastore ds, openExisting(file));
  std::vector<Error> failures = ds.Put(members);
  if (failures.empty()) {
    respondJsend(c.w, {"success"});
  } else {
    respondJsend(c.w, {"fail", nullptr, "", std::move(failures)});
  }
  return Ok();
}

Status datastoreDelete(Call& c) {
  TW_TRY_ASSIGN(DatastoreInput in, readDatastoreInput(c.r));
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(c.r.URL.Path));
  TW_TRY(tryWrite(c.auth, file));
  if (in.Key) {
    TW_TRY_ASSIGN(data::Datastore ds, openExisting(file));
    TW_TRY(ds.Delete(*in.Key));
    respondJsend(c.w, {"success"});
    return Ok();
  }
  TW_TRY_ASSIGN(permission::Permission prm, file.Permission());
  DerivedRecord drop(file.ID(), permission::DatastoreDrop(prm));
  if (auto may = tryWrite(c.auth, drop); !may) {
    if (IsEqual(may.error(), ErrNoWritePermission))
      return Fail("You do not have permissions to drop this datastore.");
    if (IsEqual(may.error(), Err404)) return four04Fail(file.URL());
    return may;
  }
  TW_TRY(data::Drop(file.Filepath()));
  TW_TRY(permission::Delete(file));
  TW_TRY_ASSIGN(resource::File parent, file.Parent());
  TW_TRY(clearEmptyFolder(parent));
  respondJsend(c.w, {"success", properties(file)});
  return Ok();
}

}  // namespace tarnwick::server
