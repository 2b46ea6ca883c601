// PROPFIND and PROPPATCH: the live properties read from the file system and the lock table, the
// dead ones from their datastore.
#include "base/time.h"
#include "data/datastore.h"
#include "dav/multistatus.h"
#include "dav/props.h"
#include "dav/requests.h"
#include "http/mime.h"
#include "http/url.h"
#include "log/log.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/dav/common.h"
#include "server/dav/dav.h"
#include "server/reply.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace tarnwick::server::dav {

namespace {

using tarnwick::dav::DeadProperty;
using tarnwick::dav::kDavNs;
using tarnwick::dav::Multistatus;
using tarnwick::dav::Name;
using tarnwick::dav::WriteProperty;

constexpr std::string_view kLiveNames[] = {"resourcetype", "getcontentlength", "getlastmodified",
                                           "getetag",      "getcontenttype",   "creationdate",
                                           "displayname",  "supportedlock",    "lockdiscovery"};

bool isLive(const Name& n) {
  if (n.ns != kDavNs) return false;
  for (std::string_view live : kLiveNames)
    if (n.local == live) return true;
  return false;
}

std::string contentType(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string type = dot == std::string_view::npos ? std::string() : http::TypeByExtension(name.substr(dot));
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace

// The text of a lock as <activelock> of a lockdiscovery.
std::string ActiveLockXml(const Lock& l, std::string_view rootHref) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  if (!l.owner.empty()) out += "<D:owner>" + l.owner + "</D:owner>";
  out += "<D:timeout>Second-" + std::to_string(l.timeout.count()) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + tarnwick::dav::EscapeText(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + tarnwick::dav::EscapeText(rootHref) + "</D:href></D:lockroot>";
  out += "</D:activelock>";
  return out;
}

namespace {

// What a PROPFIND reads of one existing resource.
struct Entry {
  std::string path;      // the drive path
  std::string filepath;  // the path in the data directory
  std::string id;        // the key of its records
  resource::Info info;

  std::string Href() const {
    std::string href = std::string(kPrefix) + http::PathEscape(path);
    if (path.empty() || info.isDir) href += '/';
    return href;
  }
};

Entry entryOf(const Target& t) {
  return {t.path, t.file.Filepath(), t.file.ID(), *t.file.FileInfo()};
}

// A member of a listed folder: a resource under the file tree, governed by its stored record (what
// the resource layer's File gives such a member), read without resolving its URL again.
class Member final : public permission::Permitter {
 public:
  Member(std::string id, const permission::Permission* stored) : id_(std::move(id)), stored_(stored) {}
  std::string ID() const override { return id_; }
  Result<permission::Permission> Permission() override {
    if (stored_ != nullptr) return *stored_;
    return permission::Get(*this);  // no stored record read ahead: the permission layer decides
  }

 private:
  std::string id_;
  const permission::Permission* stored_;
};

// The stored permission records of a large folder's members, read in one walk of the permission
// datastore instead of one lookup per member: each member's name leads to one of the distinct
// records (members mostly share a handful), each decoded once.
struct StoredRecords {
  std::vector<permission::Permission> distinct;
  std::unordered_map<std::string, std::uint32_t> byName;

  const std::uint32_t* Find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &it->second;
  }
};

// The walk covers the folder's whole subtree, so it gives up past a bound proportional to the
// members (a deep tree then falls back to lookups).
StoredRecords storedRecords(const std::string& idBase, std::size_t members) {
  StoredRecords out;
  auto ds = data::OpenCoreDS(data::kPermissionDS);
  if (!ds) return out;
  std::string from = WriteJson(idBase);
  from.pop_back();  // the key text of every ID that begins with idBase
  auto it = ds->Iter(from, from + "\xff");
  if (!it) return out;
  out.byName.reserve(members);
  std::unordered_map<std::string, std::uint32_t> byText;  // a record's stored text: its index
  std::size_t budget = 4 * members + 1024;
  std::string id;
  while ((*it)->Next()) {
    if (budget-- == 0) {
      out = {};
      break;
    }
    // A key without escapes is the ID between quotes; only one with escapes needs decoding.
    std::string_view key = (*it)->KeyView();
    if (key.size() >= 2 && key.find('\\') == std::string_view::npos) {
      id.assign(key.substr(1, key.size() - 2));
    } else if (!ReadJson(key, id)) {
      continue;
    }
    if (!id.starts_with(idBase) || id.find('/', idBase.size()) != std::string::npos) continue;
    std::string_view text = (*it)->ValueView();
    auto known = byText.find(std::string(text));
    std::uint32_t index = 0;
    if (known != byText.end()) {
      index = known->second;
    } else {
      permission::Permission prm;
      if (!ReadJson(text, prm)) continue;
      index = static_cast<std::uint32_t>(out.distinct.size());
      out.distinct.push_back(std::move(prm));
      byText.emplace(std::string(text), index);
    }
    out.byName.emplace(id.substr(idBase.size()), index);
  }
  (void)(*it)->Close();
  return out;
}

// Dates of a listing repeat: the text of the last second formatted is kept, per format.
template <std::string (*Format)(TimePoint)>
const std::string& formatOncePerSecond(TimePoint t) {
  thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  std::int64_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (s != second) {
    text = Format(t);
    second = s;
  }
  return text;
}

const std::string& httpDate(TimePoint t) {
  return formatOncePerSecond<FormatHTTPDate>(t);
}
const std::string& rfc3339Date(TimePoint t) {
  return formatOncePerSecond<FormatRFC3339>(t);
}

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The properties of one resource as a PROPFIND answers them.
class Resource {
 public:
  Resource(const Entry& t, std::int64_t tagLimit) : t_(t), tagLimit_(tagLimit) {}

  // Appends the value of a live property to `out`; false when the resource has no such property.
  bool live(std::string_view name, std::string& out) {
    bool dir = t_.info.isDir;
    const resource::Info& info = t_.info;
    if (name == "resourcetype") {
      if (dir) out += "<D:collection/>";
      return true;
    }
    if (name == "displayname") {
      tarnwick::dav::AppendEscapedText(out, std::string_view(t_.path).substr(t_.path.rfind('/') + 1));
      return true;
    }
    if (name == "getlastmodified") {
      out += httpDate(info.modified);
      return true;
    }
    if (name == "creationdate") {
      out += rfc3339Date(info.modified);
      return true;
    }
    if (name == "supportedlock") {
      out +=
          "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></"
          "D:lockentry>"
          "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></"
          "D:lockentry>";
      return true;
    }
    if (name == "lockdiscovery") {
      for (const Lock& l : Locks().Covering(t_.path)) {
        auto root = TargetOf(l.root);
        out += ActiveLockXml(l, root ? root->Href() : std::string(kPrefix) + l.root);
      }
      return true;
    }
    if (dir) return false;
    if (name == "getcontentlength") {
      appendNumber(out, info.size);
      return true;
    }
    if (name == "getcontenttype") {
      tarnwick::dav::AppendEscapedText(out, contentType(t_.path));
      return true;
    }
    if (name == "getetag") {
      auto state = StateOfFile(t_.filepath, tagLimit_);
      if (!state || state->etag.empty()) return false;
      out += state->etag;
      return true;
    }
    return false;
  }

  Result<const std::vector<DeadProperty>*> dead() {
    if (!dead_) {
      const std::string& id = t_.id;
      if (id.empty()) {
        dead_.emplace();
      } else {
        TW_TRY_ASSIGN(auto props, tarnwick::dav::GetProperties(id));
        dead_ = std::move(props);
      }
    }
    return &*dead_;
  }

 private:
  const Entry& t_;
  std::int64_t tagLimit_;
  std::optional<std::vector<DeadProperty>> dead_;
};

// What describing a resource needs beyond it: the request's question with its live names marked,
// and buffers kept from one member to the next.
struct Describer {
  explicit Describer(const tarnwick::dav::Propfind& a) : ask(a) {
    for (const Name& n : ask.props) live.push_back(isLive(n));
  }
  const tarnwick::dav::Propfind& ask;
  std::vector<bool> live;  // per asked property
  std::int64_t tagLimit = TagLimit();
  std::string found, missing, value;
};

// Describes `t`; its <response> is opened by `begin`.
template <class Begin>
Status describe(Multistatus& ms, const Entry& t, Describer& d, Begin begin) {
  Resource res(t, d.tagLimit);
  const tarnwick::dav::Propfind& ask = d.ask;
  std::string& found = d.found;
  std::string& missing = d.missing;
  std::string& value = d.value;
  found.clear();
  missing.clear();
  if (ask.kind == tarnwick::dav::Propfind::Prop) {
    for (std::size_t i = 0; i < ask.props.size(); ++i) {
      const Name& n = ask.props[i];
      if (n.ns == kDavNs) {
        value.clear();
        if (d.live[i] && res.live(n.local, value)) {
          WriteProperty(found, n, value);
        } else {
          WriteProperty(missing, n);
        }
        continue;
      }
      TW_TRY_ASSIGN(auto dead, res.dead());
      auto it = std::find_if(dead->begin(), dead->end(),
                             [&](const DeadProperty& p) { return p.ns == n.ns && p.name == n.local; });
      if (it == dead->end()) {
        WriteProperty(missing, n);
      } else {
        WriteProperty(found, n, it->value, it->lang);
      }
    }
  } else {
    bool names = ask.kind == tarnwick::dav::Propfind::PropName;
    for (std::string_view live : kLiveNames) {
      Name n{std::string(kDavNs), std::string(live)};
      value.clear();
      if (res.live(live, value)) WriteProperty(found, n, names ? std::string_view() : value);
    }
    TW_TRY_ASSIGN(auto dead, res.dead());
    for (const DeadProperty& p : *dead)
      WriteProperty(found, {p.ns, p.name}, names ? std::string_view() : p.value, names ? "" : p.lang);
  }
  begin();
  if (!found.empty()) ms.Propstat(found, 200);
  if (!missing.empty()) ms.Propstat(missing, 404);
  ms.EndResponse();
  return Ok();
}

Status describe(Multistatus& ms, const Entry& t, Describer& d) {
  return describe(ms, t, d, [&] { ms.BeginResponse(t.Href()); });
}

// The size, time and kind of the member `name` of the open folder `dirFd`, symlinks followed; false
// when it is gone.
bool statMember(int dirFd, const char* name, resource::Info& info) {
  struct statx st;
  constexpr unsigned kNeeded = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  if (::statx(dirFd, name, 0, kNeeded, &st) == 0 && (st.stx_mask & kNeeded) == kNeeded) {
    info.isDir = S_ISDIR(st.stx_mode);
    info.size = info.isDir ? 0 : static_cast<std::int64_t>(st.stx_size);
    info.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.stx_mtime.tv_sec) + std::chrono::nanoseconds(st.stx_mtime.tv_nsec)));
    return true;
  }
  struct stat old;
  if (::fstatat(dirFd, name, &old, 0) != 0) return false;
  info.isDir = S_ISDIR(old.st_mode);
  info.size = info.isDir ? 0 : static_cast<std::int64_t>(old.st_size);
  info.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(old.st_mtim.tv_sec) + std::chrono::nanoseconds(old.st_mtim.tv_nsec)));
  return true;
}

