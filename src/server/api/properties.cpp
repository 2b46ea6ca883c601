// The properties API: what a file, folder or datastore is and who may do what with it, and changes
// to those rights, for one resource or for the children of a folder.
#include "server/api/handlers.h"

#include "base/json.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/reply.h"

#include <boost/json.hpp>

#include <optional>
#include <string>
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

Status describeChildren(Call& c, File& res) {
  TW_TRY_ASSIGN(std::vector<File> children, res.Children());
  TW_TRY(resource::LoadPermissions(res, children));
  auto caller = c.auth.Requester();
  // A large folder's listing is many small values: built in one arena, freed at once.
  boost::json::monotonic_resource arena;
  boost::json::storage_ptr sp(&arena);
  boost::json::array list(sp);
  list.reserve(children.size());
  for (File& child : children) {
    if (child.IsHidden()) continue;
    TW_TRY_ASSIGN(permission::Permission prm, child.Permission());
    list.emplace_back(describe(child, prm, caller, sp));
  }
  respondJsend(c.w, {"success", std::move(list)});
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
