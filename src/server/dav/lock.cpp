// LOCK and UNLOCK: write locks on existing resources and on unmapped URLs (which become empty files).
#include "dav/requests.h"
#include "dav/xml.h"
#include "resource/files.h"
#include "server/dav/common.h"
#include "server/dav/dav.h"
#include "server/reply.h"

#include <algorithm>
#include <charconv>

namespace tarnwick::server::dav {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDefaultTimeout = 3600s;
// A week, 604800 seconds: the ceiling for both "Infinite" and any larger number of seconds.
constexpr std::chrono::seconds kLongestTimeout = 7 * 24 * 3600s;

// The first timeout of the Timeout header that the server understands, capped.
std::chrono::seconds timeoutOf(std::string_view header) {
  // Items are tried from left to right, and one that cannot be used is passed over rather than
  // refused. "Second-0, Second-600" therefore gives 600 seconds, and a header with no usable item
  // gives the default.
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // After the last item the rest becomes empty, which ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "Infinite") return kLongestTimeout;
    if (item.starts_with("Second-")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(item.data() + 7, item.data() + item.size(), n);
      // The digits must fill the item and give a number above zero; one too large for 64 bits
      // fails in from_chars. The value is cut to 2^30 before it becomes a signed duration, then to
      // the week: "Second-1000000" passes the first limit and comes out as 604800.
      if (ec == std::errc() && end == item.data() + item.size() && n > 0)
        return std::min<std::chrono::seconds>(std::chrono::seconds(std::min<std::uint64_t>(n, 1u << 30)),
                                              kLongestTimeout);
    }
  }
  return kDefaultTimeout;
}

// A root that cannot be resolved still gets an href, built from the prefix and the path without
// escaping.
std::string rootHref(const std::string& path) {
  auto t = TargetOf(path);
  return t ? t->Href() : std::string(kPrefix) + path;
}

void replyLock(DavCall& c, const Lock& l, int code) {
  c.w.Header().Set("Lock-Token", "<" + l.token + ">");
  ReplyXml(c, code,
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
               ActiveLockXml(l, rootHref(l.root)) + "</D:lockdiscovery></D:prop>\n");
}

// Extends a lock the caller already holds; no new token is made. The tokens of the If header are
// tried in turn, and the first that covers the target, belongs to the caller and can be refreshed
// is answered. Admins get no exception here, unlike in Unlock.
void refresh(DavCall& c, std::chrono::seconds timeout) {
  std::string_view header = c.r.Header.Get("If");
  auto lists = tarnwick::dav::ParseIf(header);
  if (!lists) return Reply(c, header.empty() ? 412 : 400, "A refresh names its lock in the If header");
  std::string who = OwnerOf(c.auth);
  for (const std::string& token : tarnwick::dav::SubmittedTokens(*lists)) {
    auto covering = Locks().Covering(c.target.path);
    auto it = std::find_if(covering.begin(), covering.end(), [&](const Lock& l) { return l.token == token; });
    if (it == covering.end() || it->principal != who) continue;
    if (auto refreshed = Locks().Refresh(c.target.path, token, timeout)) {
      c.w.Header().Set("Lock-Token", "<" + refreshed->token + ">");
      return ReplyXml(
          c, 200,
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
              ActiveLockXml(*refreshed, rootHref(refreshed->root)) + "</D:lockdiscovery></D:prop>\n");
    }
  }
  Reply(c, 412, "No lock of the If header covers the resource");
}

}  // namespace

