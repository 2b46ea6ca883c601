/*
 * Takes a WebDAV request from its URL to a resource and decides whether it may go on. The URL
 * becomes a cleaned drive path and the path a Target, which is then judged by permissions, with
 * refusals answered as 401, 403, 404 or 500, and by the If header and the lock table, which give
 * 400, 412 or 423. The lock table and the mutex over permission records are single objects for the
 * whole process. CheckIf and CheckConditions only return a status and leave the reply to the
 * caller, while MissingParent has already replied when it returns -1.
 */
#include "server/dav/common.h"

#include "dav/props.h"
#include "dav/xml.h"
#include "http/content.h"
#include "http/url.h"
#include "log/log.h"
#include "resource/files.h"
#include "server/dav/dav.h"
#include "server/reply.h"
#include "setting/setting.h"
#include "token/token.h"

#include <algorithm>

namespace tarnwick::server::dav {

LockTable& Locks() {
  // Built once, on the first call, even when several threads make that call together.
  static LockTable table;
  return table;
}

std::string Target::Href() const {
  std::string href = std::string(kPrefix) + http::PathEscape(path);
  if (path.empty() || file.IsDir()) href += '/';
  return href;
}

std::string Target::ParentPath() const {
  // "/a/b" gives "/a", and "/a" gives "". The root has no slash to cut at and comes back as
  // itself.
  return path.substr(0, path.rfind('/'));
}

std::optional<std::string> DrivePath(std::string_view urlPath) {
  if (!urlPath.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = urlPath.substr(kPrefix.size());
  // A longer name that merely begins with the prefix is not below it: the rest must be empty or
  // start with a slash.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/', 1);
    // `rest` starts with a slash on every round, so the search begins at 1. "/a//b/../c" yields
    // "a", an empty segment, "b", ".." (which drops "b") and "c", and ends as "/a/c".
    std::string_view segment =
        rest.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (std::string_view s : segments) {
    path += '/';
    path += s;
  }
  return path;
}

Result<Target> TargetOf(std::string path) {
  // The root's empty path needs its slash added here: it maps to "/v1/file/", while "/a" maps to
  // "/v1/file/a".
  TW_TRY_ASSIGN(resource::File file,
                resource::NewFile("/v1/file" + (path.empty() ? std::string("/") : path)));
  return Target{std::move(path), std::move(file)};
}

void Reply(DavCall& c, int code, std::string_view text) {
  c.w.WriteHeader(code);
  if (code == 204 || code == 304) return;  // no body, and no length to announce one
  if (text.empty()) {
    c.w.Header().Set("Content-Length", "0");
    return;
  }
  c.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)c.w.Write(text);
  (void)c.w.Write("\n");
}

void ReplyXml(DavCall& c, int code, const std::string& xml) {
  c.w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  c.w.WriteHeader(code);
  (void)c.w.Write(xml);
}

void ReplyError(DavCall& c, const Error& err) {
  // A fail carries a text meant for the client; the text of any other error goes to the log alone.
  if (IsFail(err)) {
    Reply(c, 400, err.Text());
    return;
  }
  log::Error(err);
  Reply(c, 500, "An internal server error has occurred");
}

// Takes the bare writer, so it can also be called where no DavCall exists yet.
void Challenge(http::ResponseWriter& w, std::string_view text) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Tarnwick\", charset=\"UTF-8\"");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(401);
  (void)w.Write(text);
  (void)w.Write("\n");
}

void ReplyRefusal(DavCall& c, const Error& err) {
  // A token's level beyond its issuer's rights there (a missing resource has none) reaches nothing.
  bool notFound = IsEqual(err, Err404) || err.Has(Err404) || IsEqual(err, token::ErrTokenLevel) ||
                  err.Has(token::ErrTokenLevel);
  bool notWritable = IsEqual(err, ErrNoWritePermission) || err.Has(ErrNoWritePermission);
  if (!notFound && !notWritable) return ReplyError(c, err);
  // Must come before the 404 and 403 below: the public is asked to sign in whether the resource is
  // missing or only not writable. A limited token has no User but does have a Token, so it gets
  // the plain status.
  if (!c.auth.User && !c.auth.Token) return Challenge(c.w, "Authentication required");
  if (notFound) return Reply(c, 404, "Not Found");
  Reply(c, 403, ErrNoWritePermission.Text());
}