// Every member of the request's folder that the caller may read, as Children lists them: temporary
// files left out, symlinks followed, entries that vanish meanwhile skipped.
Status describeMembers(DavCall& c, Multistatus& ms, Describer& d,
                       const std::function<void(std::string)>& send) {
  const std::string& folder = c.target.file.Filepath();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return Error::System("open folder " + folder, errno);
  std::string idBase = c.target.file.ID();
  if (!idBase.empty()) idBase += '/';
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir.get());
    if (de == nullptr) break;
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || resource::IsTemporaryName(name)) continue;
    names.emplace_back(name);
  }
  if (errno != 0) return Error::System("read folder " + folder, errno);
  std::string memberBase = idBase.empty() ? folder + "/" : idBase;
  // The reply goes out in parts of about this size, so a huge folder never sits whole in memory.
  constexpr std::size_t kPart = 256 << 10;
  ms.Reserve(std::min<std::size_t>(names.size() * 320, kPart + 4096));
  std::shared_lock settled(RecordsInFlight());
  StoredRecords stored;
  if (names.size() >= 64) stored = storedRecords(memberBase, names.size());

  // A token that stands for its user is judged as that user, its expiry read once here rather than
  // at every member. Unless a token limits the caller to one resource (then a member's ID counts),
  // the decision on a member depends on its record alone, so it is taken once per distinct record.
  const Auth* judge = &c.auth;
  std::optional<Auth> asUser;
  bool limited = c.auth.Type == "token" && c.auth.Token && !c.auth.Token->User();
  if (c.auth.Type == "token" && !limited) {
    asUser = c.auth;
    asUser->Type = "basic";
    judge = &*asUser;
  }
  enum : std::int8_t { kUnknown, kHidden, kShown };
  std::vector<std::int8_t> decided(stored.distinct.size(), kUnknown);
  // Every member's record looked up in one pass, while the table is still in the cache.
  constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> recordOf;
  recordOf.reserve(names.size());
  for (const std::string& name : names) {
    const std::uint32_t* found = stored.Find(name);
    recordOf.push_back(found == nullptr ? kNoRecord : *found);
  }

  std::string hrefHead =
      tarnwick::dav::EscapeText(std::string(kPrefix) + http::PathEscape(c.target.path) + "/");
  Entry e;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!statMember(::dirfd(dir.get()), name.c_str(), e.info)) continue;  // gone meanwhile
    std::uint32_t record = recordOf[i];
    std::int8_t* decision = record != kNoRecord && !limited ? &decided[record] : nullptr;
    if (decision == nullptr || *decision == kUnknown) {
      Member member(memberBase + name, record == kNoRecord ? nullptr : &stored.distinct[record]);
      Status may = MayReadHeld(*judge, member);
      if (!may && !IsFail(may.error())) return may;
      if (decision != nullptr) *decision = may ? kShown : kHidden;
      if (!may) continue;  // not the caller's to see
    } else if (*decision == kHidden) {
      continue;
    }
    e.path.assign(c.target.path).append("/").append(name);
    e.filepath.assign(folder).append("/").append(name);
    e.id.assign(memberBase).append(name);
    TW_TRY(describe(ms, e, d, [&] { ms.BeginResponse(hrefHead, http::PathEscape(name), e.info.isDir); }));
    if (ms.Size() >= kPart) {
      send(ms.Take());
      ms.Reserve(kPart + 4096);
    }
  }
  return Ok();
}

}  // namespace

