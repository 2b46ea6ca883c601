#include "http/serve.h"

#include "base/path.h"

#include "http/mime.h"
#include "http/sniff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace tarnwick::http {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsZeroTime(Clock::time_point t) {
  return t.time_since_epoch().count() == 0;
}

std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entity-tag at the front of `s` ("xyz" or W/"xyz"), or empty; `rest` is what follows.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = TrimOWS(s);
  std::size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) break;
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

enum class Cond { None, True, False };

// True when `list` (an If-Match or If-None-Match value) names `etag`: "*", the exact value (the
// caller's tags may be bare, unquoted digests), or an entity-tag of the list.
bool ListMatches(std::string_view list, std::string_view etag, bool weak) {
  std::string_view whole = TrimOWS(list);
  if (whole == "*") return true;
  if (!etag.empty() && whole == etag) return true;
  std::string_view buf = list;
  while (!buf.empty()) {
    buf = TrimOWS(buf);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return true;
    std::string_view rest;
    std::string_view tag = ScanETag(buf, rest);
    if (tag.empty()) break;
    if (weak ? WeakMatch(tag, etag) : StrongMatch(tag, etag)) return true;
    buf = rest;
  }
  return false;
}

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  std::string_view im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return ListMatches(im, etag, false) ? Cond::True : Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& r, Clock::time_point modtime) {
  std::string_view ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return ListMatches(inm, etag, true) ? Cond::False : Cond::True;
}

Cond CheckIfModifiedSince(const Request& r, Clock::time_point modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string_view ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::False : Cond::True;
}

