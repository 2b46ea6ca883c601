// Checks of the caller against the fixed permission records of the account APIs (users, sessions,
// tokens), made through tryRead and tryWrite. A caller who may not even read gets the not-found answer
// for the request's URL, as for any resource that may not be read.
#pragma once

#include "base/error.h"
#include "permission/permission.h"
#include "server/call.h"

namespace tarnwick::server {

// Succeeds when the caller may read under `prm`.
Status mayRead(const Call& c, const permission::Permission& prm);
// Succeeds when the caller may write under `prm`; one who may only read gets `readerFailure`.
Status mayWrite(const Call& c, const permission::Permission& prm, const Error& readerFailure);
// Succeeds when the caller may write under `prm`; anyone else gets `failure`.
Status mayWriteOrFail(const Call& c, const permission::Permission& prm, const Error& failure);

}  // namespace tarnwick::server
