/*
 * Keeps WebDAV locks in an in-memory table, and parses and evaluates the If header that names
 * them. The table's public methods take the mutex, and those that add or look up locks first drop
 * expired ones, so a lock that has run out neither conflicts nor matches. Locks are handed out as
 * copies, which stay usable once the mutex is released. ParseIf turns a header into lists, from
 * which SubmittedTokens collects tokens; EvaluateIf tests them against resource states its caller
 * supplies, without touching the table.
 */
#include "dav/locks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tarnwick::dav {

bool PathWithin(std::string_view path, std::string_view root) {
  if (root.empty()) return true;
  if (!path.starts_with(root)) return false;
  // The character after the root must be a slash: "/a/b" is within "/a", but "/ab" is not.
  return path.size() == root.size() || path[root.size()] == '/';
}

namespace {

bool covers(const Lock& lock, std::string_view path) {
  return lock.root == path || (lock.infinite && PathWithin(path, lock.root));
}

// Either lock may be the wider one, so both directions are tried. An infinite lock on "/a"
// overlaps a depth 0 lock on "/a/b"; a depth 0 lock on "/a" does not.
bool overlaps(const Lock& a, const Lock& b) {
  return covers(a, b.root) || covers(b, a.root);
}

}  // namespace

// Call with mutex_ held: it is not recursive, so it cannot be taken again here. A lock ends at the
// very instant in `expires`, so one with a timeout of 0 is gone at the next use.
void LockTable::expire() {
  auto now = clock_();
  std::erase_if(locks_, [now](const Lock& l) { return l.expires <= now; });
}

// The caller fills in the token, root, depth and timeout; only `expires` is set here. `made` is
// left untouched when there are conflicts. Checking and inserting under one hold of the mutex
// keeps two conflicting locks from both getting in.
std::vector<Lock> LockTable::Acquire(Lock lock, Lock& made) {
  std::lock_guard guard(mutex_);
  expire();
  std::vector<Lock> conflicts;
  for (const Lock& held : locks_)
    if (overlaps(held, lock) && (held.exclusive || lock.exclusive)) conflicts.push_back(held);
  if (!conflicts.empty()) return conflicts;
  lock.expires = clock_() + lock.timeout;
  made = lock;
  locks_.push_back(std::move(lock));
  return {};
}

std::optional<Lock> LockTable::Refresh(std::string_view path, std::string_view token,
                                       std::chrono::seconds timeout) {
  std::lock_guard guard(mutex_);
  expire();
  for (Lock& held : locks_) {
    // The path may be any one the lock covers, so an infinite lock on "/a" can be refreshed
    // through "/a/b".
    if (held.token != token || !covers(held, path)) continue;
    held.timeout = timeout;
    held.expires = clock_() + timeout;
    return held;
  }
  return std::nullopt;
}

bool LockTable::Release(std::string_view path, std::string_view token) {
  std::lock_guard guard(mutex_);
  expire();
  auto it = std::find_if(locks_.begin(), locks_.end(),
                         [&](const Lock& l) { return l.token == token && covers(l, path); });
  if (it == locks_.end()) return false;
  // The whole lock goes, even when `path` is only a member below its root.
  locks_.erase(it);
  return true;
}

std::vector<Lock> LockTable::Covering(std::string_view path) {
  std::lock_guard guard(mutex_);
  expire();
  std::vector<Lock> out;
  for (const Lock& held : locks_)
    if (covers(held, path)) out.push_back(held);
  return out;
}

std::vector<Lock> LockTable::Meeting(std::string_view path) {
  std::lock_guard guard(mutex_);
  expire();
  std::vector<Lock> out;
  // For "/a/b" this finds an infinite lock on "/a" as well as a depth 0 lock on "/a/b/c", which
  // Covering would leave out.
  for (const Lock& held : locks_)
    if (covers(held, path) || PathWithin(held.root, path)) out.push_back(held);
  return out;
}

