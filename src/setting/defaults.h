// The table of defaults, built once on first use and never changed afterwards.
#pragma once

#include "setting/setting.h"

#include <functional>
#include <map>
#include <string>

namespace tarnwick::setting {

// Name to default entry; the type of each default is the type every stored value must have.
const std::map<std::string, Setting, std::less<>>& settingDefaults();

}  // namespace tarnwick::setting
