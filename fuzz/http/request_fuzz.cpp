// Feeds bytes to the request header parser the server uses, then through the request's own parsing
// (target, query, cookies, forms, basic credentials) and content serving with its headers.
#include "http/request.h"
#include "http/serve.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>

using namespace tarnwick::http;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(65536);
  boost::beast::error_code ec;
  parser.eager(true);
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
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
  return 0;
}
