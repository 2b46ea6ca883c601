// The two fault families that the request guard tells apart.
//
// `Panic` is an explicit raise by the code (a broken registration, a missing default setting, a
// violated page-store invariant): the request is answered 500 and the server goes on.
// Program defects are the standard library's logic-error family and bad-access exceptions
// (std::logic_error, std::bad_optional_access, std::bad_variant_access, std::bad_cast,
// std::bad_any_cast): the server logs them and stops.
#pragma once

#include "base/error.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

// Runs `fn`, which gives a `Result` or `Status`, and gives its result; a `Panic` raised inside becomes
// an error value with the text `context` + the panic's text. For the boundaries where a fault of a
// lower layer (the page store meeting a damaged file) must reach the caller as a value.
template <class F>
auto PanicToError(std::string_view context, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Panic& p) {
    return Error(std::string(context) + p.what());
  }
}

}  // namespace tarnwick
