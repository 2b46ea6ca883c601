// The two fault families that the request guard tells apart.
//
// `Panic` is an explicit raise by the code (a broken registration, a missing default setting, a
// violated page-store invariant): the request is answered 500 and the server goes on.
// Program defects are the standard library's logic-error family and bad-access exceptions
// (std::logic_error, std::bad_optional_access, std::bad_variant_access, std::bad_cast,
// std::bad_any_cast): the server logs them and stops.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tarnwick
