// Replies of the API: the JSend envelope, the error reply, the not-found answers, and reading the
// JSON input of a request. Every routine here writes a whole reply or nothing; safe from any thread
// for distinct writers.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "data/key.h"
#include "http/request.h"
#include "http/response.h"
#include "server/auth.h"

#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

// Process-wide errors that handlers turn into failures with NewFromErr.
extern const Error Err404;                // "Resource not found"
extern const Error ErrNoWritePermission;  // "You do not have permission to write to this resource."

// The reply envelope, written as "status", "data" (left out when null), "message" (left out when
// empty) and "failures" (left out when empty; each a failure's JSON form), in that order.
struct JSend {
  std::string Status;  // "success", "fail" or "error"
  boost::json::value Data = nullptr;
  std::string Message;
  std::vector<Error> Failures;
  // JSON text written as "data" in place of `Data` when not empty, compacted but otherwise as it came
  // (datastore values keep their exact form). Must be one valid JSON value.
  std::string RawData;
};

// The JSON form of a failure: "message" and "data", each left out when empty.
boost::json::value FailJson(const Error& failure);

// Writes `reply` with "Cache-Control: no-cache" and "Content-Type: application/json"; status 500
// for "error", 400 for "fail", and for "success" the status the handler chose (200 by default).
// A reply that cannot be encoded (RawData that is not JSON) is logged and answered as an "error".
void respondJsend(http::ResponseWriter& w, JSend reply);
// The "error" reply that respondJsend gives for data that is not JSON; `err` says why and is logged.
void respondUnwritable(http::ResponseWriter& w, const Error& err);
// The "success" reply of respondJsend with `compactData` as its data: JSON text that is already
// checked and compacted as the envelope writes it (data::AppendCompactJson), sent as it stands.
void respondJsendCompact(http::ResponseWriter& w, std::string_view compactData);
// The "success" reply of respondJsend with `data` (a record, or any type ToJsonValue takes) as its
// data, written straight from the value: the same text, without building a JSON tree first.
template <class T>
void respondJsendOf(http::ResponseWriter& w, const T& data) {
  std::string text;
  text.reserve(256);
  json_detail::Writer writer(text);
  json_detail::Write(writer, data);
  respondJsendCompact(w, text);
}

// No error: gives false and writes nothing. Otherwise answers it and gives true: a failure as
// "fail" (400; Err404 failures as the JSON not-found reply), a JSON reader or protocol error as a
// logged "fail", anything else as a logged "error" (500) with its text hidden unless
// FullClientErrors is set. `auth` may be null (no one signed in).
bool errHandled(const Error& err, http::ResponseWriter& w, const Auth* auth);
template <class T>
bool errHandled(const Result<T>& result, http::ResponseWriter& w, const Auth* auth) {
  if (result.has_value()) return false;
  return errHandled(result.error(), w, auth);
}

// The not-found answer: the 404 page for browsers ("Accept" holds "text/html"), else the JSON one.
void four04(http::ResponseWriter& w, http::Request& r);
// 404 with the JSend "fail" body, message "Resource not found" and `url` as data.
void respond404JSON(http::ResponseWriter& w, std::string_view url);
// 404 with the public file that the 404File setting names; the plain not-found answer whenever that
// file cannot be served (the reason is logged).
void respond404Page(http::ResponseWriter& w, http::Request& r);
// The failure that errHandled answers as the JSON not-found reply for `url`.
Error four04Fail(std::string_view url);
// 404 with the JSend "fail" body, message "Value not found for key" and the key (its JSON text, as
// it stands) as data. A key that is not one JSON value is logged and leaves the body empty.
void ds404(http::ResponseWriter& w, const data::Key& key);

// The JSON input of a request: the body, or for a GET with an empty body the URL-unescaped query
// string (a bad escape is a failure with the raw query as data). Empty input gives an empty text.
// A body over MaxFileMemory bytes is a protocol error ("http: request body too large").
Result<std::string> jsonInput(http::Request& r);
// Room for the JSON input of a request as jsonInputView holds it: a short query string decoded
// into `small`, any other input in `large`.
struct JsonInputRoom {
  char small[256];
  std::string large;
};
// The text jsonInput gives, with the same errors, as a view into `room` (valid while it lives): a
// short query string is decoded without an allocation.
Result<std::string_view> jsonInputView(http::Request& r, JsonInputRoom& room);
// Reads the JSON input into `target` through `decode` (called only for non-empty input); decoding
// errors are given back as they are.
Status parseJSON(http::Request& r, const std::function<Status(std::string_view)>& decode);
// Reads the JSON input into a record (or any type ReadJson takes); `target` is untouched when the
// input is empty. Member names match without regard to case; malformed text is ErrorKind::JsonSyntax,
// a member of the wrong type ErrorKind::JsonType.
template <class T>
Status parseJSON(http::Request& r, T& target) {
  return parseJSON(r, [&](std::string_view text) { return ReadJson(text, target); });
}

}  // namespace tarnwick::server
