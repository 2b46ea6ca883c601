// Per-address rate limits, kept in the core datastore "core/ratelimit.ds" so they survive a restart.
//
// Each counted request is an attempt keyed by kind + "_" + address + "_" + time (RFC 3339 with
// nanoseconds, local time), so one kind and address lie together. A limit is a number of requests per
// minute and may be fractional: at 1 or more, a request is over the limit when more than `limit`
// attempts fall within the last minute; below 1, the window is one minute divided by the limit (0.5:
// two minutes) and a request is over when more than one attempt falls within it; 0 or less means no
// limit (nothing is recorded, nothing refused). A check reads only its own kind and address, stops
// reading once its verdict is decided (so under a flood from one address a check reads about `limit`
// attempts beside the old ones it clears) and deletes the attempts it read that have left the window.
// Nothing here waits: a refusal says how long the caller should hold the request before answering it,
// which the server does with a timer. All functions are safe from any thread. Each thread remembers
// the kinds and addresses it found without any stored attempt, until a write here or a replaced file
// makes that stale (data/core_cache.h); write the file only through this library.
// Times are taken as `now`, the present unless given.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::ratelimit {

// Kinds of request counted by request authentication.
inline constexpr std::string_view kAuthentication = "authentication";  // failed logons
inline constexpr std::string_view kPublicWrite = "publicWriteLimit";   // writes by the public

// "Maximum request limit has been reached. Please try again later.": a refusal is a failure made
// from it (`NewFromErr`) whose data is the refused attempt; recognise it with `IsEqual`.
extern const Error ErrExceededLimit;

// One recorded request: "ipAddress" and "type" left out when empty, "when" always written.
struct RequestAttempt {
  std::string IPAddress;
  std::string When;  // RFC 3339 with up to nine digits of fraction, local time
  std::string Type;
};
TW_JSON_RECORD(RequestAttempt, Member("ipAddress", &RequestAttempt::IPAddress, OmitEmpty),
               Member("when", &RequestAttempt::When), Member("type", &RequestAttempt::Type, OmitEmpty));

// The outcome of a check. When the request is over its limit, `refusal` is the failure to answer it
// with, after holding it for `delay` ("RateLimitWait" in whole seconds; zero when that is 0 or less).
struct Check {
  Check() = default;  // not over the limit
  Check(Error failure, std::chrono::seconds wait) : refusal(std::move(failure)), delay(wait) {}

  std::optional<Error> refusal;
  std::chrono::seconds delay{0};

  bool Over() const noexcept { return refusal.has_value(); }
};

// Records one attempt of `requestType` from `ipAddress`, unless `limit` is 0 or less.
Status InsertAttempt(std::string_view ipAddress, std::string_view requestType, double limit,
                     TimePoint now = std::chrono::system_clock::now());
// Whether `ipAddress` is over `limit` for `requestType` with the attempts already recorded.
// Datastore and decoding errors come back as errors.
Result<Check> OverLimit(std::string_view ipAddress, std::string_view requestType, double limit,
                        TimePoint now = std::chrono::system_clock::now());
// `InsertAttempt`, then `OverLimit`: the request's own attempt counts.
Result<Check> AttemptRequest(std::string_view ipAddress, std::string_view requestType, double limit,
                             TimePoint now = std::chrono::system_clock::now());

// A place among the checks of one kind and address that take their time (a password compared with
// bcrypt): a check first recorded only once it has failed would otherwise let every concurrent request
// pass the limit before the first failure is recorded. At most `max(1, limit)` requests of a kind and
// address hold a place at once; `Take` waits for one. The holder checks the limit again (`OverLimit`)
// once it has its place, and gives the place back only after recording its failed attempt, so the
// checks that pass stay within the limit plus the places. Move-only; the place is given back when
// the holder is destroyed.
class CheckPlace {
 public:
  CheckPlace() = default;
  CheckPlace(CheckPlace&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  CheckPlace& operator=(CheckPlace&& other) noexcept;
  CheckPlace(const CheckPlace&) = delete;
  CheckPlace& operator=(const CheckPlace&) = delete;
  ~CheckPlace() { GiveBack(); }

  // Waits for a place of `requestType` from `ipAddress`. Without a limit there is nothing to hold.
  static CheckPlace Take(std::string_view ipAddress, std::string_view requestType, double limit);
  void GiveBack();

 private:
  std::string key_;  // empty: no place held
};

}  // namespace tarnwick::ratelimit
