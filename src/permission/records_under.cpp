// Many stored records read in one walk of the permission store instead of one lookup each: a folder's
// listing needs the record of every child.
#include "permission/permission.h"

#include "data/datastore.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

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
  // The stored keys come in ascending order, so the asked keys, sorted once, are met by one merge
  // walk: no lookup per record. An ID under the folder is written as `from` followed by the text of
  // its name, so only that rest is kept (in one buffer) and compared.
  const std::string prefix = std::string(folderPath) + "/";
  std::string texts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length of each rest in `texts`
  std::vector<std::size_t> order;  // indices of the IDs under the folder (no other can be walked)
  spans.reserve(ids.size());
  order.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t offset = texts.size();
    if (std::string_view(ids[i]).starts_with(prefix)) {
      json_detail::Writer(texts).String(std::string_view(ids[i]).substr(prefix.size()));
      texts.erase(offset, 1);  // the opening quote
      order.push_back(i);
    }
    spans.emplace_back(offset, texts.size() - offset);
  }
  auto restOf = [&](std::size_t i) {
    return std::string_view(texts).substr(spans[i].first, spans[i].second);
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return restOf(a) < restOf(b); });

  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kPermissionDS));
  TW_TRY_ASSIGN(auto it, ds.Iter(from, to));
  Status walk = Ok();
  std::size_t walked = 0;
  std::size_t next = 0;  // the first asked key (in `order`) not below the stored keys walked so far
  while (walk && walked < maxWalk && next < order.size() && it->Next()) {
    ++walked;
    std::string_view stored = it->KeyView();
    if (!stored.starts_with(from)) break;
    stored.remove_prefix(from.size());
    while (next < order.size() && restOf(order[next]) < stored) ++next;
    if (next == order.size() || restOf(order[next]) != stored) continue;  // deeper down, or not asked
    Permission prm;
    walk = ReadJson(it->ValueView(), prm);
    if (!walk) break;
    // The same ID asked twice is answered for each.
    std::size_t asked = order[next];
    while (++next < order.size() && restOf(order[next]) == stored) found(order[next], prm);
    found(asked, std::move(prm));
  }
  if (walk && it->Err() != nullptr) walk = *it->Err();
  Status closed = it->Close();
  TW_TRY(walk);
  return closed;
}

}  // namespace tarnwick::permission
