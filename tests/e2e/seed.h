// Writing records into an instance's data directory before its server starts, as the server would.
#pragma once

#include "data/store/store.h"
#include "e2e/harness.h"

#include <filesystem>
#include <functional>

namespace tarnwick::e2e {

// Runs `fill` inside the instance's data directory, then closes every datastore file so that the
// server can take them.
inline void seed(const Instance& server, const std::function<void()>& fill) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(server.data());
  fill();
  data::store::Halt();
  std::filesystem::current_path(previous);
}

}  // namespace tarnwick::e2e
