// WebDAV write locks and the If header.
//
// Locks live in memory (a restart ends them, as their timeouts would). Resources are named by their
// path below the drive's root, without a trailing slash ("" is the root, "/a/b" a member): a lock of
// depth infinity covers every path below its root, a lock of depth 0 its root only. Exclusive locks
// conflict with every other lock covering the same path; shared locks only with exclusive ones.
// Expired locks are dropped on the next use of the table. A LockTable is safe from any thread.
#pragma once

#include "base/error.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dav {

struct Lock {
  std::string token;  // "opaquelocktoken:" + a random UUID
  std::string root;   // the locked path
  bool infinite = false;
  bool exclusive = true;
  std::string owner;      // the <owner> fragment the client gave
  std::string principal;  // the user who made the lock
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
};

// True when `path` is `root` or below it.
bool PathWithin(std::string_view path, std::string_view root);

class LockTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LockTable(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // Makes a lock, or gives the locks it conflicts with (empty result list: made, in `made`).
  std::vector<Lock> Acquire(Lock lock, Lock& made);
  // Gives the lock `token` a new timeout; none when no such lock covers `path`.
  std::optional<Lock> Refresh(std::string_view path, std::string_view token, std::chrono::seconds timeout);
  // Removes the lock `token` that covers `path`; false when there is none.
  bool Release(std::string_view path, std::string_view token);
  // The locks covering `path` (its own and its ancestors' infinite ones).
  std::vector<Lock> Covering(std::string_view path);
  // The locks covering `path` or rooted below it (what a change of the whole subtree meets).
  std::vector<Lock> Meeting(std::string_view path);
  // Drops every lock rooted at or below `path` (the resource is gone).
  void RemoveBelow(std::string_view path);

 private:
  void expire();
  Clock clock_;
  std::mutex mutex_;
  std::vector<Lock> locks_;
};

// A random lock token.
std::string NewLockToken();

// The If header (a list of condition lists, each optionally tagged with a resource).
struct IfCondition {
  bool negated = false;
  bool isEtag = false;
  std::string value;  // a state token (without angle brackets) or an entity-tag as written
};
struct IfList {
  std::string tag;  // the resource URL of a tagged list, empty for the request's resource
  std::vector<IfCondition> conditions;
};
// Failures: a header that does not follow the grammar.
Result<std::vector<IfList>> ParseIf(std::string_view header);

// What the If header is evaluated against, per resource.
struct ResourceState {
  bool exists = false;
  std::string etag;                 // bare, as served
  std::vector<std::string> tokens;  // tokens of the locks covering it
};
// The resource named by a list: `tag` resolved, or the request's resource for "".
using StateOf = std::function<ResourceState(std::string_view tag)>;
// True when one of the lists holds entirely (an empty header holds).
bool EvaluateIf(const std::vector<IfList>& lists, const StateOf& state);
// Every state token named in the header (those a client submits to pass locks).
std::vector<std::string> SubmittedTokens(const std::vector<IfList>& lists);

}  // namespace tarnwick::dav
