/*
 * Keeps one access record per resource ID in a core datastore and decides from it whether a
 * requester may read or write. Lookups go to the calling thread's copies first, then to the store,
 * and a resource without a record gets either the configured owner or an empty record. Set() and
 * SetAll() check a record before storing it, and the writes here run inside
 * recordsWatch().Noted(), which is what lets the copies of other threads notice them. The
 * functions at the end build records in memory, some derived from a given one and some with fixed
 * rights, and store nothing.
 */
#include "permission/permission.h"

#include "data/core_cache.h"
#include "data/datastore.h"
#include "setting/setting.h"
#include "user/user.h"

#include <cctype>

namespace tarnwick::permission {

namespace {

data::CoreFileWatch& recordsWatch() {
  static data::CoreFileWatch watch(data::kPermissionDS);
  return watch;
}
// Every file, datastore and application request reads its resource's record, and most find none:
// each thread keeps what it read by resource ID, an absent record as none, until a write here or a
// new file (data/core_cache.h). A change of rights therefore reaches every thread's next lookup.
thread_local data::ThreadCopies<std::optional<Permission>> recordCopies;

bool grants(std::string_view rights, char right) {
  return rights.find(right) != std::string_view::npos;
}

// The first rule that applies decides alone; rights are not added up. An owner with Private "r"
// and Friend "rw" therefore cannot write. An administrator gets the admin rights only where the
// record has some, and otherwise counts as owner or friend like other users.
bool can(const Permission& prm, const std::optional<Requester>& user, char right) {
  if (!user) return grants(prm.Public, right);
  if (user->Admin && !prm.admin.empty()) return grants(prm.admin, right);
  // The test for an empty owner keeps a requester with an empty name from passing as the owner of
  // an unowned record.
  if (!prm.Owner.empty() && prm.Owner == user->Name) return grants(prm.Private, right);
  return grants(prm.Friend, right);
}

const Error& invalidID() {
  static const Error err("Invalid resource id");
  return err;
}

void lowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether `name` is a user with a record.
Result<bool> isUser(const std::string& name) {
  if (name.empty()) return false;
  auto found = user::Get(name);
  if (found) return true;
  // This error is read as "no such user"; others are passed on, so a failing lookup is not
  // mistaken for a missing user.
  if (IsEqual(found.error(), user::ErrLogon)) return false;
  return found.error();
}

}  // namespace

bool Permission::CanRead(const std::optional<Requester>& user) const {
  return can(*this, user, 'r');
}

bool Permission::CanWrite(const std::optional<Requester>& user) const {
  return can(*this, user, 'w');
}

// Compares exact spellings: "wr" and "RW" are refused. checked() lower-cases the rights first, so
// "RW" is accepted on the way through Set().
bool Valid(std::string_view rights) {
  return rights.empty() || rights == "r" || rights == "w" || rights == "rw";
}

Result<Permission> Get(const Permitter& res) {
  std::optional<Permission> prm;
  TW_TRY(GetInto(res, res.ID(), prm));
  return Result<Permission>(boost::system::in_place_value, std::move(*prm));  // moved once
}

// Takes the ID apart from `res`, and it must be the resource's own: the lookup uses `id`, but an
// adopted record is stored under res.ID(). On an error `prm` is left empty.
Status GetInto(const Permitter& res, std::string_view id, std::optional<Permission>& prm) {
  prm.reset();
  if (id.empty()) return invalidID();
  // Two levels to tell apart: a null pointer means this thread has kept nothing, while an empty
  // optional means the record is known to be absent and leads on to the orphan rule.
  if (const std::optional<Permission>* copy = recordCopies.Find(recordsWatch(), id)) {
    if (*copy) {
      prm.emplace(**copy);
      return Ok();
    }
  } else {
    TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
    Permission read;
    auto found = ds.Get(id, read);
    if (found) {
      recordCopies.Keep(std::string(id), read);
      prm.emplace(std::move(read));
      return Ok();
    }
    if (!IsEqual(found.error(), data::ErrNotFound)) return found.error();
    recordCopies.Keep(std::string(id), std::nullopt);
  }

  // An orphan: adopted by the configured owner, or governed by the empty record.
  std::string owner = setting::String("OrphanedPermissionOwner");
  if (owner.empty()) {
    prm.emplace();
    return Ok();
  }
  Permission adopted{.Owner = owner, .Private = "rw"};
  // Set() refuses an owner who is not a user, so a wrong setting makes this lookup fail instead of
  // storing a record nobody owns.
  TW_TRY(Set(res, adopted));
  prm.emplace(std::move(adopted));
  return Ok();
}

namespace {

// Lower-cases the rights and checks the record as `Set` stores it.
Status checked(Permission& prm) {
  lowerInPlace(prm.Private);
  lowerInPlace(prm.Friend);
  lowerInPlace(prm.Public);
  // Admin rights passed in by a caller are not stored; in this code they come from the built-in
  // records further down.
  prm.admin.clear();
  if (!Valid(prm.Private))
    return Fail("Invalid Private permission. Value must be blank, r, w, or rw", ToJsonValue(prm));
  if (!Valid(prm.Friend))
    return Fail("Invalid Friend permission. Value must be blank, r, w, or rw", ToJsonValue(prm));
  if (!Valid(prm.Public))
    return Fail("Invalid Public permission. Value must be blank, r, w, or rw", ToJsonValue(prm));
  TW_TRY_ASSIGN(bool ownerIsUser, isUser(prm.Owner));
  // An empty owner also ends here, since isUser() answers false for it.
  if (!ownerIsUser) return Fail("Set permission failed because owner isn't a valid user.", ToJsonValue(prm));
  return Ok();
}

}  // namespace

Status Set(const Permitter& res, Permission prm) {
  std::string id = res.ID();
  if (id.empty()) return invalidID();
  TW_TRY(checked(prm));
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  return recordsWatch().Noted([&] { return ds.Put(id, prm); });
}

// Gives every ID the same record. All IDs and the record are checked before the store is touched,
// so one empty ID stops the whole call, and the pairs go out in one PutAll().
Status SetAll(const std::vector<std::string>& ids, Permission prm) {
  for (const auto& id : ids) {
    if (id.empty()) return invalidID();
  }
  TW_TRY(checked(prm));
  std::vector<std::pair<std::string, Permission>> pairs;
  pairs.reserve(ids.size());
  for (const auto& id : ids) pairs.emplace_back(id, prm);
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  return recordsWatch().Noted([&] { return ds.PutAll(pairs); });
}

Status Delete(const Permitter& res) {
  std::string id = res.ID();
  if (id.empty()) return invalidID();
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  return recordsWatch().Noted([&] { return ds.Delete(id); });
}

Status Move(const Permitter& from, const Permitter& to) {
  TW_TRY_ASSIGN(Permission prm, Get(from));
  TW_TRY(Delete(from));
  return Set(to, std::move(prm));
}

// Takes the raw stored text, in the order of the IDs and with absence noted as none, so that
// PutBack() can restore that state later.
Result<std::vector<StoredRecord>> Stored(const std::vector<std::string>& ids) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  std::vector<StoredRecord> records;
  records.reserve(ids.size());
  for (const auto& id : ids) {
    auto text = ds.GetText(id);
    if (text) {
      records.push_back({id, std::move(*text)});
    } else if (IsEqual(text.error(), data::ErrNotFound)) {
      records.push_back({id, std::nullopt});
    } else {
      return text.error();
    }
  }
  return records;
}

