#include "ratelimit/ratelimit.h"

#include "data/core_cache.h"
#include "data/datastore.h"
#include "setting/setting.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::ratelimit {

const Error ErrExceededLimit("Maximum request limit has been reached. Please try again later.");

namespace {

using Nanoseconds = std::chrono::nanoseconds;

data::CoreFileWatch& attemptsWatch() {
  static data::CoreFileWatch watch(data::kRateLimitDS);
  return watch;
}
// Every request checks its address's failed logons, and nearly always finds none: each thread keeps
// the kinds and addresses it found without any stored attempt, until a write here or a new file
// (data/core_cache.h). With no attempt stored there is nothing to count and nothing to clear.
thread_local data::ThreadCopies<bool> withoutAttempts;

// The longest window.
constexpr auto kCentury = std::chrono::hours(24 * 36525);

bool unlimited(double limit) {
  return !(limit > 0);  // also NaN
}

// Attempts older than this are out of the count: one minute, or one minute divided by a limit below 1.
Nanoseconds window(double limit) {
  const double minute = 60e9;
  if (limit >= 1) return Nanoseconds(static_cast<std::int64_t>(minute));
  const double ns = std::min(minute / limit, static_cast<double>(Nanoseconds(kCentury).count()));
  return Nanoseconds(static_cast<std::int64_t>(ns));
}

// Appends the stored key of an attempt to `key`.
void appendKey(std::string& key, std::string_view requestType, std::string_view ipAddress,
               std::string_view when) {
  key.append(requestType).append("_").append(ipAddress).append("_").append(when);
}

std::string keyOf(std::string_view requestType, std::string_view ipAddress, std::string_view when) {
  std::string key;
  key.reserve(requestType.size() + ipAddress.size() + when.size() + 2);
  appendKey(key, requestType, ipAddress, when);
  return key;
}

RequestAttempt attemptAt(std::string_view ipAddress, std::string_view requestType, TimePoint now) {
  return RequestAttempt{std::string(ipAddress), FormatRFC3339Nano(now), std::string(requestType)};
}

// True when more than `threshold` attempts of this kind and address lie within `span` before `now`.
// The walk stops once that is decided; the attempts it passed that have left the span are deleted.
Result<bool> countExceeds(std::string_view ipAddress, std::string_view requestType, double threshold,
                          Nanoseconds span, TimePoint now) {
  {
    // Every request checks: the key is built in a buffer of this thread that keeps its capacity.
    thread_local std::string lookup;
    lookup.clear();
    appendKey(lookup, requestType, ipAddress, "");
    if (withoutAttempts.Find(attemptsWatch(), lookup) != nullptr) return false;
  }
  const std::string kindAndAddress = keyOf(requestType, ipAddress, "");
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kRateLimitDS));
  const std::string from = WriteJson(keyOf(requestType, ipAddress, "0001-01-01T00:00:00Z"));
  // Every time is written starting with a digit, and ":" sorts after the digits: an upper bound for
  // all of them without formatting a time on every check.
  const std::string to = WriteJson(keyOf(requestType, ipAddress, ":"));
  TW_TRY_ASSIGN(auto it, ds.Iter(from, to));
  const TimePoint oldest = now - span;
  std::int64_t recent = 0;
  std::vector<std::string> cleared;  // keys, deleted once the walk's transaction has ended
  auto walked = [&]() -> Status {
    while (static_cast<double>(recent) <= threshold && it->Next()) {
      RequestAttempt attempt;
      TW_TRY(ReadJson(it->ValueView(), attempt));
      TW_TRY_ASSIGN(const TimePoint when, ParseRFC3339(attempt.When));
      if (when < oldest) {
        TW_TRY(ReadJson(it->KeyView(), cleared.emplace_back()));
      } else {
        ++recent;
      }
    }
    if (const Error* err = it->Err()) return *err;
    return Ok();
  }();
  auto closed = it->Close();
  TW_TRY(walked);
  TW_TRY(closed);
  if (recent == 0 && cleared.empty()) withoutAttempts.Keep(kindAndAddress, true);
  for (const auto& key : cleared) {
    TW_TRY(attemptsWatch().Noted([&] { return ds.Delete(key); }));
  }
  return static_cast<double>(recent) > threshold;
}

}  // namespace

Status InsertAttempt(std::string_view ipAddress, std::string_view requestType, double limit, TimePoint now) {
  if (unlimited(limit)) return Ok();
  const RequestAttempt attempt = attemptAt(ipAddress, requestType, now);
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kRateLimitDS));
  // Attempts arriving together share one commit: a flood of refused logons, each of which counts,
  // is then not one durable commit per request.
  return attemptsWatch().Noted(
      [&] { return ds.PutBatched(keyOf(requestType, ipAddress, attempt.When), attempt); });
}

Result<Check> OverLimit(std::string_view ipAddress, std::string_view requestType, double limit,
                        TimePoint now) {
  if (unlimited(limit)) return Check{};
  TW_TRY_ASSIGN(const bool over,
                countExceeds(ipAddress, requestType, std::max(limit, 1.0), window(limit), now));
  if (!over) return Check{};
  const std::int64_t wait = setting::Int64("RateLimitWait");
  return Check(NewFromErr(ErrExceededLimit, ToJsonValue(attemptAt(ipAddress, requestType, now))),
               std::chrono::seconds(std::max<std::int64_t>(wait, 0)));
}

Result<Check> AttemptRequest(std::string_view ipAddress, std::string_view requestType, double limit,
                             TimePoint now) {
  TW_TRY(InsertAttempt(ipAddress, requestType, limit, now));
  return OverLimit(ipAddress, requestType, limit, now);
}

namespace {

// The places held, by kind and address; kept apart from the stored attempts, in memory only.
struct Places {
  std::mutex lock;
  std::condition_variable freed;
  std::unordered_map<std::string, int> held;
};
Places& places() {
  static Places* p = new Places;  // never destroyed: request threads may outlive static destruction
  return *p;
}

}  // namespace

CheckPlace& CheckPlace::operator=(CheckPlace&& other) noexcept {
  if (this != &other) {
    GiveBack();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

CheckPlace CheckPlace::Take(std::string_view ipAddress, std::string_view requestType, double limit) {
  CheckPlace place;
  if (unlimited(limit)) return place;
  const int capacity = static_cast<int>(std::min(std::max(limit, 1.0), 1e6));
  std::string key = keyOf(requestType, ipAddress, "");
  Places& p = places();
  std::unique_lock hold(p.lock);
  p.freed.wait(hold, [&] {
    auto it = p.held.find(key);
    return it == p.held.end() || it->second < capacity;
  });
  ++p.held[key];
  place.key_ = std::move(key);
  return place;
}

void CheckPlace::GiveBack() {
  if (key_.empty()) return;
  Places& p = places();
  {
    std::lock_guard hold(p.lock);
    auto it = p.held.find(key_);
    if (it != p.held.end() && --it->second <= 0) p.held.erase(it);
  }
  key_.clear();
  p.freed.notify_all();
}

}  // namespace tarnwick::ratelimit
