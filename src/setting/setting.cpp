#include "setting/setting.h"

#include "base/panic.h"
#include "data/core_cache.h"
#include "data/datastore.h"
#include "setting/defaults.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace tarnwick::setting {

namespace json = boost::json;

namespace {

enum class ValueType { Bool, Number, Text, Other };

ValueType typeOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return ValueType::Bool;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return ValueType::Number;
    case json::kind::string:
      return ValueType::Text;
    default:
      return ValueType::Other;
  }
}

// Numbers are doubles in meaning; whole ones within the exact range of a double are held as
// integers, so that they read back and are written as the whole numbers they are (60, not 6E1).
json::value normalizeNumber(const json::value& v) {
  if (v.is_double()) {
    double d = v.get_double();
    if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
      if (d == 0 && std::signbit(d)) return v;  // keep -0
      return json::value(static_cast<std::int64_t>(d));
    }
    return v;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json::value(static_cast<std::int64_t>(v.get_uint64()));
  return v;
}

double asDouble(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

template <class Int>
Int truncateSaturating(const json::value& v) {
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if (i < std::numeric_limits<Int>::min()) return std::numeric_limits<Int>::min();
    if (i > std::numeric_limits<Int>::max()) return std::numeric_limits<Int>::max();
    return static_cast<Int>(i);
  }
  double d = std::trunc(asDouble(v));
  // Bounds as doubles: max() + 1 is a power of two and so exact.
  constexpr double upper = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  constexpr double lower = static_cast<double>(std::numeric_limits<Int>::min());
  if (std::isnan(d)) return 0;
  if (d >= upper) return std::numeric_limits<Int>::max();
  if (d < lower) return std::numeric_limits<Int>::min();
  return static_cast<Int>(d);
}

// Runs `fn` on the settings datastore. A fault the page store raises on a damaged file comes back as
// an error value naming the file, so that no settings read or write can throw for the file's content.
template <class F>
auto onSettingsFile(F&& fn) -> decltype(fn(std::declval<data::CoreDS&>())) {
  static const std::string context = fmt::format("{} is damaged: ", data::kSettingsDS);
  return PanicToError(context, [&]() -> decltype(fn(std::declval<data::CoreDS&>())) {
    TW_TRY_ASSIGN(data::CoreDS ds, data::OpenCoreDS(data::kSettingsDS));
    return fn(ds);
  });
}

data::CoreFileWatch& settingsWatch() {
  static data::CoreFileWatch watch(data::kSettingsDS);
  return watch;
}

// The stored entry of `name` read from the file itself: none when it was never stored.
Result<std::optional<Setting>> readStoredFromFile(std::string_view name) {
  return onSettingsFile([&](data::CoreDS& ds) -> Result<std::optional<Setting>> {
    Setting stored;
    auto got = ds.Get(name, stored);
    if (!got) {
      if (IsEqual(got.error(), data::ErrNotFound)) return std::optional<Setting>();
      return got.error();
    }
    stored.Value = normalizeNumber(stored.Value);
    return std::optional<Setting>(std::move(stored));
  });
}

// Closes a walk of the settings file on every way out of the scope that holds it.
struct ClosesOnExit {
  data::store::Iterator& it;
  ~ClosesOnExit() { (void)it.Close(); }
};

// Every stored entry as this thread last read the file, by name; an entry whose record cannot be read
// holds that error, as a read of that name alone would give it. Settings are read several times by
// every request, and written rarely, only here: a copy serves until its stamp goes stale.
struct StoredCopies {
  data::CoreFileWatch::Stamp stamp;
  std::map<std::string, Result<Setting>, std::less<>> byName;
  // The typed reads made since `byName` was read, which they were worked out from: a request reads
  // the same few settings, and a short list beats the two lookups and the checks of each read.
  struct TypedRead {
    std::string name;
    ValueType want;
    json::value value;
  };
  static constexpr std::size_t kMaxTypedReads = 16;
  std::vector<TypedRead> typedReads;
};
thread_local StoredCopies storedCopies;

