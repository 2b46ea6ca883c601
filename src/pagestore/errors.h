// The page store's error values. Callers recognise them with `tarnwick::IsEqual` (by identity).
// Broken invariants of the engine are not errors but `tarnwick::Panic` raises carrying the invariant's
// text; assertions among them start with "assertion failed: ".
#pragma once

#include "base/error.h"

namespace tarnwick::pagestore {

inline const Error ErrDatabaseNotOpen{"database not open"};
inline const Error ErrDatabaseReadOnly{"database is read-only"};
inline const Error ErrInvalid{"invalid database"};
inline const Error ErrVersionMismatch{"version mismatch"};
inline const Error ErrChecksum{"checksum error"};
inline const Error ErrTimeout{"timeout"};  // the file stayed locked by another handle
inline const Error ErrTxNotWritable{"tx not writable"};
inline const Error ErrTxClosed{"tx closed"};
inline const Error ErrBucketNotFound{"bucket not found"};
inline const Error ErrBucketExists{"bucket already exists"};
inline const Error ErrBucketNameRequired{"bucket name required"};
inline const Error ErrKeyRequired{"key required"};
inline const Error ErrKeyTooLarge{"key too large"};
inline const Error ErrValueTooLarge{"value too large"};
inline const Error ErrIncompatibleValue{"incompatible value"};
// A commit had to grow the mapping (or Close to end the handle) while the calling thread still held a
// read-only transaction on the handle, which would have waited for itself.
inline const Error ErrReaderOnThisThread{"the calling thread holds a read transaction on this store"};

// Raises the invariant failure `message` (a `tarnwick::Panic`).
[[noreturn]] void Invariant(const std::string& message);
// Raises "assertion failed: " + message.
[[noreturn]] void AssertFailed(const std::string& message);

}  // namespace tarnwick::pagestore