// Restores what Stored() returned: text is written back as it was, without the checks of Set(),
// and a record that was absent is deleted. It goes on after a failure and collects the errors, so
// an empty result means that all were restored.
std::vector<Error> PutBack(const std::vector<StoredRecord>& records) {
  auto ds = data::OpenCoreDS(data::kPermissionDS);
  if (!ds) return {ds.error()};
  std::vector<Error> errors;
  for (const auto& [id, text] : records) {
    Status done = recordsWatch().Noted([&] { return text ? ds->Put(id, RawJson{*text}) : ds->Delete(id); });
    if (!done) errors.push_back(done.error());
  }
  return errors;
}

// Derives narrower rights: the owner gets both, the public none and friends at most reading.
// Friend "rw" becomes "r", and "w" becomes blank.
Permission Properties(Permission prm) {
  prm.Private = "rw";
  prm.Public.clear();
  prm.Friend = grants(prm.Friend, 'r') ? "r" : "";
  return prm;
}

// Like Properties(), except that the public keeps reading if it had it.
Permission DatastoreDrop(Permission prm) {
  prm.Private = "rw";
  prm.Friend = grants(prm.Friend, 'r') ? "r" : "";
  prm.Public = grants(prm.Public, 'r') ? "r" : "";
  return prm;
}

Permission DatastoreNewDefault(std::string_view owner) {
  return Permission{.Owner = std::string(owner), .Private = "rw"};
}

// With no owner and no admin rights, every logged-in user falls through to Friend and gets both
// rights, while an anonymous request gets none.
Permission SessionAPI() {
  return Permission{.Friend = "rw"};
}

Permission TokenAPI(std::string_view caller) {
  return Permission{.Owner = std::string(caller), .Private = "rw"};
}

// No owner is set here, so a plain user ends at Friend and may read; Private counts only after a
// caller fills in the owner.
Permission UsersAPI() {
  return Permission{.Friend = "r", .Private = "rw", .admin = "rw"};
}

Permission SettingsAPI() {
  return Permission{.Friend = "r", .Private = "r", .admin = "rw"};
}

// Administrators may read; other requesters reach blank rights and are refused.
Permission LogAPI() {
  return Permission{.admin = "r"};
}

Permission BackupsAPI() {
  return Permission{.admin = "rw"};
}

Permission InstalledApplicationsAPI() {
  return Permission{.Friend = "r", .admin = "rw"};
}

Permission AvailableApplicationsAPI() {
  return Permission{.admin = "rw"};
}

}  // namespace tarnwick::permission
