// The settings file: one JSON object holding what the server needs before it can open its data.
//
// A `Cfg` is used by one thread during start-up; it is not safe for concurrent use. Errors are values;
// a missing file is an ErrorKind::NotExist error, other failures name the file ("Error processing
// config file <path>: ..."). Reads never fail: a wrong or missing value gives the default, which a
// file created by this run (`AutoWrite`) stores and writes back, ignoring write errors.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

class Cfg {
 public:
  Cfg() = default;
  explicit Cfg(std::string fileName, bool autoWrite = false);

  // Reads the file into the values. An empty file name gives "No Filename set for Cfg object"; a read
  // error is given back as it is (a missing file stays NotExist); a decoding error is wrapped.
  Status Load();

  const std::string& FileName() const noexcept { return fileName_; }
  bool AutoWrite() const noexcept { return autoWrite_; }
  const boost::json::object& Values() const noexcept { return values_; }

  // Any stored value, null included; only a missing key gives (and, with AutoWrite, stores) the default.
  boost::json::value Value(std::string_view name, const boost::json::value& defaultValue);

  // Decodes the stored value into `result` (a record or any type ReadJson takes). A missing key leaves
  // `result` as it is (and, with AutoWrite, stores it); a decoding error is wrapped.
  template <class T>
  Status ValueToType(std::string_view name, T& result);

  // Typed reads: the stored value when it has the wanted JSON type, else the default. `Int` truncates a
  // number toward zero (saturating at the limits); `Float` rounds it to single precision.
  std::string String(std::string_view name, std::string_view defaultValue);
  std::int64_t Int(std::string_view name, std::int64_t defaultValue);
  bool Bool(std::string_view name, bool defaultValue);
  float Float(std::string_view name, float defaultValue);

  // Stores a value in memory; nothing is written until `Write`.
  void SetValue(std::string_view name, boost::json::value value);

  // Writes all values, indented four spaces, keys in ascending byte order, no final line end. The file is
  // replaced whole (never left half-written); a new file gets mode 0666 before the umask. An empty file
  // name gives "No FileName set for this config".
  Status Write() const;

 private:
  const boost::json::value* Find(std::string_view name) const;
  // Stores `value` and writes the file when AutoWrite is set; write errors are ignored.
  void StoreDefault(std::string_view name, boost::json::value value);
  Error Wrapped(const Error& err) const;

  std::string fileName_;
  boost::json::object values_;
  bool autoWrite_ = false;
};

// The candidate paths for a relative `fileName`, in search order: the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), the home folder, /etc, each joined with `fileName`, and last
// `programDir` ("." when empty) joined with the last element of `fileName`. Entries that cannot be
// formed (no home folder known) are left out.
std::vector<std::string> StandardFileLocations(std::string_view fileName, std::string_view programDir);

// The `Cfg` of the first path whose file exists. A missing file moves on to the next path; any other
// error ends the search. No file anywhere gives an ErrorKind::NotExist error.
Result<Cfg> Load(const std::vector<std::string>& paths);

// Like `Load`, but when no file exists creates an empty one (its folders included, 0777 before the
// umask) at the first path and gives a `Cfg` with AutoWrite set.
Result<Cfg> LoadOrCreate(const std::vector<std::string>& paths);

template <class T>
Status Cfg::ValueToType(std::string_view name, T& result) {
  if (const auto* stored = Find(name)) {
    auto status = ReadJson(*stored, result);
    if (!status) return Wrapped(status.error());
    return Ok();
  }
  if (autoWrite_) StoreDefault(name, ToJsonValue(result));
  return Ok();
}

}  // namespace tarnwick::config
