// Feeds bytes to the request parser the server uses, with the server's default limits (a header of
// up to 1 MiB), then through the request's own parsing (target, query, cookies, forms, basic
// credentials), content serving with its conditional and range headers, and a redirect.
// Run with -max_len of at least 1 MiB so that inputs reach those limits.
#include "http/range.h"
#include "http/request.h"
#include "http/serve.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace tarnwick::http;
namespace bhttp = boost::beast::http;

namespace {

// What must hold of any selection: ranges lie within the content, are not empty, and add up to
// no more than it.
void CheckRanges(std::string_view field, std::uint64_t size) {
  RangeSelection selection = SelectRanges(field, size);
  if (selection.outcome != RangeOutcome::Ranges) {
    if (!selection.ranges.empty()) std::abort();
    return;
  }
  if (selection.ranges.empty()) std::abort();
  std::uint64_t left = size;
  for (const ByteRange& range : selection.ranges) {
    if (range.length == 0 || range.start >= size || range.length > size - range.start) std::abort();
    if (range.length > left) std::abort();
    left -= range.length;
  }
}

// A date that parses formats as a date that parses to the same second.
void CheckDate(std::string_view text) {
  auto t = tarnwick::ParseHTTPDate(text);
  if (!t) return;
  auto again = tarnwick::ParseHTTPDate(tarnwick::FormatHTTPDate(*t));
  if (!again || *again != *t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(4 << 20);
  boost::beast::error_code ec;
  parser.eager(true);
  try {
    parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  } catch (const std::length_error&) {
    // Beast's fields refuse a name or value of 64 KiB or more by throwing; a connection answers
    // that as a refused request, so it is refused input here.
    return 0;
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  Header header;
  for (const auto& field : msg) header.Add(field.name_string(), field.value());
  auto url = ParseRequestTarget(msg.target(), msg.method_string() == "CONNECT");
  if (!url) return 0;
  Request r = Request::Make(msg.method_string(), msg.target(), header, msg.body());
  (void)r.URL.String();
  (void)r.URL.Query();
  (void)r.Cookies();
  (void)r.BasicAuth();
  (void)r.FormValue("a");
  ResponseRecorder w;
  w.Header().Set("ETag", "\"x\"");
  auto content = StringContent("0123456789");
  ServeContent(w, r, "f.txt", std::chrono::system_clock::from_time_t(1136214245), *content);
  ResponseRecorder redirect;
  Redirect(redirect, r, r.URL.RawQuery, 302);
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{size}, ~std::uint64_t{0}}) {
    CheckRanges(r.Header.Get("Range"), size);
  }
  for (const char* name : {"If-Modified-Since", "If-Unmodified-Since", "If-Range", "Date"}) {
    CheckDate(r.Header.Get(name));
  }
  return 0;
}