namespace {

// A resource below a limited token's folder, presented to the token as that folder.
class InTokenFolder final : public permission::Permitter {
 public:
  InTokenFolder(std::string folderId, permission::Permitter& res)
      : folderId_(std::move(folderId)), res_(res) {}
  // Only the ID is the folder's; Permission still reads the resource's own record.
  std::string ID() const override { return folderId_; }
  Result<permission::Permission> Permission() override { return res_.Permission(); }

 private:
  std::string folderId_;
  // Not owned: `res` must outlive this object, which MayReadHeld and MayWrite create for a single
  // check.
  permission::Permitter& res_;
};

// The token's folder ID when the resource `id` lies below it, else none.
std::optional<std::string> tokenFolderAbove(const Auth& auth, std::string_view id) {
  if (auth.Type != "token" || !auth.Token || auth.Token->User() || !auth.Token->resource) return std::nullopt;
  const resource::File& folder = *auth.Token->resource;
  std::string folderId = folder.ID();
  // The added slash keeps siblings out: for a folder ID "x/a", "x/a/b" passes but "x/ab" does not,
  // nor does "x/a" itself, which is then judged unwrapped. An empty folder ID is refused first,
  // since any ID with a leading slash would pass the prefix test.
  if (folderId.empty() || !folder.IsDir() || !id.starts_with(folderId + "/")) return std::nullopt;
  return folderId;
}

}  // namespace

std::shared_mutex& RecordsInFlight() {
  static std::shared_mutex m;
  return m;
}

// Takes no lock itself: a thread may not lock a std::shared_mutex it already holds, even shared,
// so a caller holding it must come here and not to MayRead.
Status MayReadHeld(const Auth& auth, permission::Permitter& res) {
  if (auto folder = tokenFolderAbove(auth, res.ID())) {
    InTokenFolder scoped(std::move(*folder), res);
    return tryRead(auth, scoped);
  }
  return tryRead(auth, res);
}

Status MayRead(const Auth& auth, resource::File& file) {
  std::shared_lock settled(RecordsInFlight());
  return MayReadHeld(auth, file);
}

Status MayWrite(const Auth& auth, resource::File& file) {
  std::shared_lock settled(RecordsInFlight());
  if (auto folder = tokenFolderAbove(auth, file.ID())) {
    InTokenFolder scoped(std::move(*folder), file);
    return tryWrite(auth, scoped);
  }
  return tryWrite(auth, file);
}

std::string OwnerOf(const Auth& auth) {
  if (!auth.UserName.empty()) return auth.UserName;
  // A limited token leaves UserName empty, so its issuer is named; the public ends with an empty
  // name.
  if (auth.Token && auth.Token->requester) return auth.Token->requester->Name;
  return {};
}

std::int64_t TagLimit() {
  return setting::Bool("ModifiedDateForHTTPCaching") ? -1 : setting::Int64("MaxFileMemory");
}

Result<FileState> StateOfFile(const std::string& filepath) {
  return StateOfFile(filepath, TagLimit());
}

Result<FileState> StateOfFile(const std::string& filepath, std::int64_t tagLimit) {
  TW_TRY_ASSIGN(auto content, http::OpenFileContent(filepath));
  // Examines the open descriptor, not the path, so tag, size and time describe one file even if
  // the path is replaced meanwhile.
  TW_TRY_ASSIGN(resource::Validator v, resource::ContentValidator(content->FileDescriptor(), tagLimit));
  return FileState{std::move(v.etag), v.size, v.modified};
}

std::optional<int> DepthOf(const http::Request& r, int fallback) {
  std::string_view depth = r.Header.Get("Depth");
  if (depth.empty()) return fallback;
  if (depth == "0") return 0;
  if (depth == "1") return 1;
  // Only these two spellings are accepted; "INFINITY" or "2" is invalid.
  if (depth == "infinity" || depth == "Infinity") return -1;
  return std::nullopt;
}

