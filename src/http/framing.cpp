#include "http/framing.h"

#include "http/detail.h"
#include "http/serve.h"

#include <algorithm>

namespace tarnwick::http::detail {

namespace {

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool BreaksLine(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// Appends "name: value\r\n" of fields the framing makes itself (valid names, values without breaks).
void AppendOwnField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// Appends "name: value\r\n" with line breaks in the value turned into spaces (no header injection).
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  std::size_t start = out.size() + name.size() + 2;
  AppendOwnField(out, name, value);
  if (std::none_of(value.begin(), value.end(), BreaksLine)) return;
  for (std::size_t i = start; i < start + value.size(); ++i) {
    if (BreaksLine(out[i])) out[i] = ' ';
  }
}

}  // namespace

Frame FrameReply(const FrameInput& in) {
  Frame f;
  int status = in.status < 100 || in.status > 999 ? 500 : in.status;
  bool keep_alive = in.keep_alive && !EqualFold(in.header->Get("Connection"), "close");
  bool body_allowed = BodyAllowedForStatus(status);

  f.head.reserve(256);
  f.head = "HTTP/1.1 ";
  f.head += std::to_string(status);
  f.head += ' ';
  f.head += StatusText(status);
  f.head += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : in.header->Fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    if (EqualFold(name, "Date")) has_date = true;
    AppendField(f.head, name, value);
  }
  if (!has_date && !in.date.empty()) AppendField(f.head, "Date", in.date);

  std::int64_t length = -1;
  if (in.declared >= 0 && (body_allowed || status == 304)) {
    length = in.declared;  // a 304 may repeat the length of the representation
    if (!in.head_request && body_allowed && in.written < in.declared) keep_alive = false;
  } else if (body_allowed && !(in.head_request && in.written == 0)) {
    length = in.written;
  }
  if (length >= 0) AppendOwnField(f.head, "Content-Length", std::to_string(length));
  if (!keep_alive) {
    AppendOwnField(f.head, "Connection", "close");
  } else if (!in.http11) {
    AppendOwnField(f.head, "Connection", "keep-alive");
  }
  f.head += "\r\n";
  f.send_body = body_allowed && !in.head_request;
  f.keep_alive = keep_alive;
  return f;
}

}  // namespace tarnwick::http::detail
