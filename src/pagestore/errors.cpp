// The raises of broken invariants.
#include "pagestore/errors.h"

#include "base/panic.h"

namespace tarnwick::pagestore {

void Invariant(const std::string& message) {
  throw Panic(message);
}

void AssertFailed(const std::string& message) {
  throw Panic("assertion failed: " + message);
}

}  // namespace tarnwick::pagestore
