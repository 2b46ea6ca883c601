// PROPFIND and PROPPATCH: the live properties read from the file system and the lock table, the
// dead ones from their datastore.
#include "base/time.h"
#include "dav/multistatus.h"
#include "dav/props.h"
#include "dav/requests.h"
#include "http/mime.h"
#include "server/dav/common.h"
#include "server/dav/dav.h"
#include "server/reply.h"

#include <map>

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

// The properties of one resource as a PROPFIND answers them.
class Resource {
 public:
  explicit Resource(const Target& t) : t_(t) {}

  // The value of a live property, or none when the resource has no such property.
  std::optional<std::string> live(std::string_view name) {
    bool dir = t_.file.IsDir();
    const resource::Info& info = *t_.file.FileInfo();
    if (name == "resourcetype") return dir ? "<D:collection/>" : "";
    if (name == "displayname") return tarnwick::dav::EscapeText(t_.path.substr(t_.path.rfind('/') + 1));
    if (name == "getlastmodified") return FormatHTTPDate(info.modified);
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
      auto state = StateOfFile(t_.file.Filepath());
      if (!state || state->etag.empty()) return std::nullopt;
      return state->etag;
    }
    return std::nullopt;
  }

  Result<const std::vector<DeadProperty>*> dead() {
    if (!dead_) {
      std::string id = t_.file.ID();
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
  const Target& t_;
  std::optional<std::vector<DeadProperty>> dead_;
};

Status describe(Multistatus& ms, const Target& t, const tarnwick::dav::Propfind& ask) {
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
  if (Status st = describe(ms, c.target, *ask); !st) return ReplyError(c, st.error());
  if (*depth == 1 && c.target.file.IsDir()) {
    auto children = c.target.file.Children();
    if (!children) return ReplyError(c, children.error());
    for (resource::File& child : *children) {
      if (Status may = MayRead(c.auth, child); !may) {
        if (IsFail(may.error())) continue;  // not the caller's to see
        return ReplyError(c, may.error());
      }
      Target t{c.target.path + "/" + child.Name(), std::move(child)};
      if (Status st = describe(ms, t, *ask); !st) return ReplyError(c, st.error());
    }
  }
  ReplyXml(c, 207, ms.Finish());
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