void Propfind(DavCall& c) {
  auto depth = DepthOf(c.r, -1);
  if (!depth) return Reply(c, 400, "Invalid Depth header");
  if (*depth < 0) {
    return ReplyXml(c, 403,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
  }
  if (Status may = MayRead(c.auth, c.target.file); !may) return ReplyRefusal(c, may.error());
  if (!c.target.file.Exists()) return Reply(c, 404, "Not Found");
  int code = 0;
  auto body = XmlBody(c, code);
  if (!body) return Reply(c, code, body.error().Text());
  auto ask = tarnwick::dav::ParsePropfind(*body);
  if (!ask) return Reply(c, 400, ask.error().Text());

  Multistatus ms;
  Describer describer(*ask);
  if (Status st = describe(ms, entryOf(c.target), describer); !st) return ReplyError(c, st.error());
  bool started = false;
  auto send = [&](std::string text) {
    if (!started) {
      c.w.Header().Set("Content-Type", "application/xml; charset=utf-8");
      c.w.WriteHeader(207);
      started = true;
    }
    (void)c.w.Write(text);
  };
  if (*depth == 1 && c.target.file.IsDir()) {
    if (Status st = describeMembers(c, ms, describer, send); !st) {
      if (!started) return ReplyError(c, st.error());
      return log::Error(st.error());  // too late for an error reply: the listing ends short
    }
  }
  send(ms.Finish());
}

void Proppatch(DavCall& c) {
  if (Status may = MayWrite(c.auth, c.target.file); !may) return ReplyRefusal(c, may.error());
  if (!c.target.file.Exists()) return Reply(c, 404, "Not Found");
  if (int code = CheckConditions(c, {c.target.path}, {}); code != 0) return Reply(c, code);
  int code = 0;
  auto body = XmlBody(c, code);
  if (!body) return Reply(c, code, body.error().Text());
  auto changes = tarnwick::dav::ParseProppatch(*body);
  if (!changes) return Reply(c, 400, changes.error().Text());

  // All or nothing: one refused change fails the others with 424.
  std::string id = c.target.file.ID();
  std::string refused, dependent, done;
  for (const auto& change : *changes) {
    bool protectedName = change.name.ns == kDavNs || id.empty();
    WriteProperty(protectedName ? refused : dependent, change.name);
  }
  Multistatus ms;
  ms.BeginResponse(c.target.Href());
  if (refused.empty()) {
    if (Status st = tarnwick::dav::ApplyChanges(id, *changes); !st) return ReplyError(c, st.error());
    ms.Propstat(dependent, 200);
  } else {
    ms.Propstat(refused, 403);
    if (!dependent.empty()) ms.Propstat(dependent, 424);
  }
  ms.EndResponse();
  ReplyXml(c, 207, ms.Finish());
}

}  // namespace tarnwick::server::dav