namespace {

// The drive path a tag of the If header names (an absolute URL of this host, or a path), or none.
std::optional<std::string> pathOfTag(DavCall& c, std::string_view tag) {
  // A condition without a tag speaks of the request's own resource.
  if (tag.empty()) return c.target.path;
  auto url = http::ParseRequestTarget(tag);
  if (!url) return std::nullopt;
  // A tag for another host is no error: stateOf then reports a resource that does not exist and
  // has no lock tokens.
  if (!url->Host.empty() && url->Host != c.r.Host) return std::nullopt;
  return DrivePath(url->Path);
}

tarnwick::dav::ResourceState stateOf(DavCall& c, std::string_view tag) {
  tarnwick::dav::ResourceState state;
  auto path = pathOfTag(c, tag);
  if (!path) return state;
  // Tokens are collected before existence is checked, so a lock on a path with nothing there still
  // counts in the condition.
  for (const Lock& l : Locks().Covering(*path)) state.tokens.push_back(l.token);
  auto t = *path == c.target.path ? Result<Target>(c.target) : TargetOf(*path);
  if (!t || !t->file.Exists()) return state;
  state.exists = true;
  // Folders get no ETag, and a file whose state cannot be read keeps an empty one instead of
  // ending the request.
  if (!t->file.IsDir())
    if (auto fs = StateOfFile(t->file.Filepath())) state.etag = fs->etag;
  return state;
}

int evaluateIf(DavCall& c, std::vector<std::string>& submitted) {
  std::string_view header = c.r.Header.Get("If");
  // `submitted` stays empty here, so CheckConditions then answers 423 for any lock it meets.
  if (header.empty()) return 0;
  auto lists = tarnwick::dav::ParseIf(header);
  if (!lists) return 400;
  submitted = tarnwick::dav::SubmittedTokens(*lists);
  if (!tarnwick::dav::EvaluateIf(*lists, [&](std::string_view tag) { return stateOf(c, tag); })) return 412;
  return 0;
}

}  // namespace

int CheckIf(DavCall& c) {
  std::vector<std::string> submitted;
  return evaluateIf(c, submitted);
}

int CheckConditions(DavCall& c, const std::vector<std::string>& changed,
                    const std::vector<std::string>& subtrees) {
  // The If header first (a failed condition is 412 whatever the locks), then every lock the change
  // meets must have been submitted by its owner.
  std::vector<std::string> submitted;
  if (int code = evaluateIf(c, submitted); code != 0) return code;
  std::string who = OwnerOf(c.auth);
  auto held = [&](const Lock& l) {
    // Both halves are needed: sending the token of another user's lock is not enough, nor is
    // owning a lock without sending its token.
    return l.principal == who && std::find(submitted.begin(), submitted.end(), l.token) != submitted.end();
  };
  for (const std::string& p : changed)
    for (const Lock& l : Locks().Covering(p))
      if (!held(l)) return 423;
  for (const std::string& p : subtrees)
    for (const Lock& l : Locks().Meeting(p))
      if (!held(l)) return 423;
  return 0;
}

int MissingParent(DavCall& c, const Target& parent) {
  // A missing folder is a conflict only to one who may see the nearest folder that exists; to
  // anyone else it is as missing as an unreadable one.
  std::string path = parent.path;
  // Climbs one folder at a time: for a missing "/a/b/c" where only "/a" exists, it tries "/a/b",
  // then "/a", and checks read rights there. The root's path is empty, so the loop cannot go past
  // it.
  while (!path.empty()) {
    path = path.substr(0, path.rfind('/'));
    auto above = TargetOf(path);
    if (!above) {
      ReplyError(c, above.error());
      return -1;
    }
    if (!above->file.Exists()) continue;
    if (Status may = MayRead(c.auth, above->file); !may) {
      ReplyRefusal(c, may.error());
      return -1;
    }
    break;
  }
  return 409;
}

Status RemoveResource(Target& t) {
  std::string id = t.file.ID();
  // The files go first: if that fails, the properties and locks stay with the resource. Each
  // failure returns at once and leaves the later steps undone.
  TW_TRY(resource::RemoveAll(t.file));
  if (!id.empty()) TW_TRY(tarnwick::dav::DeleteProperties(id));
  Locks().RemoveBelow(t.path);
  return Ok();
}

void ForgetStaleProperties(const resource::File& made) {
  std::string id = made.ID();
  if (id.empty()) return;
  if (Status st = tarnwick::dav::DeleteProperties(id); !st) log::Error(st.error());
}

Result<std::string> XmlBody(DavCall& c, int& code) {
  constexpr std::size_t kLimit = 1 << 20;
  auto body = c.r.Body().ReadAll(kLimit);
  if (!body) {
    // The size case is recognised only by the words "too large" in the error text, so rewording
    // that error would turn the 413 into a 400.
    code = body.error().Text().find("too large") != std::string::npos ? 413 : 400;
    return body.error();
  }
  code = 0;
  return body;
}

}  // namespace tarnwick::server::dav
