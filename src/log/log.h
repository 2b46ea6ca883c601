// The event log: the server's own record of errors, client failures, authentication events,
// not-found requests and faults, kept in the core datastore "core/log.ds" ordered by time.
//
// Entries are keyed by "<when>_<type>" (a JSON string), so they sort by time text, then type, and
// two entries of one type within one second share a key: the later replaces the earlier.
// Every function is safe to call from any thread. Writing never fails its caller: what cannot be
// stored (the file cannot be opened, or is damaged) goes to standard error.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::log {

// Entry types written by the server itself.
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeFailure = "failure";
inline constexpr std::string_view kTypeAuthentication = "authentication";
inline constexpr std::string_view kType404 = "404";
inline constexpr std::string_view kTypeServerError = "server error";
inline constexpr std::string_view kTypeRuntimeError = "Runtime Error";

// One entry. JSON members "when", "type", "log", in that order, none ever left out.
struct Log {
  std::string When;  // RFC 3339, local time, whole seconds
  std::string Type;
  std::string Log;

  bool operator==(const struct Log&) const = default;
};

TW_JSON_RECORD(Log, Member("when", &Log::When), Member("type", &Log::Type), Member("log", &Log::Log));

// A query; every member is optional. JSON members "type", "from", "to", "skip", "limit", "order".
struct Iter {
  std::string Type;        // only entries of exactly this type; empty means all
  RawJson From;            // raw JSON text compared with stored keys as bytes; empty: the first key
  RawJson To;              // likewise; empty: the last key
  std::int64_t Skip = 0;   // matching entries to pass over
  std::int64_t Limit = 0;  // 0 or less: no limit
  std::string Order;       // "asc", "dsc" or empty
};
// Read from text, "from" and "to" keep their exact source text; absent bounds are written as null.
TW_JSON_RECORD(Iter, Member("type", &Iter::Type), Member("from", &Iter::From), Member("to", &Iter::To),
               Member("skip", &Iter::Skip), Member("limit", &Iter::Limit), Member("order", &Iter::Order));

// Stores one entry of `type` stamped with the current time; never fails.
void NewEntry(std::string_view type, std::string_view entry);

// Logs a server error as an "error" entry when `LogErrors` is true (and first to the system log
// when `LogErrorsToSyslog` is true too).
void Error(const tarnwick::Error& err);

// Logs a client failure as a "failure" entry when `LogFailures` is true:
// "Who: <user>, Message: <message>  Data: <data as JSON>" ("Who: ..., " only for a user).
void Fail(const tarnwick::Error& failure, std::string_view user_name);

// The entries the query selects, in walk order. Datastore errors are given back; an order other
// than "asc", "dsc" or "" is the failure "Invalid Order specified" with the query as data.
Result<std::vector<Log>> Get(const Iter& iter);

// A logger for the HTTP server's own messages: each message becomes a "server error" entry (ending
// in a line feed) when `LogServerErrors` is true. The function never fails nor throws, and may be
// copied freely.
std::function<void(std::string_view)> TWLogger();

// Writes the error's text and a line end to standard error, and to syslog(3) at LOG_ERR.
void SyslogError(const tarnwick::Error& err);

}  // namespace tarnwick::log
