/*
 * Builds the XML text of a multistatus reply by appending to one string. The constructor writes
 * the opening of the document and Finish its end; between them, each response runs from
 * BeginResponse through its propstats or status to EndResponse. The order of calls is not checked,
 * so a wrong order gives malformed XML.
 */
#include "dav/multistatus.h"

namespace tarnwick::dav {

std::string StatusLine(int code) {
  std::string_view reason;
  switch (code) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 204:
      reason = "No Content";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    default:
      // An unlisted code still gives a complete line, such as "HTTP/1.1 418 Unknown".
      reason = "Unknown";
  }
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason);
}

Multistatus::Multistatus() {
  out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
}

void Multistatus::BeginResponse(std::string_view href) {
  out_ += "<D:response><D:href>";
  out_ += EscapeText(href);
  out_ += "</D:href>";
}

// Only `tail` is escaped here; escaping the head again would double its references. "/docs/", "x"
// and true give "/docs/x/".
void Multistatus::BeginResponse(std::string_view xmlHead, std::string_view tail, bool slash) {
  out_ += "<D:response><D:href>";
  out_ += xmlHead;
  AppendEscapedText(out_, tail);
  if (slash) out_ += '/';
  out_ += "</D:href>";
}

void Multistatus::Propstat(std::string_view props, int code) {
  // The two codes that a listing repeats are formatted once.
  static const std::string ok = StatusLine(200), missing = StatusLine(404);
  out_ += "<D:propstat><D:prop>";
  // Goes in as it stands, so the caller must have escaped it, as WriteProperty output is.
  out_ += props;
  out_ += "</D:prop><D:status>";
  out_ += code == 200 ? ok : code == 404 ? missing : StatusLine(code);
  out_ += "</D:status></D:propstat>";
}

void Multistatus::Status(int code) {
  out_ += "<D:status>" + StatusLine(code) + "</D:status>";
}

void Multistatus::Error(std::string_view xml) {
  out_ += "<D:error>";
  out_ += xml;
  out_ += "</D:error>";
}

void Multistatus::EndResponse() {
  out_ += "</D:response>";
}

std::string Multistatus::Finish() {
  out_ += "</D:multistatus>\n";
  return std::move(out_);
}

void WriteProperty(std::string& out, const Name& name, std::string_view value, std::string_view lang) {
  // OpenTag leaves the tag unclosed, so the language attribute can still be added before the
  // bracket.
  OpenTag(out, name);
  if (!lang.empty()) out += " xml:lang=\"" + EscapeAttribute(lang) + "\"";
  if (value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += value;
  CloseTag(out, name);
}

}  // namespace tarnwick::dav