Result<const StoredCopies*> currentCopies() {
  StoredCopies& mine = storedCopies;
  if (settingsWatch().Current(mine.stamp)) return &mine;
  return onSettingsFile([&](data::CoreDS& ds) -> Result<const StoredCopies*> {
    data::CoreFileWatch::Stamp stamp = settingsWatch().Begin();
    std::map<std::string, Result<Setting>, std::less<>> byName;
    TW_TRY_ASSIGN(std::unique_ptr<data::store::Iterator> iter, ds.Iter("", ""));
    const ClosesOnExit closer{*iter};
    while (iter->Next()) {
      std::string name;
      // A read by name looks up the name as the JSON writer writes it; no other key is reached.
      if (!ReadJson(iter->KeyView(), name) || WriteJson(std::string_view(name)) != iter->KeyView()) continue;
      Setting stored;
      if (Status read = ReadJson(iter->ValueView(), stored); !read) {
        byName.insert_or_assign(std::move(name), read.error());
        continue;
      }
      stored.Value = normalizeNumber(stored.Value);
      byName.insert_or_assign(std::move(name), std::move(stored));
    }
    if (const tarnwick::Error* err = iter->Err()) return *err;
    mine.stamp = std::move(stamp);
    mine.byName = std::move(byName);
    mine.typedReads.clear();
    return &mine;
  });
}

// The stored entry of `name`: none when it was never stored.
Result<std::optional<Setting>> readStored(std::string_view name) {
  auto copies = currentCopies();
  // A file that cannot be walked whole (damage on some page) may still give this one record.
  if (!copies) return readStoredFromFile(name);
  auto it = (*copies)->byName.find(name);
  if (it == (*copies)->byName.end()) return std::optional<Setting>();
  if (!it->second) return it->second.error();
  return std::optional<Setting>(*it->second);
}

// Writes `line` to standard error unless a line of the same `kind` was written before: every request
// reads settings, so a damaged or unreadable file would otherwise print a line per read.
void sayOnce(const std::string& kind, std::string_view line) {
  static std::mutex mu;
  static std::set<std::string> said;
  // Bounds the memory kept when errors keep changing their text.
  constexpr std::size_t kMaxKinds = 64;
  {
    std::lock_guard lock(mu);
    if (said.size() >= kMaxKinds || !said.insert(kind).second) return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The failure of a settings read, once for each distinct error; the line names the file, whether or
// not the error's own text does.
void reportReadError(std::string_view name, const tarnwick::Error& err) {
  std::string text = err.Text();
  if (text.find(data::kSettingsDS) == std::string::npos)
    text = fmt::format("{}: {}", data::kSettingsDS, text);
  sayOnce(err.Text(), fmt::format("Error getting setting {}: {}\n", name, text));
}

// The default entry of `name`; raises the "not configured yet" fault when the table lacks it.
const Setting& defaultEntry(std::string_view name) {
  const auto& table = settingDefaults();
  auto it = table.find(name);
  if (it == table.end()) throw Panic(fmt::format("Default setting {} not configured yet", name));
  return it->second;
}

// The value `Value` gives: the stored one, or the default's when none is stored or reading fails.
json::value currentValue(std::string_view name) {
  if (auto copies = currentCopies()) {
    // The value alone, without a copy of the whole entry.
    auto it = (*copies)->byName.find(name);
    if (it == (*copies)->byName.end()) return defaultEntry(name).Value;
    if (it->second) return it->second->Value;
  }
  auto stored = readStored(name);
  if (!stored) {
    reportReadError(name, stored.error());
    return defaultEntry(name).Value;
  }
  if (!*stored) return defaultEntry(name).Value;
  return std::move((*stored)->Value);
}

// `Value` of `name` when its type is `want`, else the default's value.
json::value typedValueRead(std::string_view name, ValueType want) {
  json::value v = Value(name);
  if (typeOf(v) == want) return v;
  const json::value& fallback = defaultEntry(name).Value;
  // Reading a setting of the table as another type is a defect of the calling code.
  if (typeOf(fallback) != want)
    throw std::invalid_argument(fmt::format("setting {} is read as the wrong type", name));
  sayOnce(fmt::format("wrong type of {}", name),
          fmt::format("Setting {} holds a value of the wrong type in {}; using its default\n", name,
                      data::kSettingsDS));
  return fallback;
}

// As typedValueRead, kept for the thread until the settings change.
json::value typedValue(std::string_view name, ValueType want) {
  const bool copied = currentCopies().has_value();
  if (copied) {
    for (const StoredCopies::TypedRead& read : storedCopies.typedReads)
      if (read.want == want && read.name == name) return read.value;
  }
  json::value v = typedValueRead(name, want);
  // A read renews stale copies, which drops the list; a list left with stale copies is not used
  // again before they are renewed.
  if (copied && storedCopies.typedReads.size() < StoredCopies::kMaxTypedReads)
    storedCopies.typedReads.push_back({std::string(name), want, v});
  return v;
}

void runHook(std::string_view name) {
  const auto& table = settingDefaults();
  auto it = table.find(name);
  if (it != table.end() && it->second.setFunc) it->second.setFunc();
}

}  // namespace

Setting settingDefault(std::string_view name) {
  return defaultEntry(name);
}

const std::vector<std::string>& DefaultNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, entry] : settingDefaults()) out.push_back(name);
    return out;
  }();
  return names;
}

