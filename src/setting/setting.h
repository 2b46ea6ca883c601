// The settings registry: a fixed table of named runtime settings with descriptions and defaults.
//
// Values an administrator changes are stored in the core datastore "core/settings.ds"; a setting
// that was never changed (or was reset) has no stored value and reads as its default. Each thread
// keeps a copy of the stored values, exact for as long as the file stays open and this registry has
// written nothing since (data/core_cache.h): a change applies on the next read, and a replaced file
// (a restore) is read afresh. Write the file only through this registry.
// All functions are safe to call from any thread; hooks run on the thread that changed the setting.
// Damage the page store meets in the datastore file is an error value ("core/settings.ds is damaged:
// ..."), never a raise: reads then answer defaults and writes fail.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::setting {

struct Setting {
  std::string Description;
  // A boolean, a number or a text; null when absent. Numbers are doubles in meaning; a whole
  // number is held as an integer so that it is written without an exponent.
  boost::json::value Value;
  // Run after the value changes and once at start-up; never stored.
  std::function<void()> setFunc;
};

// The JSON form, also the stored one: "description" (left out when empty), then "value" (left out
// when absent).
TW_JSON_RECORD(Setting, Member("description", &Setting::Description, OmitEmpty),
               Member("value", &Setting::Value, OmitEmpty));

// Runs every setting's hook once; called by start-up after the settings file is read.
void InitSettings();

// The setting as stored, or its default. A name that is neither stored nor in the table raises
// `tarnwick::Panic` ("Default setting <name> not configured yet"); datastore errors are given back.
Result<Setting> Get(std::string_view name);

// As `Get`, for names that come from a client: a name that is neither stored nor in the table is the
// failure "Invalid setting name" with the name as data, instead of a raise.
Result<Setting> Lookup(std::string_view name);

// Stores `value` after checking the name ("Invalid setting name") and that the value has the
// default's type, boolean, number or text ("Invalid setting value type"); then runs the hook.
Status Set(std::string_view name, const boost::json::value& value);

// Removes the stored value so that the default applies again, then runs the hook. A name not in
// the table is the failure "Invalid setting name" (its stored value, if any, is removed first).
Status Default(std::string_view name);

// Every setting of the table, with stored values in place of defaults, plus any stored name that
// is not in the table; ordered by name.
Result<std::map<std::string, Setting>> All();

// The current value; never fails: an error reading the datastore is written to standard error (once
// for each distinct error, naming the file) and the default is used. Raises `tarnwick::Panic` for a
// name that is in neither place.
boost::json::value Value(std::string_view name);

// `Value` converted. A value of the wrong type (only possible for a stored name outside the table,
// or a datastore changed behind the registry's back) gives the default's value instead. Numbers
// beyond the target's range saturate; conversion to an integer truncates toward zero.
bool Bool(std::string_view name);
int Int(std::string_view name);
std::int64_t Int64(std::string_view name);
double Float(std::string_view name);
std::string String(std::string_view name);

// A copy of the default entry; raises `tarnwick::Panic` for a name not in the table.
Setting settingDefault(std::string_view name);
// The names of the table, in ascending order.
const std::vector<std::string>& DefaultNames();

}  // namespace tarnwick::setting
