// What a core datastore holds, read back for a test's checks.
#pragma once

#include "base/json.h"
#include "data/datastore.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// The keys stored in the core datastore `filename` (e.g. data::kSessionDS), in order, decoded.
inline std::vector<std::string> CoreKeys(std::string_view filename) {
  auto ds = data::OpenCoreDS(filename);
  EXPECT_TRUE(ds.has_value()) << filename;
  std::vector<std::string> keys;
  if (!ds) return keys;
  auto it = ds->Iter("", "");
  EXPECT_TRUE(it.has_value()) << filename;
  if (!it) return keys;
  while ((*it)->Next()) keys.push_back(ParseJson((*it)->Key())->as_string().c_str());
  EXPECT_TRUE((*it)->Close().has_value()) << filename;
  return keys;
}

}  // namespace tarnwick::testing