void InitSettings() {
  for (const auto& [name, entry] : settingDefaults())
    if (entry.setFunc) entry.setFunc();
}

Result<Setting> Get(std::string_view name) {
  TW_TRY_ASSIGN(std::optional<Setting> stored, readStored(name));
  if (!stored) return settingDefault(name);
  return std::move(*stored);
}

Result<Setting> Lookup(std::string_view name) {
  TW_TRY_ASSIGN(std::optional<Setting> stored, readStored(name));
  if (stored) return std::move(*stored);
  const auto& table = settingDefaults();
  auto it = table.find(name);
  if (it == table.end()) return Fail("Invalid setting name", json::string(name));
  return it->second;
}

Status Set(std::string_view name, const json::value& value) {
  TW_TRY(onSettingsFile([&](data::CoreDS& ds) -> Status {
    const auto& table = settingDefaults();
    auto it = table.find(name);
    if (it == table.end()) return Fail("Invalid setting name", json::string(name));
    if (typeOf(value) != typeOf(it->second.Value)) return Fail("Invalid setting value type", value);
    return settingsWatch().Noted([&] {
      return ds.Put(name, Setting{it->second.Description, normalizeNumber(value), nullptr});
    });
  }));
  runHook(name);
  return Ok();
}

Status Default(std::string_view name) {
  TW_TRY(onSettingsFile(
      [&](data::CoreDS& ds) { return settingsWatch().Noted([&] { return ds.Delete(name); }); }));
  if (!settingDefaults().contains(name)) return Fail("Invalid setting name", json::string(name));
  runHook(name);
  return Ok();
}

Result<std::map<std::string, Setting>> All() {
  return onSettingsFile([&](data::CoreDS& ds) -> Result<std::map<std::string, Setting>> {
    std::map<std::string, Setting> out;
    for (const auto& [name, entry] : settingDefaults()) out.emplace(name, entry);
    TW_TRY_ASSIGN(std::unique_ptr<data::store::Iterator> iter, ds.Iter("", ""));
    const ClosesOnExit closer{*iter};
    while (iter->Next()) {
      Setting setting;
      TW_TRY(ReadJson(std::string_view(iter->Value()), setting));
      setting.Value = normalizeNumber(setting.Value);
      std::string name;
      TW_TRY(ReadJson(std::string_view(iter->Key()), name));
      out.insert_or_assign(std::move(name), std::move(setting));
    }
    if (const tarnwick::Error* err = iter->Err()) return *err;
    return out;
  });
}

json::value Value(std::string_view name) {
  return currentValue(name);
}

bool Bool(std::string_view name) {
  return typedValue(name, ValueType::Bool).get_bool();
}
int Int(std::string_view name) {
  return truncateSaturating<int>(typedValue(name, ValueType::Number));
}
std::int64_t Int64(std::string_view name) {
  return truncateSaturating<std::int64_t>(typedValue(name, ValueType::Number));
}
double Float(std::string_view name) {
  return asDouble(typedValue(name, ValueType::Number));
}
std::string String(std::string_view name) {
  return std::string(typedValue(name, ValueType::Text).get_string());
}

}  // namespace tarnwick::setting
