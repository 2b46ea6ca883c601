// Resource permissions: who may read and who may write a resource.
//
// Every resource has a record naming its owner and the rights ("", "r", "w" or "rw") of the public
// (callers without a user), of friends (signed-in users other than the owner) and of the owner. Records
// are stored in the core datastore "core/permission.ds" under the resource's ID written as a JSON
// string. The server's own APIs are guarded by fixed records of the same kind that also carry a right
// for administrators; stored records never do, so administrators have no special access to users' files.
// Every function is safe from any thread; each operation runs its own datastore transactions (so
// `Move` is not atomic). `Get` answers from the calling thread's copies of the records it read
// (absent ones too), exact because every write of the file goes through this library and notes it,
// and a replaced or reopened file makes the copies stale (data/core_cache.h).
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::permission {

// A signed-in user as permissions see one: the name and the administrator flag.
struct Requester {
  std::string Name;
  bool Admin = false;
};

struct Permission {
  std::string Owner;    // user name of the owner
  std::string Public;   // rights of callers without a user
  std::string Friend;   // rights of signed-in users other than the owner
  std::string Private;  // rights of the owner
  std::string admin;    // rights of administrators: fixed records only, never stored

  // The decision for `user` (none: the public), on exactly one of the rights: the public's without a
  // user; the administrators' when `user` is one and `admin` is set; the owner's for the owner; else
  // the friends'. Public rights never extend to signed-in users.
  bool CanRead(const std::optional<Requester>& user) const;
  bool CanWrite(const std::optional<Requester>& user) const;

  bool operator==(const Permission&) const = default;
};

// The stored and reply form: "owner", "public", "friend", "private", each left out when empty.
TW_JSON_RECORD(Permission, Member("owner", &Permission::Owner, OmitEmpty),
               Member("public", &Permission::Public, OmitEmpty),
               Member("friend", &Permission::Friend, OmitEmpty),
               Member("private", &Permission::Private, OmitEmpty));

// Anything governed by a permission record: a resource path, an application resource, an API.
class Permitter {
 public:
  virtual ~Permitter() = default;
  // The key of the resource's stored record; empty when the resource has none.
  virtual std::string ID() const = 0;
  // The record that governs the resource (its stored record, or one fixed by the kind of resource).
  virtual Result<permission::Permission> Permission() = 0;
};

// A resource without an ID governed by one fixed record, such as an API of the server.
class Fixed final : public Permitter {
 public:
  explicit Fixed(permission::Permission prm) : prm_(std::move(prm)) {}
  std::string ID() const override { return {}; }
  Result<permission::Permission> Permission() override { return prm_; }

 private:
  permission::Permission prm_;
};

// True for "", "r", "w" and "rw" (case matters; `Set` lower-cases first).
bool Valid(std::string_view rights);

// The stored record of `res`. A resource without a record is an orphan: when the setting
// "OrphanedPermissionOwner" names a user it is adopted (given {owner: that user, private "rw"}, stored
// through `Set`), otherwise it gets the empty record, which grants nothing. An empty ID is the error
// "Invalid resource id"; datastore errors come back unchanged.
Result<permission::Permission> Get(const Permitter& res);
// `Get` into `prm`, for a caller that has the ID (`res.ID()`) at hand: a record the calling thread has
// read before is copied once, straight from its copy. `prm` holds the record on success and is left
// empty on an error.
Status GetInto(const Permitter& res, std::string_view id, std::optional<permission::Permission>& prm);

// Lower-cases the three rights and stores the record (without the administrator right). Failures,
// each with the record as data: "Invalid Private permission. Value must be blank, r, w, or rw" (then
// Friend, then Public, in that order), and "Set permission failed because owner isn't a valid user."
// for an owner that names no user (an empty owner included).
Status Set(const Permitter& res, permission::Permission prm);

// `Set` of one record for every resource of `ids` (each not empty), checked once and stored in one
// transaction: all are stored or none.
Status SetAll(const std::vector<std::string>& ids, permission::Permission prm);

// Deletes the stored record; deleting an absent record is not an error.
Status Delete(const Permitter& res);

// `Get(from)`, `Delete(from)`, then `Set(to, record)`; the first error stops the move.
Status Move(const Permitter& from, const Permitter& to);

// The stored records of `ids`, each the ID of an entry under the folder at `folderPath` (its path
// relative to the data directory), read in one walk of the records under that folder: `found` is
// called with the index in `ids` and the record of each one that has a stored record. An ID without
// one is an orphan (`Get` decides what governs it; none is adopted here); so is every ID not reached
// when the walk gives up after `maxWalk` records (entries of subfolders count too), which bounds the
// cost for a folder with a large tree below it.
Status GetUnder(std::string_view folderPath, const std::vector<std::string>& ids, std::size_t maxWalk,
                const std::function<void(std::size_t, permission::Permission)>& found);

// The stored form of one resource's record as it stands: its JSON text, none when it has no record.
struct StoredRecord {
  std::string ID;
  std::optional<std::string> Text;
};
// The stored records of `ids`, to be put back by `PutBack` after a change of several fails midway.
// The first datastore error other than an absent record is given back.
Result<std::vector<StoredRecord>> Stored(const std::vector<std::string>& ids);
// Stores each record's text again as it was, unchecked, or deletes the record when it had none. Goes
// on past failures; gives back every error met (none: all were put back).
std::vector<Error> PutBack(const std::vector<StoredRecord>& records);

// Derived records, each a copy that keeps the owner and the administrator right.
// The record of a resource's properties: the owner may read and write them, friends at most read.
permission::Permission Properties(permission::Permission prm);
// The record of dropping a datastore: only the owner may write; friends and public keep only reading.
permission::Permission DatastoreDrop(permission::Permission prm);
// The record of a new datastore: its owner reads and writes, nobody else has anything.
permission::Permission DatastoreNewDefault(std::string_view owner);

// The fixed records of the server's own APIs. None gives the public anything.
permission::Permission SessionAPI();                       // every signed-in user reads and writes
permission::Permission TokenAPI(std::string_view caller);  // the caller, on their own tokens
permission::Permission UsersAPI();                         // users read, administrators write
permission::Permission SettingsAPI();                      // users read, administrators write
permission::Permission LogAPI();                           // administrators read
permission::Permission BackupsAPI();                       // administrators only
permission::Permission InstalledApplicationsAPI();         // users read, administrators write
permission::Permission AvailableApplicationsAPI();         // administrators only

}  // namespace tarnwick::permission
