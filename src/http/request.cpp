/*
 * Builds and resets requests, and reads cookies, credentials and form values from them. Form
 * parsing runs on demand and records its outcome in form_status_ and multipart_status_, so later
 * calls return without reading the consumed body again. ParseMultipartForm runs ParseForm first,
 * and the "Content-Type" decides which of the two reads the body. Recycle drops the outcomes
 * together with the values, or the next request would be given the previous one's result.
 */
#include "http/request.h"

#include "base/encoding.h"

#include <stdexcept>

namespace tarnwick::http {

namespace {

constexpr std::size_t kMaxFormBody = 10 << 20;
constexpr std::int64_t kDefaultMaxMemory = 32 << 20;

}  // namespace

Request::~Request() = default;

Request Request::Make(std::string_view method, std::string_view target, http::Header header,
                      std::string body) {
  Request r;
  r.Method = std::string(method);
  r.Target = std::string(target);
  auto url = ParseRequestTarget(target, method == "CONNECT");
  if (!url) throw std::invalid_argument("Request::Make: " + url.error().Text());
  r.URL = std::move(*url);
  // The "Host" field must be read here, before it is deleted and the header moved away.
  r.Host = !r.URL.Host.empty() ? r.URL.Host : std::string(header.Get("Host"));
  if (r.Host.empty()) r.Host = "example.com";
  header.Del("Host");
  r.Header = std::move(header);
  r.RemoteAddr = "192.0.2.1:1234";
  // Taken before the body is moved from on the next line.
  r.ContentLength = static_cast<std::int64_t>(body.size());
  r.body_ = http::Body(StringBody(std::move(body)));
  return r;
}

void Request::Recycle() {
  body_ = http::Body();
  form_ = Values();
  post_form_ = Values();
  form_status_.reset();
  multipart_status_.reset();
  // Destroying the form removes its temporary files; a pointer obtained from MultipartForm() is
  // dangling from here on.
  multipart_.reset();
  Method.clear();
  Target.clear();
  URL.Clear();
  Proto.assign("HTTP/1.1");
  ProtoMajor = 1;
  ProtoMinor = 1;
  Header.Truncate(0);
  Host.clear();
  RemoteAddr.clear();
  ContentLength = 0;
  TLS = false;
  // Has to be set again for the next request, else its multipart files go to the system's folder.
  TempDir.clear();
}

void Request::SetBody(std::unique_ptr<BodySource> source) {
  // Recorded form outcomes are not reset, so a body must be set before the form parsers run.
  body_ = http::Body(std::move(source));
}

std::vector<http::Cookie> Request::Cookies() const {
  return ReadCookies(Header);
}

std::optional<http::Cookie> Request::Cookie(std::string_view name) const {
  for (auto& cookie : ReadCookies(Header)) {
    if (cookie.Name == name) return cookie;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string_view auth = Header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !EqualFold(auth.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = Base64DecodeString(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain more: "user:a:b" gives "user" and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Status Request::ParseForm() {
  if (form_status_) return *form_status_;
  Status status = Ok();
  // With another method or type the body stays unread, left to ParseMultipartForm or the handler,
  // and only the query is parsed.
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    std::map<std::string, std::string> params;
    auto type = ParseMediaType(Header.Get("Content-Type"), params);
    if (type && *type == "application/x-www-form-urlencoded") {
      auto text = body_.ReadAll(kMaxFormBody);
      if (!text) {
        status = text.error();
      } else {
        status = ParseQuery(*text, post_form_);
      }
    }
  }
  // Body values go in first: body "a=1" with query "a=2" gives form_ the values 1, 2 for "a",
  // while post_form_ has only 1.
  form_ = post_form_;
  Values query;
  Status query_status = ParseQuery(URL.RawQuery, query);
  // An error in the body takes precedence over one in the query.
  if (status && !query_status) status = query_status;
  for (const auto& [key, values] : query.Map()) {
    for (const auto& value : values) form_.Add(key, value);
  }
  form_status_ = status;
  return status;
}

Status Request::ParseMultipartForm(std::int64_t max_memory) {
  if (multipart_status_) return *multipart_status_;
  Status form_status = ParseForm();
  // Each exit below goes through this, so a failure is remembered as well as a success.
  auto finish = [&](Status s) {
    multipart_status_ = s;
    return s;
  };
  std::map<std::string, std::string> params;
  auto type = ParseMediaType(Header.Get("Content-Type"), params);
  if (!type || *type != "multipart/form-data") return finish(ErrNotMultipart);
  auto boundary = params.find("boundary");
  if (boundary == params.end() || boundary->second.empty()) return finish(ErrMissingBoundary);
  auto form = ReadMultipartForm(body_, boundary->second, max_memory, TempDir);
  if (!form) return finish(form.error());
  multipart_ = std::move(*form);
  for (const auto& [key, values] : multipart_->Value) {
    for (const auto& value : values) {
      form_.Add(key, value);
      post_form_.Add(key, value);
    }
  }
  // A malformed query or other ParseForm error is still reported, although the multipart form was
  // read and is available.
  return finish(form_status);
}

std::string Request::FormValue(std::string_view key) {
  // For a request that is not multipart this ends in ErrNotMultipart, but ParseForm has run by
  // then, so form_ is filled.
  if (!multipart_status_) (void)ParseMultipartForm(kDefaultMaxMemory);
  if (!form_status_) (void)ParseForm();
  return std::string(form_.Get(key));
}

}  // namespace tarnwick::http
