// Placeholder bodies; replaced module by module.
#include "http/body.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/mime.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "http/serve.h"
#include "http/server.h"
#include "http/sniff.h"
#include "http/url.h"

namespace tarnwick::http {
namespace {
// Gives the one fixed error that the bodies below use to fail: it converts to both Status and
// Result, so callers take their ordinary error path. ResponseRecorder::Flush is the one fallible
// body that reports success instead.
Error Todo() {
  return Error("not built yet");
}
}  // namespace

// The empty view points at no storage, so it can't dangle, but its data() is null and must not be
// handed on as a C string.
std::string_view Header::Get(std::string_view) const {
  return {};
}
std::vector<std::string> Header::Values(std::string_view) const {
  return {};
}
bool Header::Has(std::string_view) const {
  return false;
}
void Header::Set(std::string_view, std::string_view) {}
void Header::Add(std::string_view, std::string_view) {}
void Header::Del(std::string_view) {}
bool EqualFold(std::string_view a, std::string_view b) noexcept {
  return a == b;
}
std::string_view Values::Get(std::string_view) const {
  return {};
}
bool Values::Has(std::string_view) const {
  return false;
}
void Values::Set(std::string, std::string) {}
void Values::Add(std::string, std::string) {}
void Values::Del(std::string_view) {}
std::string Values::Encode() const {
  return {};
}

std::string URL::EscapedPath() const {
  return Path;
}
std::string URL::String() const {
  return Path;
}
Values URL::Query() const {
  return {};
}
Result<URL> ParseRequestTarget(std::string_view, bool) {
  return Todo();
}
Status ParseQuery(std::string_view, Values&) {
  return Todo();
}
Result<std::string> QueryUnescape(std::string_view) {
  return Todo();
}
Result<std::string> PathUnescape(std::string_view) {
  return Todo();
}
// The result is an owned copy, so it stays valid after the memory behind `t` is gone.
std::string QueryEscape(std::string_view t) {
  return std::string(t);
}
std::string PathEscape(std::string_view t) {
  return std::string(t);
}

std::string Cookie::String() const {
  return {};
}
std::vector<Cookie> ReadCookies(const Header&) {
  return {};
}
void SetCookie(ResponseWriter&, const Cookie&) {}

Body::Body() = default;
// Takes over the source and leaves the caller's pointer null.
Body::Body(std::unique_ptr<BodySource> s) : source_(std::move(s)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
// Defaulted here rather than in the class, so the code that deletes a BodySource is generated
// where that type must be complete.
Body::~Body() = default;
Result<std::size_t> Body::Read(char*, std::size_t) {
  return Todo();
}
Result<std::string> Body::ReadAll(std::size_t) {
  return Todo();
}
// A null pointer is the only signal here, since the return type carries no error; test it before
// use.
std::unique_ptr<BodySource> StringBody(std::string) {
  return nullptr;
}

// A const at namespace scope is private to its source file unless an extern declaration came
// first, so the header that declares these errors must be included above them.
const Error ErrNotMultipart("request Content-Type isn't multipart/form-data", ErrorKind::Protocol);
const Error ErrMissingBoundary("no multipart boundary param in Content-Type", ErrorKind::Protocol);
const Error ErrMessageTooLarge("multipart: message too large", ErrorKind::Protocol);
// The map is left exactly as the caller passed it.
Result<std::string> ParseMediaType(std::string_view, std::map<std::string, std::string>&) {
  return Todo();
}
Result<std::unique_ptr<BodySource>> FileHeader::Open() const {
  return Todo();
}
MultipartForm::~MultipartForm() = default;
void MultipartForm::RemoveAll() {}
// A Body can be moved but not copied, so `body_` refers to the caller's object, which must outlive
// the reader.
MultipartReader::MultipartReader(Body& body, std::string) : body_(body) {}
Result<bool> MultipartReader::NextPart(Part&) {
  return Todo();
}
Result<std::size_t> MultipartReader::Read(char*, std::size_t) {
  return Todo();
}
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(Body&, std::string_view, std::int64_t) {
  return Todo();
}

Request::~Request() = default;
Request Request::Make(std::string_view, std::string_view, http::Header, std::string) {
  return {};
}
// The source is passed by value, so ownership ends with this call and the source is destroyed.
void Request::SetBody(std::unique_ptr<BodySource>) {}
std::vector<http::Cookie> Request::Cookies() const {
  return {};
}
// This method shares its name with the type, so inside the class the type has to be written
// http::Cookie. An empty optional means no such cookie, which differs from a cookie with an empty
// value.
std::optional<http::Cookie> Request::Cookie(std::string_view) const {
  return {};
}
// An empty optional stands for no credentials, unlike a pair of two empty strings.
std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  return {};
}
Status Request::ParseForm() {
  return Todo();
}
Status Request::ParseMultipartForm(std::int64_t) {
  return Todo();
}
std::string Request::FormValue(std::string_view) {
  return {};
}

void WriteError(ResponseWriter&, std::string_view, int) {}
void ResponseRecorder::WriteHeader(int) {}
Status ResponseRecorder::Write(std::string_view) {
  return Todo();
}
// Succeeds although Write fails: Write accepts no bytes, so none are waiting to be flushed.
Status ResponseRecorder::Flush() {
  return Ok();
}
void ResponseRecorder::Finish() {}

std::string_view StatusText(int) {
  return {};
}
void Redirect(ResponseWriter&, const Request&, std::string_view, int) {}
void NotFound(ResponseWriter&, const Request&) {}
Result<std::unique_ptr<Content>> OpenFileContent(const std::string&) {
  return Todo();
}
std::unique_ptr<Content> StringContent(std::string) {
  return nullptr;
}
void ServeContent(ResponseWriter&, const Request&, std::string_view, std::chrono::system_clock::time_point,
                  Content&) {}
std::string FormatHTTPDate(std::chrono::system_clock::time_point) {
  return {};
}
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view) {
  return Todo();
}
// Answers with the header's fallback type for any input, without looking at the bytes.
std::string DetectContentType(std::string_view) {
  return "application/octet-stream";
}
std::string TypeByExtension(std::string_view) {
  return {};
}

const Error ErrServerClosed("http: Server closed");
// Completes the nested type. It must stand above the constructor and destructor, because an owning
// pointer to Impl can only be destroyed where Impl is complete.
struct Server::Impl {};
Server::Server(ServerOptions) {}
Server::~Server() = default;
Status Server::Listen() {
  return Todo();
}
// No listener can be reached on port 0, so the value reads as "not bound".
std::uint16_t Server::Port() const {
  return 0;
}
Status Server::ListenAndServe() {
  return Todo();
}
Status Server::ListenAndServeTLS(const std::string&, const std::string&) {
  return Todo();
}
void Server::Close() {}

}  // namespace tarnwick::http
