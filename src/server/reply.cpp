/*
 * Builds the replies that handlers send and reads the JSON input they receive. respondJsend checks
 * ready-made data, turns the reply into text and derives the HTTP status from its status word,
 * while respondJsendCompact is the short way for successful data that is already JSON text.
 * errHandled sorts an error into a 404, a client failure or a server error and sends the matching
 * reply. On the way in, jsonInput chooses between query string and body, and jsonInputView and
 * parseJSON build on it. Throughout, headers are set before the status, and the body comes last.
 */
#include "server/reply.h"

#include "http/serve.h"
#include "http/url.h"
#include "log/log.h"
#include "server/helpers.h"
#include "server/seams.h"
#include "setting/setting.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include <cstdint>
#include <limits>
#include <memory>

namespace tarnwick::server {

const Error Err404("Resource not found");
const Error ErrNoWritePermission("You do not have permission to write to this resource.");

namespace {

constexpr std::string_view kInternalError = "An internal server error has occurred";
constexpr std::string_view kFailuresMessage =
    "One or more item has failed. Check the individual failures for details.";

void jsonHeaders(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Content-Type", "application/json");
}

// Empty parts are left out, so a bare success gives {"status":"success"}. When both RawData and
// Data are set, RawData wins and Data is ignored.
std::string envelope(const JSend& reply) {
  // Written into one string: every API reply comes through here.
  std::string out;
  // Only an estimate: Data and Failures are not counted, so the string may still grow.
  out.reserve(64 + reply.RawData.size() + reply.Message.size());
  json_detail::Writer json(out);
  out += "{\"status\":";
  json.String(reply.Status);
  if (!reply.RawData.empty()) {
    out += ",\"data\":";
    json.Raw(reply.RawData);
  } else if (!reply.Data.is_null()) {
    out += ",\"data\":";
    json.Value(reply.Data);
  }
  if (!reply.Message.empty()) {
    out += ",\"message\":";
    json.String(reply.Message);
  }
  if (!reply.Failures.empty()) {
    out += ",\"failures\":[";
    for (size_t i = 0; i < reply.Failures.size(); ++i) {
      if (i > 0) out += ',';
      json.Value(FailJson(reply.Failures[i]));
    }
    out += ']';
  }
  out += '}';
  return out;
}

void plainNotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void log404(std::string_view url) {
  if (setting::Bool("Log404")) {
    log::NewEntry(log::kType404, fmt::format("Resource not found: {}", withoutSecrets(url)));
  }
}

}  // namespace

// A failure with neither text nor data becomes {}, so the failures array keeps one entry per
// failure.
boost::json::value FailJson(const Error& failure) {
  boost::json::object out;
  if (!failure.Text().empty()) out["message"] = failure.Text();
  if (!failure.Data().is_null()) out["data"] = failure.Data();
  return out;
}

void respondJsend(http::ResponseWriter& w, JSend reply) {
  jsonHeaders(w);
  if (!reply.Failures.empty() && reply.Message.empty()) reply.Message = kFailuresMessage;
  if (!reply.RawData.empty()) {
    // RawData goes into the envelope as it is, so bad text would spoil the whole reply. The check
    // runs before any status or body is written, while another reply can still be sent. That reply
    // carries no RawData, so the two functions do not call each other endlessly.
    if (Result<std::string_view> valid = ValidateJson(reply.RawData); !valid) {
      respondUnwritable(w, valid.error());
      return;
    }
  }
  std::string body = envelope(reply);
  if (reply.Status == "error") {
    w.WriteHeader(500);
  } else if (reply.Status == "fail") {
    w.WriteHeader(400);
  }
  (void)w.Write(body);
}

void respondUnwritable(http::ResponseWriter& w, const Error& err) {
  log::Error(err.Wrap("encoding a reply: "));
  respondJsend(w, JSend{"error", nullptr, "An internal error occurred, and we'll look into it.", {}});
}

// The data is sent unchecked, so the caller must pass one complete JSON value.
void respondJsendCompact(http::ResponseWriter& w, std::string_view compactData) {
  jsonHeaders(w);
  static constexpr std::string_view kHead = R"({"status":"success","data":)";
  // Short data is joined into one write, which costs less than three; longer data goes in three
  // pieces, which the writer gathers into one body, and is not copied here.
  static constexpr std::size_t kJoined = 2048;
  if (compactData.size() <= kJoined) {
    // Sized for the longest joined reply: 27 bytes of head, 2048 of data and the closing brace
    // make 2076. The text has no terminating zero, so its length is passed along.
    char body[kHead.size() + kJoined + 1];  // no allocation for the usual reply
    kHead.copy(body, kHead.size());
    compactData.copy(body + kHead.size(), compactData.size());
    body[kHead.size() + compactData.size()] = '}';
    (void)w.Write(std::string_view(body, kHead.size() + compactData.size() + 1));
    return;
  }
  if (!w.Write(kHead)) return;
  if (!w.Write(compactData)) return;
  (void)w.Write("}");
}

// Each path sends a reply and gives back true, so call it only with a real error in hand and write
// nothing more afterwards. Without `auth`, an empty one supplies the user name for the log.
bool errHandled(const Error& err, http::ResponseWriter& w, const Auth* auth) {
  static const Auth kNone;
  if (auth == nullptr) auth = &kNone;

  if (IsFail(err)) {
    // Must come before the general failure reply, which would answer 400 instead of 404.
    if (IsEqual(err, Err404)) {
      respond404JSON(w,
                     err.Data().is_string() ? std::string_view(err.Data().as_string()) : std::string_view());
    } else {
      respondJsend(w, JSend{"fail", err.Data(), err.Text(), {}});
    }
    return true;
  }
  // These kinds are answered as the client's failure, with status 400 and their own text, rather
  // than as a 500.
  if (err.Is(ErrorKind::JsonSyntax) || err.Is(ErrorKind::JsonType) || err.Is(ErrorKind::Protocol)) {
    Error failure = NewFromErr(err);
    log::Fail(failure, auth->UserName);
    respondJsend(w, JSend{"fail", nullptr, failure.Text(), {}});
    return true;
  }
  log::Error(err);
  // The log gets the full error either way; the setting only decides whether the client sees its
  // text.
  std::string message = setting::Bool("FullClientErrors") ? err.Text() : std::string(kInternalError);
  respondJsend(w, JSend{"error", nullptr, std::move(message), {}});
  return true;
}

void four04(http::ResponseWriter& w, http::Request& r) {
  if (r.Header.Get("Accept").find("text/html") != std::string_view::npos) {
    respond404Page(w, r);
    return;
  }
  respond404JSON(w, r.URL.String());
}

void respond404JSON(http::ResponseWriter& w, std::string_view url) {
  log404(url);
  jsonHeaders(w);
  w.WriteHeader(404);
  (void)w.Write("{\"status\":\"fail\",\"data\":" + WriteJson(std::string(url)) +
                ",\"message\":\"Resource not found\"}");
}

void respond404Page(http::ResponseWriter& w, http::Request& r) {
  log404(r.URL.String());
  std::string page = setting::String("404File");
  // Until the 404 status is written below, each problem with the configured page is logged and
  // answered with plain text, so the client still gets a 404.
  Result<seams::ResourceFile> file = seams::PublicResourceFile(page);
  if (!file) {
    log::Error(file.error());
    plainNotFound(w);
    return;
  }
  if (!file->publicReadable) {
    log::Error(Error("The 404File setting is pointing at a non-public file: " + page));
    plainNotFound(w);
    return;
  }
  Result<std::unique_ptr<http::Content>> content = http::OpenFileContent(file->path);
  if (!content) {
    log::Error(content.error());
    plainNotFound(w);
    return;
  }
  Result<std::uint64_t> size = (*content)->Size();
  if (!size) {
    log::Error(size.error());
    plainNotFound(w);
    return;
  }
  // Read the first block before committing to 404, so that a read error still gives the plain answer.
  std::string block(64 * 1024, '\0');
  std::uint64_t offset = 0;
  Result<std::size_t> n = (*content)->ReadAt(block.data(), block.size(), offset);
  if (!n) {
    log::Error(n.error());
    plainNotFound(w);
    return;
  }
  // From here on the status is fixed, so a later read error can only cut the page short.
  w.WriteHeader(404);
  // Each round writes the block already in hand, then reads the next. A file of 100,000 bytes read
  // in full blocks goes out as 65,536 and 34,464 bytes; the loop then stops because the offset has
  // reached the size. A read of zero bytes also ends it, should the file have shrunk.
  while (*n > 0 && offset < *size) {
    if (!w.Write(std::string_view(block.data(), *n))) return;
    offset += *n;
    n = (*content)->ReadAt(block.data(), block.size(), offset);
    if (!n) {
      log::Error(n.error());
      return;
    }
  }
}

// The URL travels as the error's data, which is where errHandled looks for it when it answers a
// 404.
Error four04Fail(std::string_view url) {
  return NewFromErr(Err404, boost::json::string(url));
}

void ds404(http::ResponseWriter& w, const data::Key& key) {
  jsonHeaders(w);
  w.WriteHeader(404);
  Result<std::string_view> valid = ValidateJson(key.Text());
  if (!valid) {
    log::Error(valid.error().Wrap("encoding a reply: "));
    return;
  }
  (void)w.Write("{\"status\":\"fail\",\"data\":" + CompactJson(*valid) +
                ",\"message\":\"Value not found for key\"}");
}

namespace {

Result<std::string> queryInput(const http::Request& r) {
  const std::string& raw = r.URL.RawQuery;
  Result<std::string> unescaped = http::QueryUnescape(raw);
  // The raw query is attached as data, so a failure can show the text that did not decode.
  if (!unescaped) return NewFromErr(unescaped.error(), boost::json::string(raw));
  return unescaped;
}

}  // namespace

Result<std::string> jsonInput(http::Request& r) {
  // A GET without a body (the usual one) carries its input in the query string.
  if (r.Method == "GET" && r.ContentLength == 0) return queryInput(r);
  // JSON input is held whole in memory: at most MaxFileMemory bytes of it (0 or less: no cap).
  std::int64_t cap = setting::Int64("MaxFileMemory");
  TW_TRY_ASSIGN(std::string body, r.Body().ReadAll(cap > 0 ? static_cast<std::size_t>(cap)
                                                           : std::numeric_limits<std::size_t>::max()));
  // A GET whose length was not 0 may still have an empty body, and then the query string counts.
  // Other methods get the empty string back.
  if (!body.empty() || r.Method != "GET") return body;
  return queryInput(r);
}

// The view may point into `room`, so `room` must outlive it and must not be reused while the view
// is needed.
Result<std::string_view> jsonInputView(http::Request& r, JsonInputRoom& room) {
  if (r.Method == "GET" && r.ContentLength == 0) {
    // If decoding into the small buffer does not work, control falls through to jsonInput, which
    // decodes again into a string or gives back the error.
    if (auto decoded = http::QueryUnescapeTo(r.URL.RawQuery, room.small)) return *decoded;
  }
  TW_TRY_ASSIGN(room.large, jsonInput(r));
  return std::string_view(room.large);
}

// Empty input succeeds without calling `decode`, so whatever it would fill keeps its earlier
// values. `decode` must not keep the view, because `room` ends with this call.
Status parseJSON(http::Request& r, const std::function<Status(std::string_view)>& decode) {
  JsonInputRoom room;
  TW_TRY_ASSIGN(const std::string_view input, jsonInputView(r, room));
  if (input.empty()) return Ok();
  return decode(input);
}

}  // namespace tarnwick::server
