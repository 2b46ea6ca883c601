/*
 * Stores dead properties in the core datastore, one record per resource ID. Reads and changes of
 * one resource load its whole record; moves, copies and deletions first collect the stored entries
 * of the ID and those below it through subtree(), then write. Datastore errors go back to the
 * caller, except that a missing record counts as an empty one.
 */
#include "dav/props.h"

#include "data/datastore.h"

#include <algorithm>
#include <utility>

namespace tarnwick::dav {

namespace {

using Record = std::vector<DeadProperty>;

Result<Record> read(data::CoreDS& ds, std::string_view id) {
  Record record;
  Status found = ds.Get(id, record);
  if (!found && !IsEqual(found.error(), data::ErrNotFound)) return found.error();
  return record;
}

// The IDs with records at `id` and below it, with their stored values.
Result<std::vector<std::pair<std::string, std::string>>> subtree(data::CoreDS& ds, std::string_view id) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto own = ds.GetText(id)) {
    out.emplace_back(std::string(id), std::move(*own));
  } else if (!IsEqual(own.error(), data::ErrNotFound)) {
    return own.error();
  }
  // Stored keys are JSON strings: the children's keys begin with the key of "id/" without its quote.
  std::string from = WriteJson(std::string(id) + "/");
  // For the ID "a" the range starts at the quote followed by a/, which takes in "a/b" but not the
  // sibling "ab". The byte 0xff never occurs in UTF-8, so the upper bound sorts after the keys
  // with that prefix.
  from.pop_back();
  std::string to = from + "\xff";
  TW_TRY_ASSIGN(auto it, ds.Iter(from, to));
  while (it->Next()) {
    std::string key;
    if (Status st = ReadJson(it->KeyView(), key); !st) {
      (void)it->Close();
      return st.error();
    }
    out.emplace_back(std::move(key), std::string(it->ValueView()));
  }
  // Next() returns false at the end and on failure alike; only Err() tells them apart.
  if (const Error* err = it->Err()) {
    Error copy = *err;
    (void)it->Close();
    return copy;
  }
  TW_TRY(it->Close());
  return out;
}

std::string moved(std::string_view key, std::string_view from, std::string_view to) {
  // `key` must begin with `from`: "a/x" moved from "a" to "b" becomes "b/x", and "a" itself
  // becomes "b".
  return std::string(to) + std::string(key.substr(from.size()));
}

Status transfer(std::string_view from, std::string_view to, bool keepSource) {
  // Without this, the deletions below would remove the very records being moved.
  if (from == to) return Ok();
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(kPropertyDS));
  TW_TRY_ASSIGN(auto source, subtree(ds, from));
  TW_TRY_ASSIGN(auto replaced, subtree(ds, to));
  for (const auto& [key, value] : replaced) TW_TRY(ds.Delete(key));
  std::vector<std::pair<std::string, RawJson>> copies;
  // The stored JSON text is passed on as it is, without being parsed and written again.
  for (const auto& [key, value] : source) copies.emplace_back(moved(key, from, to), RawJson{value});
  if (!copies.empty()) TW_TRY(ds.PutAll(copies));
  // Comes after the copies are written, so a failed write leaves the source records in place.
  if (!keepSource)
    for (const auto& [key, value] : source) TW_TRY(ds.Delete(key));
  return Ok();
}

}  // namespace

Result<std::vector<DeadProperty>> GetProperties(std::string_view id) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(kPropertyDS));
  return read(ds, id);
}

Status ApplyChanges(std::string_view id, const std::vector<PropChange>& changes) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(kPropertyDS));
  TW_TRY_ASSIGN(Record record, read(ds, id));
  for (const PropChange& change : changes) {
    auto same = [&](const DeadProperty& p) { return p.ns == change.name.ns && p.name == change.name.local; };
    // Erasing first makes a set replace the old value and lets the last of several changes to one
    // name win. Removing a property that is not there changes nothing.
    std::erase_if(record, same);
    if (!change.remove) record.push_back({change.name.ns, change.name.local, change.value, change.lang});
  }
  // A resource without properties keeps no record, rather than an empty one.
  if (record.empty()) return ds.Delete(id);
  return ds.Put(id, record);
}

Status MoveProperties(std::string_view from, std::string_view to) {
  return transfer(from, to, false);
}

Status CopyProperties(std::string_view from, std::string_view to) {
  return transfer(from, to, true);
}

Status DeleteProperties(std::string_view id) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(kPropertyDS));
  TW_TRY_ASSIGN(auto records, subtree(ds, id));
  for (const auto& [key, value] : records) TW_TRY(ds.Delete(key));
  return Ok();
}

}  // namespace tarnwick::dav
