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
#include <functional>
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
// datastore instead of one lookup per member. The walk covers the folder's whole subtree, so it
// gives up past a bound proportional to the members (a deep tree then falls back to lookups).
std::unordered_map<std::string, permission::Permission> storedRecords(const std::string& idBase,
                                                                      std::size_t members) {
  std::unordered_map<std::string, permission::Permission> out;
  auto ds = data::OpenCoreDS(data::kPermissionDS);
  if (!ds) return out;
  std::string from = WriteJson(idBase);
  from.pop_back();  // the key text of every ID that begins with idBase
  auto it = ds->Iter(from, from + "\xff");
  if (!it) return out;
  std::size_t budget = 4 * members + 1024;
  while ((*it)->Next()) {
    if (budget-- == 0) {
      out.clear();
      break;
    }
    // A key without escapes is the ID between quotes; only one with escapes needs decoding.
    std::string_view key = (*it)->KeyView();
    std::string id;
    if (key.size() >= 2 && key.find('\\') == std::string_view::npos) {
      id.assign(key.substr(1, key.size() - 2));
    } else if (!ReadJson(key, id)) {
      continue;
    }
    if (id.find('/', idBase.size()) != std::string::npos) continue;
    permission::Permission prm;
    if (ReadJson((*it)->ValueView(), prm)) out.emplace(std::move(id), std::move(prm));
  }
  (void)(*it)->Close();
  return out;
}

// HTTP dates of a listing repeat: the text of the last second is kept.
const std::string& httpDate(TimePoint t) {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s != second) {
    text = FormatHTTPDate(t);
    second = s;
  }
  return text;
}

// The properties of one resource as a PROPFIND answers them.
class Resource {
 public:
  explicit Resource(const Entry& t) : t_(t) {}

  // The value of a live property, or none when the resource has no such property.
  std::optional<std::string> live(std::string_view name) {
    bool dir = t_.info.isDir;
    const resource::Info& info = t_.info;
    if (name == "resourcetype") return dir ? "<D:collection/>" : "";
    if (name == "displayname") return tarnwick::dav::EscapeText(t_.path.substr(t_.path.rfind('/') + 1));
    if (name == "getlastmodified") return httpDate(info.modified);
    if (name == "creationdate") return FormatRFC3339(info.modified);
    if (name == "supportedlock")
      return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></"
             "D:lockentry>"
             "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></"
             "D:lockentry>";
    if (name == "lockdiscovery") {
      std::string out;
      for (const Lock& l : Locks().Covering(t_.path)) {
        auto root = TargetOf(l.root);
        out += ActiveLockXml(l, root ? root->Href() : std::string(kPrefix) + l.root);
      }
      return out;
    }
    if (dir) return std::nullopt;
    if (name == "getcontentlength") return std::to_string(info.size);
    if (name == "getcontenttype") return tarnwick::dav::EscapeText(contentType(t_.path));
    if (name == "getetag") {
      auto state = StateOfFile(t_.filepath);
      if (!state || state->etag.empty()) return std::nullopt;
      return state->etag;
    }
    return std::nullopt;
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
  std::optional<std::vector<DeadProperty>> dead_;
};

Status describe(Multistatus& ms, const Entry& t, const tarnwick::dav::Propfind& ask) {
  Resource res(t);
  std::string found, missing;
  if (ask.kind == tarnwick::dav::Propfind::Prop) {
    for (const Name& n : ask.props) {
      if (n.ns == kDavNs) {
        auto value = isLive(n) ? res.live(n.local) : std::nullopt;
        if (value) {
          WriteProperty(found, n, *value);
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
      if (auto value = res.live(live)) WriteProperty(found, n, names ? std::string_view() : *value);
    }
    TW_TRY_ASSIGN(auto dead, res.dead());
    for (const DeadProperty& p : *dead)
      WriteProperty(found, {p.ns, p.name}, names ? std::string_view() : p.value, names ? "" : p.lang);
  }
  ms.BeginResponse(t.Href());
  if (!found.empty()) ms.Propstat(found, 200);
  if (!missing.empty()) ms.Propstat(missing, 404);
  ms.EndResponse();
  return Ok();
}

// Every member of the request's folder that the caller may read, as Children lists them: temporary
// files left out, symlinks followed, entries that vanish meanwhile skipped.
Status describeMembers(DavCall& c, Multistatus& ms, const tarnwick::dav::Propfind& ask,
                       const std::function<void(std::string)>& send) {
  const std::string& folder = c.target.file.Filepath();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return Error::System("open folder " + folder, errno);
  std::string idBase = c.target.file.ID();
  if (!idBase.empty()) idBase += '/';
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || resource::IsTemporaryName(name)) continue;
    names.emplace_back(name);
  }
  if (errno != 0) return Error::System("read folder " + folder, errno);
  std::string memberBase = idBase.empty() ? folder + "/" : idBase;
  // The reply goes out in parts of about this size, so a huge folder never sits whole in memory.
  constexpr std::size_t kPart = 256 << 10;
  ms.Reserve(std::min<std::size_t>(names.size() * 320, kPart + 4096));
  std::shared_lock settled(RecordsInFlight());
  std::unordered_map<std::string, permission::Permission> stored;
  if (names.size() >= 64) stored = storedRecords(memberBase, names.size());
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) != 0) continue;  // gone meanwhile
    std::string id = memberBase + name;
    auto found = stored.find(id);
    Member member(std::move(id), found == stored.end() ? nullptr : &found->second);
    if (Status may = MayReadHeld(c.auth, member); !may) {
      if (IsFail(may.error())) continue;  // not the caller's to see
      return may;
    }
    Entry e{c.target.path + "/" + name, folder + "/" + name, member.ID(),
            resource::Info{
                .size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size),
                .modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                .isDir = S_ISDIR(st.st_mode)}};
    TW_TRY(describe(ms, e, ask));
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
  if (Status st = describe(ms, entryOf(c.target), *ask); !st) return ReplyError(c, st.error());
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
    if (Status st = describeMembers(c, ms, *ask, send); !st) {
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
