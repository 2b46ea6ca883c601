// Dead properties: what clients store on a resource with PROPPATCH, kept in the core datastore
// "core/davproperty.ds" under the resource's ID (the key of its permission record), one record of
// all its properties per resource. A folder's records move, copy and go with it: the operations
// below take the whole subtree of IDs below the one given. Safe from any thread; each operation runs
// its own datastore transactions.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "dav/requests.h"
#include "dav/xml.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dav {

inline constexpr std::string_view kPropertyDS = "core/davproperty.ds";

struct DeadProperty {
  std::string ns;
  std::string name;
  std::string value;  // an XML fragment
  std::string lang;
  bool operator==(const DeadProperty&) const = default;
};
TW_JSON_RECORD(DeadProperty, Member("ns", &DeadProperty::ns), Member("name", &DeadProperty::name),
               Member("value", &DeadProperty::value, OmitEmpty),
               Member("lang", &DeadProperty::lang, OmitEmpty));

// The properties of `id` (none when it has no record).
Result<std::vector<DeadProperty>> GetProperties(std::string_view id);
// Applies the changes in order, all or nothing: the whole record is written once.
Status ApplyChanges(std::string_view id, const std::vector<PropChange>& changes);
// The records of `from` and everything below it, moved or copied to the same places under `to`
// (records already at the destination are replaced or removed to match).
Status MoveProperties(std::string_view from, std::string_view to);
Status CopyProperties(std::string_view from, std::string_view to);
// Removes the records of `id` and everything below it.
Status DeleteProperties(std::string_view id);

}  // namespace tarnwick::dav