void LockMethod(DavCall& c) {
  auto depth = DepthOf(c.r, -1);
  if (!depth || *depth == 1) return Reply(c, 400, "Invalid Depth header");
  std::chrono::seconds timeout = timeoutOf(c.r.Header.Get("Timeout"));
  bool exists = c.target.file.Exists();
  std::optional<Target> parent;
  if (!exists) {
    // The root has no parent folder to look up, so it is answered before ParentPath is used.
    if (c.target.path.empty()) return Reply(c, 404, "Not Found");
    auto p = TargetOf(c.target.ParentPath());
    if (!p) return ReplyError(c, p.error());
    parent.emplace(std::move(*p));
    if (!parent->file.Exists()) {
      // Only a positive code is answered here; with any other value the method returns without a
      // reply of its own.
      if (int code = MissingParent(c, *parent); code > 0) Reply(c, code, "The parent folder does not exist");
      return;
    }
  }
  // For an unmapped URL the right is judged on the parent, because the lock will add a member to
  // it.
  if (Status may = MayWrite(c.auth, exists ? c.target.file : parent->file); !may)
    return ReplyRefusal(c, may.error());
  int code = 0;
  auto body = XmlBody(c, code);
  if (!body) return Reply(c, code, body.error().Text());
  auto info = tarnwick::dav::ParseLockInfo(*body);
  if (!info) return Reply(c, 400, info.error().Text());
  // A body without lock information asks for a refresh, which needs an existing resource.
  if (!*info) {
    if (!exists) return Reply(c, 404, "Not Found");
    return refresh(c, timeout);
  }
  if (!exists && !parent->file.IsDir()) return Reply(c, 409, "The parent folder does not exist");
  // Creating a file also changes the parent folder, so its path goes through the conditions; an
  // existing resource is only held to the If header.
  int refused = exists ? CheckIf(c) : CheckConditions(c, {parent->path}, {});
  if (refused != 0) return Reply(c, refused);

  // Depth infinity counts only for a folder: on a file, a negative depth is recorded as a lock of
  // depth 0.
  Lock asked{.token = tarnwick::dav::NewLockToken(),
             .root = c.target.path,
             .infinite = *depth < 0 && c.target.file.IsDir(),
             .exclusive = (*info)->exclusive,
             .owner = (*info)->owner,
             .principal = OwnerOf(c.auth),
             .timeout = timeout};
  Lock made;
  // The lock is taken before the file is created, so a conflict leaves no new file behind.
  auto conflicts = Locks().Acquire(asked, made);
  if (!conflicts.empty()) {
    return ReplyXml(
        c, 423,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:no-conflicting-lock>"
        "<D:href>" +
            tarnwick::dav::EscapeText(rootHref(conflicts.front().root)) +
            "</D:href></D:no-conflicting-lock></D:error>\n");
  }
  if (!exists) {
    resource::Upload empty;
    // Reporting zero bytes on the first read ends the content at once, giving an empty file.
    empty.read = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };
    if (Status st = resource::AddFile(empty, c.target.file, OwnerOf(c.auth), TimePoint()); !st) {
      // Without this, a failed creation would leave a lock whose token the client never received.
      Locks().Release(made.root, made.token);
      return ReplyError(c, st.error());
    }
    ForgetStaleProperties(c.target.file);
  }
  replyLock(c, made, exists ? 200 : 201);
}

void Unlock(DavCall& c) {
  std::string_view header = c.r.Header.Get("Lock-Token");
  // Three characters are the least that leave a token between the brackets: "<>" is refused, while
  // "<a>" yields "a".
  if (header.size() < 3 || header.front() != '<' || header.back() != '>')
    return Reply(c, 400, "UNLOCK needs a Lock-Token header");
  std::string token(header.substr(1, header.size() - 2));
  if (Status may = MayRead(c.auth, c.target.file); !may) return ReplyRefusal(c, may.error());
  auto covering = Locks().Covering(c.target.path);
  auto it = std::find_if(covering.begin(), covering.end(), [&](const Lock& l) { return l.token == token; });
  // A token counts only if its lock covers this path; one held elsewhere gets the same 409 as an
  // unknown one.
  if (it == covering.end()) {
    return ReplyXml(c, 409,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">"
                    "<D:lock-token-matches-request-uri/></D:error>\n");
  }
  bool admin = c.auth.User && c.auth.User->Admin;
  if (it->principal != OwnerOf(c.auth) && !admin) return Reply(c, 403, "The lock belongs to another user");
  Locks().Release(c.target.path, token);
  Reply(c, 204);
}

}  // namespace tarnwick::server::dav
