// Small text helpers shared by the layers. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace tarnwick {

// True when a and b are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace tarnwick
