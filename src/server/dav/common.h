// What the WebDAV methods share: the mapping of drive URLs to resources, the rights and lock checks,
// and the plain replies.
#pragma once

#include "base/error.h"
#include "dav/locks.h"
#include "http/request.h"
#include "http/response.h"
#include "resource/resource.h"
#include "server/auth.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server::dav {

using tarnwick::dav::Lock;
using tarnwick::dav::LockTable;

// The process's locks.
LockTable& Locks();

// One resource of the drive: its path below the drive's root ("" the root, "/a/b" a member, never
// with "." or ".." segments or a trailing slash) and the resource it maps to.
struct Target {
  std::string path;
  resource::File file;

  // The URL of the resource as a reply names it: escaped, with a trailing slash for a folder.
  std::string Href() const;
  // The parent's path ("" for a member of the root); the root has none.
  std::string ParentPath() const;
};

// The drive path of a URL path below the prefix, cleaned so that it never leaves the drive: "."
// and empty segments are dropped and ".." stops at the root. None when `urlPath` is not below it.
std::optional<std::string> DrivePath(std::string_view urlPath);
Result<Target> TargetOf(std::string path);

// One request once its requester is known.
struct DavCall {
  http::ResponseWriter& w;
  http::Request& r;
  Auth auth;
  // The request's drive path and resource.
  Target target;
};

// A reply without content of interest: the status and a short text (none for 204 and 304).
void Reply(DavCall& c, int code, std::string_view text = {});
// The multistatus reply (207).
void ReplyXml(DavCall& c, int code, const std::string& xml);
// An error that is not the client's: logged, answered 500.
void ReplyError(DavCall& c, const Error& err);
// The answer to a refusal of tryRead/tryWrite (or another error of theirs): 401 with a challenge for
// the public, 404 when not readable, 403 when not writable, 500 for other errors.
void ReplyRefusal(DavCall& c, const Error& err);
// The challenge that asks a drive client for credentials.
void Challenge(http::ResponseWriter& w, std::string_view text);

// tryRead and tryWrite for the drive. A token limited to a folder is a drive of that folder: a
// resource below it is judged as the token's own resource would be, on the resource's own record
// (so the token's level still needs the issuer's rights there).
Status MayRead(const Auth& auth, resource::File& file);
Status MayWrite(const Auth& auth, resource::File& file);
// MayRead of any resource under the file tree (by its ID), for a caller that already holds
// RecordsInFlight shared.
Status MayReadHeld(const Auth& auth, permission::Permitter& res);

// Held exclusively while a folder is made or moved, between its entry appearing and its permission
// records following it; MayRead and MayWrite hold it shared, so no check sees a new folder without
// its record (a concurrent client would be refused a folder it just made).
std::shared_mutex& RecordsInFlight();

// The user whose name new entries and locks carry: the signed-in user or a limited token's issuer.
std::string OwnerOf(const Auth& auth);

// The If header and the locks: 0 when the request may go on, else the status that refuses it
// (400 malformed If, 412 an If that fails, 423 a lock whose token was not submitted by its owner).
// `changed` are the paths whose own locks (and their ancestors' infinite ones) the change meets;
// `subtrees` those whose whole subtree it changes.
int CheckConditions(DavCall& c, const std::vector<std::string>& changed,
                    const std::vector<std::string>& subtrees);
// For a request whose target's folder `parent` does not exist: 409 when the caller may read the
// nearest folder that does, else -1 after answering the refusal.
int MissingParent(DavCall& c, const Target& parent);
// Only the If header (for requests that change nothing).
int CheckIf(DavCall& c);

// The ETag the file API gives the file at `filepath` (empty for a folder or a large file), and the
// size and time of the file as read with it.
struct FileState {
  std::string etag;
  std::int64_t size = 0;
  TimePoint modified;
};
Result<FileState> StateOfFile(const std::string& filepath);
// The same with the largest file given an ETag (`TagLimit`), for callers that ask about many files.
Result<FileState> StateOfFile(const std::string& filepath, std::int64_t tagLimit);
// The largest file the file API gives an ETag, as the settings say now (-1: none).
std::int64_t TagLimit();

// The value of a Depth header: 0, 1 or -1 for infinity; `fallback` when absent; none when invalid.
std::optional<int> DepthOf(const http::Request& r, int fallback);

// The methods.
void Options(DavCall& c);
void Propfind(DavCall& c);
void Proppatch(DavCall& c);
void Mkcol(DavCall& c);
void Get(DavCall& c);
void Put(DavCall& c);
void Delete(DavCall& c);
void CopyMove(DavCall& c, bool move);
void LockMethod(DavCall& c);
void Unlock(DavCall& c);

// A lock as an <activelock> element of a lockdiscovery, its root named by `rootHref`.
std::string ActiveLockXml(const Lock& l, std::string_view rootHref);

// Removes a resource with everything under it: its files, permission records, dead properties and
// locks.
Status RemoveResource(Target& t);

// Clears the dead properties left under the ID of a resource just made (its path may have been
// deleted elsewhere, by the file API, without them); an error is logged, the request goes on.
void ForgetStaleProperties(const resource::File& made);

// Reads the request body as XML text (at most the XML size cap); 413 through `code` when larger.
Result<std::string> XmlBody(DavCall& c, int& code);

}  // namespace tarnwick::server::dav
