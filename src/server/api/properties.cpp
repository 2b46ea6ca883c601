// The properties API: what a file, folder or datastore is and who may do what with it, and changes
// to those rights, for one resource or for the children of a folder.
#include "server/api/handlers.h"

#include "base/json.h"
#include "base/time.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/reply.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::server {

struct PermissionsInput {
  std::optional<std::string> Owner;
  std::optional<std::string> Public;
  std::optional<std::string> Friend;
  std::optional<std::string> Private;
};
TW_JSON_RECORD(PermissionsInput, Member("owner", &PermissionsInput::Owner),
               Member("public", &PermissionsInput::Public), Member("friend", &PermissionsInput::Friend),
               Member("private", &PermissionsInput::Private));

struct PropertyInput {
  std::optional<PermissionsInput> Permissions;
};
TW_JSON_RECORD(PropertyInput, Member("permissions", &PropertyInput::Permissions));

namespace {

using resource::File;

// The current record with every member present in the changes written over it.
permission::Permission makePermission(const PermissionsInput& changes, permission::Permission current) {
  if (changes.Owner) current.Owner = *changes.Owner;
  if (changes.Public) current.Public = *changes.Public;
  if (changes.Friend) current.Friend = *changes.Friend;
  if (changes.Private) current.Private = *changes.Private;
  return current;
}

boost::json::object nameAndURL(const File& file) {
  return {{"name", file.Name()}, {"url", file.URL()}};
}

// The properties record; the size and time only for a caller who may read the resource, its record
// only for one who may read its properties.
boost::json::object describe(const File& file, const permission::Permission& prm,
                             const std::optional<permission::Requester>& caller,
                             boost::json::storage_ptr sp = {}) {
  boost::json::object out(sp);
  out["name"] = file.Name();
  out["url"] = file.URL();
  if (permission::Properties(prm).CanRead(caller)) out["permissions"] = ToJsonValue(prm);
  if (prm.CanRead(caller)) {
    if (std::int64_t size = file.Size(); size != 0) out["size"] = size;
    if (std::string modified = file.Modified(); !modified.empty()) out["modified"] = modified;
  }
  if (file.IsDir()) out["isDir"] = true;
  return out;
}

bool namesChildren(const File& res, const http::Request& r) {
  return res.IsDir() && r.URL.Path.ends_with('/');
}

Status describeOne(Call& c, File& res) {
  TW_TRY_ASSIGN(permission::Permission prm, res.Permission());
  respondJsend(c.w, {"success", describe(res, prm, c.auth.Requester())});
  return Ok();
}

// The modified times of one listing, each distinct second formatted once (the text has whole seconds,
// and the files of a folder often share a few).
class ModifiedTexts {
 public:
  const std::string& Of(TimePoint modified) {
    auto second = std::chrono::floor<std::chrono::seconds>(modified);
    auto [at, added] = texts_.try_emplace(second.time_since_epoch().count());
    if (added) at->second = FormatRFC3339(second);
    return at->second;
  }

 private:
  std::unordered_map<std::int64_t, std::string> texts_;
};

// Writes `text` as a JSON string; text with nothing to escape (the usual file name) is copied whole.
void writeString(json_detail::Writer& w, std::string& out, std::string_view text) {
  bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  });
  if (!plain) return w.String(text);
  out += '"';
  out += text;
  out += '"';
}

