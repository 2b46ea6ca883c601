// The text of a 207 Multi-Status reply, written as it is built. Property elements in DAV: use the
// root's "D" prefix; every other namespace is declared on the element that uses it.
#pragma once

#include "dav/xml.h"

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::dav {

// "HTTP/1.1 200 OK" for the codes a multistatus carries.
std::string StatusLine(int code);

class Multistatus {
 public:
  Multistatus();
  // Room for `bytes` more of text, so a long listing is not copied as it grows.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // Opens a <response> for `href` (already escaped as a URL path).
  void BeginResponse(std::string_view href);
  // The same for the href `head` + `tail` (+ "/" when `slash`), `head` already escaped as XML text:
  // the members of a listing share their folder's head.
  void BeginResponse(std::string_view xmlHead, std::string_view tail, bool slash);
  // One <propstat>: `props` is the text of the property elements.
  void Propstat(std::string_view props, int code);
  // A response-level <status> (for a response without propstats).
  void Status(int code);
  // A <responsedescription> or error element text of the current response (already XML).
  void Error(std::string_view xml);
  void EndResponse();
  // The text written so far, taken out (for a reply sent in parts); Finish gives the rest.
  std::string Take() { return std::exchange(out_, {}); }
  std::size_t Size() const { return out_.size(); }
  // The whole document; the writer is spent afterwards.
  std::string Finish();

  // A response with one status, for replies such as a failed member of a DELETE.
  void Response(std::string_view href, int code) {
    BeginResponse(href);
    Status(code);
    EndResponse();
  }

 private:
  std::string out_;
};

// A property element: with `value` (a fragment or escaped text) as its content, or empty.
void WriteProperty(std::string& out, const Name& name, std::string_view value = {},
                   std::string_view lang = {});

}  // namespace tarnwick::dav