Cond CheckIfRange(const Request& r, std::string_view etag, Clock::time_point modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string_view ir = TrimOWS(r.Header.Get("If-Range"));
  if (ir.empty()) return Cond::None;
  if (!etag.empty() && ir == etag) return Cond::True;
  std::string_view rest;
  std::string_view tag = ScanETag(ir, rest);
  if (!tag.empty()) return StrongMatch(tag, etag) ? Cond::True : Cond::False;
  if (IsZeroTime(modtime)) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::False;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::True : Cond::False;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string ContentRange(std::uint64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

bool ParseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

RangeError ParseRange(std::string_view s, std::uint64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeError::Invalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view start = TrimOWS(ra.substr(0, dash));
      std::string_view end = TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        std::uint64_t n;
        if (!ParseUint(end, n)) return RangeError::Invalid;
        if (n == 0 || size == 0) {
          no_overlap = true;  // an empty suffix selects nothing
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        std::uint64_t first;
        if (!ParseUint(start, first)) return RangeError::Invalid;
        std::uint64_t last = 0;
        bool has_end = !end.empty();
        if (has_end && (!ParseUint(end, last) || last < first)) return RangeError::Invalid;
        if (first >= size) {
          no_overlap = true;
        } else {
          r.start = first;
          if (!has_end || last >= size) last = size - 1;
          r.length = last - first + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

std::string RandomBoundary() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Copies `length` bytes from `offset` of `content` to `w`; false when reading or writing failed.
bool CopyRange(ResponseWriter& w, Content& content, std::uint64_t offset, std::uint64_t length) {
  if (int fd = content.FileDescriptor(); fd >= 0 && length > 0) {
    if (auto sent = w.SendFile(fd, offset, length)) return sent->has_value();
  }
  thread_local std::vector<char> buf(64 << 10);  // reused: no allocation per reply
  while (length > 0) {
    auto n = content.ReadAt(buf.data(), std::min<std::uint64_t>(length, buf.size()), offset);
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    offset += *n;
    length -= *n;
  }
  return true;
}

class FileContent : public Content {
 public:
  explicit FileContent(int fd) : fd_(fd) {}
  ~FileContent() override { ::close(fd_); }
  int FileDescriptor() const override { return fd_; }
  Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::System("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::System("read", errno);
    }
  }

 private:
  int fd_;
};

class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string data) : data_(std::move(data)) {}
  Result<std::uint64_t> Size() override { return data_.size(); }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    if (offset >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(size, data_.size() - offset);
    std::memcpy(data, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_text, int code) {
  std::string url(url_text);
  // Only a target without scheme and host is made absolute and cleaned.
  bool has_scheme = false;
  {
    auto colon = url.find(':');
    auto slash = url.find('/');
    has_scheme = colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
                 std::isalpha(static_cast<unsigned char>(url[0]));
  }
  bool has_host = url.rfind("//", 0) == 0;
  if (!has_scheme && !has_host) {
    std::string oldpath = r.URL.Path.empty() ? "/" : r.URL.Path;
    if (url.empty() || url[0] != '/') {
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = Clean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Header& h = w.Header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.Method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(code)));
  }
}

void NotFound(ResponseWriter& w, const Request&) {
  WriteError(w, "404 page not found", 404);
}

Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open", errno);
  return std::unique_ptr<Content>(std::make_unique<FileContent>(fd));
}

std::unique_ptr<Content> StringContent(std::string data) {
  return std::make_unique<MemoryContent>(std::move(data));
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modtime,
                  Content& content) {
  Header& h = w.Header();
  if (!IsZeroTime(modtime)) h.Set("Last-Modified", FormatHTTPDate(modtime));
  std::string etag(h.Get("Etag"));

  Cond cond = CheckIfMatch(r, etag);
  if (cond == Cond::None) cond = CheckIfUnmodifiedSince(r, modtime);
  if (cond == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (CheckIfNoneMatch(r, etag)) {
    case Cond::False:
      if (r.Method == "GET" || r.Method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::None:
      if (CheckIfModifiedSince(r, modtime) == Cond::False) {
        WriteNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string_view range_header = r.Header.Get("Range");
  if (!range_header.empty() && CheckIfRange(r, etag, modtime) == Cond::False) range_header = {};

  std::string ctype;
  if (!h.Has("Content-Type")) {
    auto dot = name.rfind('.');
    auto slash = name.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      char buf[512];
      auto n = content.ReadAt(buf, sizeof buf, 0);
      if (!n) {
        WriteError(w, n.error().Text(), 500);
        return;
      }
      std::size_t got = *n;
      while (*n > 0 && got < sizeof buf) {
        n = content.ReadAt(buf + got, sizeof buf - got, got);
        if (!n) {
          WriteError(w, n.error().Text(), 500);
          return;
        }
        got += *n;
      }
      ctype = DetectContentType(std::string_view(buf, got));
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = std::string(h.Get("Content-Type"));
  }

  auto size_result = content.Size();
  if (!size_result) {
    WriteError(w, size_result.error().Text(), 500);
    return;
  }
  std::uint64_t size = *size_result;
  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    switch (ParseRange(range_header, size, ranges)) {
      case RangeError::None:
        break;
      case RangeError::NoOverlap:
        if (size == 0) {
          ranges.clear();  // nothing to select from: the whole (empty) content
          break;
        }
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        WriteError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::Invalid:
        WriteError(w, "invalid range", 416);
        return;
    }
  }
  std::uint64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  if (sum > size) ranges.clear();  // ranges that add up to more than the content: send it whole

  int code = 200;
  std::uint64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      part_heads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                       i == 0 ? "" : "\r\n", boundary, ranges[i].ContentRange(size), ctype));
      send_size += part_heads.back().size() + ranges[i].length;
    }
    send_size += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges.empty()) {
    (void)CopyRange(w, content, 0, size);
  } else if (ranges.size() == 1) {
    (void)CopyRange(w, content, ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!w.Write(part_heads[i])) return;
      if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
  }
}

std::string FormatHTTPDate(Clock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<Clock::time_point> ParseHTTPDate(std::string_view text) {
  std::string s(TrimOWS(text));
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  std::tm tm{};
  auto month_index = [&](const char* m) {
    for (int i = 0; i < 12; ++i) {
      if (std::strcmp(m, kMonths[i]) == 0) return i;
    }
    return -1;
  };
  bool ok = false;
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon, &year,
                  &hh, &mm, &ss, zone, &used) == 8 &&
      static_cast<std::size_t>(used) == s.size()) {
    ok = true;  // IMF-fixdate
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon,
                         &year, &hh, &mm, &ss, zone, &used) == 8 &&
             static_cast<std::size_t>(used) == s.size()) {
    year += year < 70 ? 2000 : 1900;  // RFC 850
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm,
                         &ss, &year, &used) == 7 &&
             static_cast<std::size_t>(used) == s.size()) {
    std::strcpy(zone, "GMT");  // asctime
    ok = true;
  }
  int m = ok ? month_index(mon) : -1;
  if (!ok || m < 0 || std::strcmp(zone, "GMT") != 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    return Error(fmt::format("invalid HTTP date \"{}\"", s), ErrorKind::Protocol);
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return Clock::from_time_t(::timegm(&tm));
}

}  // namespace tarnwick::http
