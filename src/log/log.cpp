#include "log/log.h"

#include "base/panic.h"
#include "base/time.h"
#include "data/datastore.h"
#include "setting/setting.h"

#include <fmt/format.h>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace tarnwick::log {

namespace {

// The line names the log file, whether or not the error's own text does.
void reportUnstored(std::string_view entry, const tarnwick::Error& err) {
  std::string why = err.Text();
  if (why.find(data::kLogDS) == std::string::npos) why = fmt::format("{}: {}", data::kLogDS, why);
  SyslogError(tarnwick::Error(
      fmt::format("Error can't log entry to tarnwick instance. Entry: {} error: {}", entry, why)));
}

// Runs `fn` on the log datastore. A fault the page store raises on a damaged file comes back as an
// error value naming the file: writing to the log must never fail its caller.
template <class F>
auto onLogFile(F&& fn) -> decltype(fn(std::declval<data::CoreDS&>())) {
  static const std::string context = fmt::format("{} is damaged: ", data::kLogDS);
  return PanicToError(context, [&]() -> decltype(fn(std::declval<data::CoreDS&>())) {
    TW_TRY_ASSIGN(data::CoreDS ds, data::OpenCoreDS(data::kLogDS));
    return fn(ds);
  });
}

// Closes a byte-level walk on every way out.
struct WalkCloser {
  data::store::Iterator& walk;
  ~WalkCloser() { (void)walk.Close(); }
};

}  // namespace

void NewEntry(std::string_view type, std::string_view entry) {
  Log record{FormatRFC3339(std::chrono::system_clock::now()), std::string(type), std::string(entry)};
  Status stored =
      onLogFile([&](data::CoreDS& ds) { return ds.Put(record.When + "_" + record.Type, record); });
  if (!stored) reportUnstored(entry, stored.error());
}

void Error(const tarnwick::Error& err) {
  if (!setting::Bool("LogErrors")) return;
  if (setting::Bool("LogErrorsToSyslog")) SyslogError(err);
  NewEntry(kTypeError, err.Text());
}

void Fail(const tarnwick::Error& failure, std::string_view user_name) {
  if (!setting::Bool("LogFailures")) return;
  // Writing a JSON value cannot fail (invalid UTF-8 is replaced, not refused), so the failure is
  // always logged as itself.
  std::string text;
  if (!user_name.empty()) text = fmt::format("Who: {}, ", user_name);
  text += fmt::format("Message: {}  Data: {}", failure.Text(), WriteJson(failure.Data()));
  NewEntry(kTypeFailure, text);
}

Result<std::vector<Log>> Get(const Iter& iter) {
  return onLogFile([&](data::CoreDS& ds) -> Result<std::vector<Log>> {
    if (!iter.Order.empty() && iter.Order != "asc" && iter.Order != "dsc")
      return tarnwick::Fail("Invalid Order specified", ToJsonValue(iter));

    std::string from = iter.From.text;
    std::string to = iter.To.text;
    if (iter.From.empty()) {
      TW_TRY_ASSIGN(from, ds.Min());
    }
    if (iter.To.empty()) {
      TW_TRY_ASSIGN(to, ds.Max());
    }
    if (iter.Order == "dsc" && !(from > to)) std::swap(from, to);
    if (iter.Order == "asc" && to < from) std::swap(from, to);

    TW_TRY_ASSIGN(std::unique_ptr<data::store::Iterator> opened, ds.Iter(from, to));
    data::store::Iterator& walk = *opened;
    WalkCloser closer{walk};

    std::vector<Log> out;
    std::int64_t matched = 0;
    while (!(iter.Limit > 0 && static_cast<std::int64_t>(out.size()) >= iter.Limit) && walk.Next()) {
      if (walk.Value().empty()) return tarnwick::Error("Nil value returned from datastore iterator");
      Log entry;
      TW_TRY(ReadJson(std::string_view(walk.Value()), entry));
      if (!iter.Type.empty() && entry.Type != iter.Type) continue;
      ++matched;
      if (iter.Skip > 0 && matched <= iter.Skip) continue;
      out.push_back(std::move(entry));
    }
    if (const tarnwick::Error* err = walk.Err()) return *err;
    return out;
  });
}

std::function<void(std::string_view)> TWLogger() {
  // The HTTP layer calls this on its network threads, where nothing may escape.
  return [](std::string_view message) noexcept {
    try {
      if (!setting::Bool("LogServerErrors")) return;
      std::string text(message);
      if (text.empty() || text.back() != '\n') text += '\n';
      NewEntry(kTypeServerError, text);
    } catch (const std::exception& e) {
      reportUnstored(message, tarnwick::Error(e.what()));
    } catch (...) {
      reportUnstored(message, tarnwick::Error("an unknown fault"));
    }
  };
}

void SyslogError(const tarnwick::Error& err) {
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  syslog(LOG_ERR, "%s", err.Text().c_str());
}

}  // namespace tarnwick::log
