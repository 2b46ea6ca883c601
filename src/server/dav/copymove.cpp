// COPY and MOVE within the drive. The Destination header is resolved like a request URL and then
// held to the drive: another host, or a path outside it, is refused; dots and encoded slashes are
// cleaned away before the path is mapped, so no destination leaves the tree.
#include "dav/props.h"
#include "http/content.h"
#include "http/url.h"
#include "resource/files.h"
#include "server/dav/common.h"
#include "server/reply.h"

#include <strings.h>

namespace tarnwick::server::dav {

namespace {

// The drive path of the Destination header, or the status that refuses it.
std::optional<std::string> destinationOf(DavCall& c, int& code) {
  std::string_view header = c.r.Header.Get("Destination");
  code = 400;
  if (header.empty()) return std::nullopt;
  auto url = http::ParseRequestTarget(header);
  if (!url) return std::nullopt;
  if (!url->Host.empty() && ::strcasecmp(url->Host.c_str(), c.r.Host.c_str()) != 0) {
    code = 502;  // another server
    return std::nullopt;
  }
  auto path = DrivePath(url->Path);
  if (!path) code = 403;
  return path;
}

// The copy's properties are the source's, whatever its ID held before.
Status copyProperties(const resource::File& from, const resource::File& to) {
  std::string fromId = from.ID(), toId = to.ID();
  if (fromId.empty() || toId.empty()) return Ok();
  TW_TRY(tarnwick::dav::DeleteProperties(toId));
  TW_TRY_ASSIGN(auto props, tarnwick::dav::GetProperties(fromId));
  if (props.empty()) return Ok();
  std::vector<tarnwick::dav::PropChange> changes;
  for (auto& p : props) changes.push_back({.name = {p.ns, p.name}, .value = p.value, .lang = p.lang});
  return tarnwick::dav::ApplyChanges(toId, changes);
}

// Copies `from` to the new `to` (with its members when `deep`), each new entry owned by `owner`.
// Members the caller may not read are not copied.
Status copyTree(const Auth& auth, Target& from, const std::string& toPath, bool deep,
                const std::string& owner) {
  TW_TRY_ASSIGN(Target to, TargetOf(toPath));
  if (from.file.IsDir()) {
    {
      std::unique_lock inFlight(RecordsInFlight());
      TW_TRY(resource::CreateFolder(to.file, owner));
    }
    TW_TRY(copyProperties(from.file, to.file));
    if (!deep) return Ok();
    TW_TRY_ASSIGN(auto children, from.file.Children());
    for (resource::File& child : children) {
      if (Status may = MayRead(auth, child); !may) {
        if (IsFail(may.error())) continue;
        return may;
      }
      std::string name = child.Name();
      Target member{from.path + "/" + name, std::move(child)};
      TW_TRY(copyTree(auth, member, toPath + "/" + name, true, owner));
    }
    return Ok();
  }
  TW_TRY_ASSIGN(auto content, http::OpenFileContent(from.file.Filepath()));
  std::uint64_t offset = 0;
  resource::Upload upload;
  upload.read = [&](char* data, std::size_t size) -> Result<std::size_t> {
    TW_TRY_ASSIGN(std::size_t n, content->ReadAt(data, size, offset));
    offset += n;
    return n;
  };
  TW_TRY(resource::AddFile(upload, to.file, owner, TimePoint()));
  return copyProperties(from.file, to.file);
}

}  // namespace

void CopyMove(DavCall& c, bool move) {
  Target& source = c.target;
  if (source.path.empty()) return Reply(c, 403, "The drive's root cannot be copied or moved");
  auto depth = DepthOf(c.r, -1);
  if (!depth || *depth == 1 || (move && *depth == 0 && source.file.IsDir()))
    return Reply(c, 400, "Invalid Depth header");
  std::string_view overwriteHeader = c.r.Header.Get("Overwrite");
  if (!overwriteHeader.empty() && overwriteHeader != "T" && overwriteHeader != "F")
    return Reply(c, 400, "Invalid Overwrite header");
  bool overwrite = overwriteHeader != "F";

  auto sourceParent = TargetOf(source.ParentPath());
  if (!sourceParent) return ReplyError(c, sourceParent.error());
  if (Status may = MayRead(c.auth, source.file); !may) return ReplyRefusal(c, may.error());
  if (move)
    if (Status may = MayWrite(c.auth, sourceParent->file); !may) return ReplyRefusal(c, may.error());
  if (!source.file.Exists()) return Reply(c, 404, "Not Found");

  int code = 0;
  auto destPath = destinationOf(c, code);
  if (!destPath) return Reply(c, code, "Invalid Destination");
  if (*destPath == source.path) return Reply(c, 403, "Source and destination are the same");
  if (tarnwick::dav::PathWithin(*destPath, source.path))
    return Reply(c, 403, "A folder cannot be copied or moved into itself");
  if (destPath->empty()) return Reply(c, 403, "The drive's root cannot be replaced");
  auto dest = TargetOf(*destPath);
  if (!dest) return IsFail(dest.error()) ? Reply(c, 400, dest.error().Text()) : ReplyError(c, dest.error());
  auto destParent = TargetOf(dest->ParentPath());
  if (!destParent) return ReplyError(c, destParent.error());
  if (!destParent->file.Exists()) {
    if (int refused = MissingParent(c, *destParent); refused > 0)
      Reply(c, refused, "The destination's folder does not exist");
    return;
  }
  if (Status may = MayWrite(c.auth, destParent->file); !may) return ReplyRefusal(c, may.error());
  if (!destParent->file.IsDir()) return Reply(c, 409, "The destination's folder does not exist");
  bool replaced = dest->file.Exists();
  if (replaced && !overwrite) return Reply(c, 412, "The destination exists");

  std::vector<std::string> changed = {destParent->path};
  std::vector<std::string> subtrees = {dest->path};
  if (move) {
    changed.push_back(sourceParent->path);
    subtrees.push_back(source.path);
  }
  if (int refused = CheckConditions(c, changed, subtrees); refused != 0) return Reply(c, refused);

  if (replaced)
    if (Status st = RemoveResource(*dest); !st) return ReplyError(c, st.error());
  auto fresh = TargetOf(*destPath);
  if (!fresh) return ReplyError(c, fresh.error());
  if (move) {
    std::string fromId = source.file.ID(), toId = fresh->file.ID();
    Status moved = Ok();
    {
      std::unique_lock inFlight(RecordsInFlight());
      moved = source.file.Move(fresh->file);
    }
    if (!moved) return ReplyError(c, moved.error());
    if (Status st = tarnwick::dav::MoveProperties(fromId, toId); !st) return ReplyError(c, st.error());
    Locks().RemoveBelow(source.path);
  } else {
    // The copy belongs to whoever owns the folder it lands in (the caller where that has no owner).
    std::string owner;
    if (auto prm = destParent->file.Permission()) owner = prm->Owner;
    if (owner.empty()) owner = OwnerOf(c.auth);
    if (Status st = copyTree(c.auth, source, *destPath, *depth != 0, owner); !st)
      return ReplyError(c, st.error());
  }
  Reply(c, replaced ? 204 : 201, replaced ? "" : "Created");
}

}  // namespace tarnwick::server::dav
