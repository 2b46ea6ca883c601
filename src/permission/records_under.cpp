// Many stored records read in one walk of the permission store instead of one lookup each: a folder's
// listing needs the record of every child.
#include "permission/permission.h"

#include "data/datastore.h"

#include <unordered_map>

namespace tarnwick::permission {

Status GetUnder(std::string_view folderPath, const std::vector<std::string>& ids, std::size_t maxWalk,
                const std::function<void(std::size_t, Permission)>& found) {
  if (ids.empty()) return Ok();
  // Records are keyed by the ID written as a JSON string, so the records of everything under the
  // folder share the key's text up to the folder's "/" (the closing quote left off), and end before
  // the same text with "0", the character after "/".
  std::string from = WriteJson(std::string_view(std::string(folderPath) + "/"));
  from.pop_back();
  std::string to = from;
  to.back() = '0';
  std::unordered_map<std::string, std::size_t> wanted;
  wanted.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) wanted.emplace(WriteJson(std::string_view(ids[i])), i);

  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  TW_TRY_ASSIGN(auto it, ds.Iter(from, to));
  Status walk = Ok();
  std::size_t walked = 0;
  std::string key;
  while (walk && walked < maxWalk && it->Next()) {
    ++walked;
    std::string_view stored = it->KeyView();
    if (!stored.starts_with(from)) break;
    key.assign(stored);
    auto asked = wanted.find(key);
    if (asked == wanted.end()) continue;  // an entry deeper down, or one not asked for
    Permission prm;
    walk = ReadJson(it->ValueView(), prm);
    if (walk) found(asked->second, std::move(prm));
  }
  if (walk && it->Err() != nullptr) walk = *it->Err();
  Status closed = it->Close();
  TW_TRY(walk);
  return closed;
}

}  // namespace tarnwick::permission