void LockTable::RemoveBelow(std::string_view path) {
  std::lock_guard guard(mutex_);
  // Locks rooted above `path` stay, even infinite ones that cover it. An empty path clears the
  // table.
  std::erase_if(locks_, [path](const Lock& l) { return PathWithin(l.root, path); });
}

std::string NewLockToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a lock token");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string("opaquelocktoken:") + text;
}

namespace {

struct IfParser {
  std::string_view s;
  std::size_t i = 0;

  void skip() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Skips blanks first, so after a true result `i` stands on `c`, where until() expects it.
  bool at(char c) {
    skip();
    return i < s.size() && s[i] == c;
  }
  // The text up to `close`, after the opening character.
  std::optional<std::string> until(char close) {
    // With `i` on the opening character of "[abc]" at 0, the end is found at 4, "abc" is returned
    // and `i` becomes 5. When `close` is missing, `i` does not move.
    std::size_t end = s.find(close, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s.substr(i + 1, end - i - 1));
    i = end + 1;
    return out;
  }
};

Error badIf() {
  return Fail("Malformed If header");
}

// The entity-tag without its weakness mark and quotes, as compared.
std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

}  // namespace

Result<std::vector<IfList>> ParseIf(std::string_view header) {
  IfParser p{header};
  std::vector<IfList> out;
  // Stays in force until the next tag, so several lists in a row can belong to one resource.
  std::string tag;
  bool tagged = false;
  bool any = false;
  while (true) {
    p.skip();
    if (p.i >= header.size()) break;
    if (p.at('<')) {
      // A resource tag: only between lists of a tagged header.
      if (any && !tagged) return badIf();
      auto t = p.until('>');
      if (!t || t->empty()) return badIf();
      tag = std::move(*t);
      tagged = true;
      if (!p.at('(')) return badIf();
      continue;
    }
    if (!p.at('(')) return badIf();
    ++p.i;
    IfList list{tag, {}};
    while (true) {
      p.skip();
      if (p.at(')')) {
        ++p.i;
        break;
      }
      IfCondition cond;
      if (header.substr(p.i).starts_with("Not")) {
        cond.negated = true;
        p.i += 3;
        p.skip();
      }
      if (p.at('<')) {
        auto token = p.until('>');
        if (!token || token->empty()) return badIf();
        cond.value = std::move(*token);
      } else if (p.at('[')) {
        auto etag = p.until(']');
        if (!etag || etag->empty()) return badIf();
        cond.isEtag = true;
        cond.value = std::move(*etag);
      } else {
        // A header that ends inside a list also lands here, since at() is false at the end.
        return badIf();
      }
      list.conditions.push_back(std::move(cond));
    }
    if (list.conditions.empty()) return badIf();
    out.push_back(std::move(list));
    any = true;
  }
  if (out.empty()) return badIf();
  return out;
}

bool EvaluateIf(const std::vector<IfList>& lists, const StateOf& state) {
  if (lists.empty()) return true;
  for (const IfList& list : lists) {
    ResourceState res = state(list.tag);
    bool holds = true;
    for (const IfCondition& c : list.conditions) {
      bool match;
      if (c.isEtag) {
        match = res.exists && !res.etag.empty() && opaque(c.value) == opaque(res.etag);
      } else {
        match = std::find(res.tokens.begin(), res.tokens.end(), c.value) != res.tokens.end();
      }
      // A condition fails when its match equals its negation: a plain one that does not match, or
      // a "Not" one that does.
      if (match == c.negated) {
        holds = false;
        break;
      }
    }
    if (holds) return true;
  }
  return false;
}

std::vector<std::string> SubmittedTokens(const std::vector<IfList>& lists) {
  std::vector<std::string> out;
  for (const IfList& list : lists)
    for (const IfCondition& c : list.conditions)
      if (!c.isEtag && !c.negated) out.push_back(c.value);
  return out;
}

}  // namespace tarnwick::dav
