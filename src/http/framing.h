// How a finished reply is framed on the wire: its status line, header fields, length and whether
// the connection stays open. Pure: no sockets, so it is tested by a table of cases.
#pragma once

#include "http/header.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http::detail {

struct FrameInput {
  int status = 200;
  const Header* header = nullptr;  // as completed at commit (Content-Type sniffed); required
  bool head_request = false;       // the request was HEAD: the body is counted, never sent
  bool http11 = true;              // HTTP/1.1 request; else HTTP/1.0
  bool keep_alive = true;          // the request and the connection allow another request
  std::int64_t declared = -1;      // Content-Length the handler set; -1 when none
  std::int64_t written = 0;        // body bytes the handler wrote (counted for HEAD)
  std::string_view date;           // "Date" value when the handler set none
};

struct Frame {
  std::string head;         // status line and fields, ending with the empty line
  bool send_body = false;   // the body bytes follow the head
  bool keep_alive = false;  // the connection may carry another request after this reply
};

// The whole body is known when a reply is framed, so it always carries a Content-Length (never
// chunked). A reply shorter than the length its handler declared is sent with that length and
// closes the connection, so the client sees it cut short. "Content-Length", "Transfer-Encoding"
// and "Connection" fields of the handler are replaced by the framing's own; line breaks in values
// become spaces and fields with invalid names are dropped.
// `room` is memory for the head (a string whose capacity is reused; its text is replaced).
Frame FrameReply(const FrameInput& in, std::string room = {});

}  // namespace tarnwick::http::detail
