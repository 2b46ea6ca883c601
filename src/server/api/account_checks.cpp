/*
 * Judges the caller on a fixed permission record by wrapping it as a resource for tryRead or
 * tryWrite, then swaps their refusals, Err404 and ErrNoWritePermission, for the answer the account
 * API wants. Any other error passes through unchanged.
 */
#include "server/api/account_checks.h"

#include "server/reply.h"

namespace tarnwick::server {

namespace {

bool refused(const Status& check, const Error& refusal) {
  return !check && IsEqual(check.error(), refusal);
}

}  // namespace

Status mayRead(const Call& c, const permission::Permission& prm) {
  permission::Fixed api(prm);
  Status read = tryRead(c.auth, api);
  if (refused(read, Err404)) return four04Fail(c.r.URL.String());
  return read;
}

Status mayWrite(const Call& c, const permission::Permission& prm, const Error& readerFailure) {
  permission::Fixed api(prm);
  Status write = tryWrite(c.auth, api);
  if (refused(write, ErrNoWritePermission)) return readerFailure;
  if (refused(write, Err404)) return four04Fail(c.r.URL.String());
  return write;
}

Status mayWriteOrFail(const Call& c, const permission::Permission& prm, const Error& failure) {
  permission::Fixed api(prm);
  Status write = tryWrite(c.auth, api);
  // Both refusals give the same answer, so it does not tell whether the caller may read.
  if (refused(write, ErrNoWritePermission) || refused(write, Err404)) return failure;
  return write;
}

}  // namespace tarnwick::server
