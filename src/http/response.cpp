/*
 * Completes reply headers, writes plain-text errors and records replies in memory. In the
 * recorder, Write, Flush and Finish lead to Commit, which runs once and copies the header;
 * WriteHeader only stores the status, so header fields may still change until then.
 */
#include "http/response.h"

#include "http/detail.h"
#include "http/sniff.h"

namespace tarnwick::http {

namespace detail {

const Error ErrBodyNotAllowed("http: request method or response status code does not allow body");

void CompleteHeader(Header& header, int status, std::string_view first) {
  if (!BodyAllowedForStatus(status) || first.empty()) return;
  // Bytes under a "Content-Encoding" are the encoded form, so sniffing them would not give the
  // content's type.
  if (header.Has("Content-Type") || header.Has("Content-Encoding")) return;
  header.Set("Content-Type", DetectContentType(first.substr(0, 512)));
}

}  // namespace detail

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier would describe the body this message replaces.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_ || committed_) return;
  code_ = status;
  wrote_header_ = true;
}

void ResponseRecorder::Commit(std::string_view first) {
  detail::CompleteHeader(header_, code_, first);
  sent_header_ = header_;
  committed_ = true;
}

Status ResponseRecorder::Write(std::string_view data) {
  // Commits before the status check, so the header is fixed even when the write is refused, as
  // with 304.
  if (!committed_) Commit(data);
  if (!detail::BodyAllowedForStatus(code_)) return detail::ErrBodyNotAllowed;
  if (!head_) body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  if (!committed_) Commit({});
  return Ok();
}

void ResponseRecorder::Finish() {
  if (!committed_) Commit({});
}

}  // namespace tarnwick::http