// Appends what `describe` gives for `file`, written straight as JSON text in the same member order.
void appendDescription(std::string& out, const File& file, const permission::Permission& prm,
                       const std::optional<permission::Requester>& caller, ModifiedTexts& modifiedTexts) {
  json_detail::Writer w(out);
  // A child's path is its folder's with "/" and its name appended: the name is what follows the "/".
  std::string_view path = file.Filepath();
  std::size_t slash = path.rfind('/');
  out += R"({"name":)";
  if (slash != std::string_view::npos && slash + 1 < path.size())
    writeString(w, out, path.substr(slash + 1));
  else
    w.String(file.Name());
  out += R"(,"url":)";
  writeString(w, out, file.URL());
  if (permission::Properties(prm).CanRead(caller)) {
    out += R"(,"permissions":)";
    json_detail::Write(w, prm);
  }
  if (prm.CanRead(caller)) {
    if (std::int64_t size = file.Size(); size != 0) {
      out += R"(,"size":)";
      out += fmt::format_int(size).str();
    }
    if (const auto& info = file.FileInfo()) {
      out += R"(,"modified":)";
      writeString(w, out, modifiedTexts.Of(info->modified));
    }
  }
  if (file.IsDir()) out += R"(,"isDir":true)";
  out += '}';
}

Status describeChildren(Call& c, File& res) {
  TW_TRY_ASSIGN(std::vector<File> children, res.Children());
  TW_TRY(resource::LoadPermissions(res, children));
  auto caller = c.auth.Requester();
  // A large folder's listing is written as text into one buffer, sized for a typical child.
  std::string list;
  list.reserve(children.size() * 192 + 2);
  ModifiedTexts modifiedTexts;
  list += '[';
  for (File& child : children) {
    if (child.IsHidden()) continue;
    TW_TRY_ASSIGN(permission::Permission prm, child.Permission());
    if (list.size() > 1) list += ',';
    appendDescription(list, child, prm, caller, modifiedTexts);
  }
  list += ']';
  respondJsendCompact(c.w, list);
  return Ok();
}

Status changeOne(Call& c, File& res, const PermissionsInput& changes) {
  TW_TRY_ASSIGN(permission::Permission current, res.Permission());
  auto caller = c.auth.Requester();
  permission::Permission view = permission::Properties(current);
  if (view.CanWrite(caller)) {
    TW_TRY(permission::Set(res, makePermission(changes, current)));
    respondJsend(c.w, {"success", nameAndURL(res)});
    return Ok();
  }
  if (view.CanRead(caller)) return NewFromErr(ErrNoWritePermission, nameAndURL(res));
  four04(c.w, c.r);
  return Ok();
}

Status changeChildren(Call& c, File& res, const PermissionsInput& changes) {
  TW_TRY_ASSIGN(std::vector<File> children, res.Children());
  TW_TRY(resource::LoadPermissions(res, children));
  auto caller = c.auth.Requester();
  boost::json::array changed;
  std::vector<Error> failures;
  for (File& child : children) {
    // A datastore folder has no record of its own.
    if (child.IsHidden() || (child.IsDir() && child.IsDatastore())) continue;
    TW_TRY_ASSIGN(permission::Permission current, child.Permission());
    permission::Permission view = permission::Properties(current);
    if (view.CanWrite(caller)) {
      TW_TRY(permission::Set(child, makePermission(changes, current)));
      changed.push_back(nameAndURL(child));
    } else if (view.CanRead(caller)) {
      failures.push_back(NewFromErr(ErrNoWritePermission, nameAndURL(child)));
    }
  }
  JSend reply{failures.empty() ? "success" : "fail", std::move(changed)};
  reply.Failures = std::move(failures);
  respondJsend(c.w, std::move(reply));
  return Ok();
}

}  // namespace

Status propertiesGet(Call& c) {
  TW_TRY_ASSIGN(File res, resource::NewFileFromProperty(c.r.URL.Path));
  TW_TRY(tryRead(c.auth, res));
  return namesChildren(res, c.r) ? describeChildren(c, res) : describeOne(c, res);
}

Status propertiesPut(Call& c) {
  PropertyInput in;
  TW_TRY(parseJSON(c.r, in));
  if (!in.Permissions) return Fail("No permissions passed in.");
  TW_TRY_ASSIGN(File res, resource::NewFileFromProperty(c.r.URL.Path));
  TW_TRY(tryWrite(c.auth, res));
  return namesChildren(res, c.r) ? changeChildren(c, res, *in.Permissions)
                                 : changeOne(c, res, *in.Permissions);
}

}  // namespace tarnwick::server
