#include "http/serve.h"

#include "http/conditional.h"
#include "http/mime.h"
#include "http/range.h"
#include "http/sniff.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <vector>

namespace tarnwick::http {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kSniffLength = 512;

std::optional<std::int64_t> UnixSeconds(Clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return std::nullopt;  // the epoch stands for "unknown"
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The "Last-Modified" text of `modtime`. The last one formatted on this thread is kept: a server
// sends the date of the same file again and again, and formatting is most of a 304's own work.
const std::string& LastModifiedText(Clock::time_point modtime) {
  thread_local std::optional<Clock::time_point> cached;
  thread_local std::string text;
  auto secs = std::chrono::floor<std::chrono::seconds>(modtime);
  if (cached != secs) {
    text = FormatHTTPDate(secs);
    cached = secs;
  }
  return text;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

std::string RandomBoundary() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// The type of `name`'s extension, else the sniffed type of the first bytes of `content`.
Result<std::string> ContentTypeOf(std::string_view name, Content& content) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    if (std::string type = TypeByExtension(name.substr(dot)); !type.empty()) return type;
  }
  char buf[kSniffLength];
  std::size_t got = 0;
  while (got < sizeof buf) {
    TW_TRY_ASSIGN(std::size_t n, content.ReadAt(buf + got, sizeof buf - got, got));
    if (n == 0) break;
    got += n;
  }
  return DetectContentType(std::string_view(buf, got));
}

// Below this many bytes a file's content is copied into the reply rather than sent from the file: a
// sendfile costs more than the copy for small content, and the copy goes out with the head.
constexpr std::uint64_t kCopyBelow = 16 << 10;

// Copies `length` bytes from `offset` of `content` to `w`; false when reading or writing failed.
bool CopyRange(ResponseWriter& w, Content& content, std::uint64_t offset, std::uint64_t length) {
  thread_local std::vector<char> buf(64 << 10);  // reused: no allocation per reply
  const int fd = content.FileDescriptor();
  bool fromFile = fd >= 0;  // until the writer cannot take the file
  while (length > 0) {
    if (fromFile && offset >= content.FileFrom() && length >= kCopyBelow) {
      if (auto sent = w.SendFile(fd, offset, length, content.Keeper())) return sent->has_value();
      fromFile = false;
    }
    auto n = content.ReadAt(buf.data(), std::min<std::uint64_t>(length, buf.size()), offset);
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    offset += *n;
    length -= *n;
  }
  return true;
}

}  // namespace

bool AnswerPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modtime) {
  Header& h = w.Header();
  if (modtime.time_since_epoch().count() != 0) h.Set("Last-Modified", LastModifiedText(modtime));
  const Validators validators{.etag = h.Get("Etag"), .modified = UnixSeconds(modtime)};
  switch (EvaluatePreconditions(Preconditions::Of(r), validators)) {
    case Precondition::Failed:
      w.WriteHeader(412);
      return true;
    case Precondition::NotModified:
      WriteNotModified(w);
      return true;
    case Precondition::Proceed:
      break;
  }
  return false;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modtime,
                  Content& content) {
  if (AnswerPreconditions(w, r, modtime)) return;
  Header& h = w.Header();
  std::string etag(h.Get("Etag"));
  const Validators validators{.etag = etag, .modified = UnixSeconds(modtime)};
  const Preconditions conditions = Preconditions::Of(r);

  std::string ctype(h.Get("Content-Type"));
  if (!h.Has("Content-Type")) {
    auto type = ContentTypeOf(name, content);
    if (!type) return WriteError(w, type.error().Text(), 500);
    ctype = std::move(*type);
    h.Set("Content-Type", ctype);
  }
  auto size = content.Size();
  if (!size) return WriteError(w, size.error().Text(), 500);

  RangeSelection selection;
  std::string_view range_field = r.Header.Get("Range");
  bool ranges_apply = r.Method == "GET" || r.Method == "HEAD";
  if (ranges_apply && !range_field.empty() && IfRangeHolds(conditions, validators)) {
    selection = SelectRanges(range_field, *size);
  }
  switch (selection.outcome) {
    case RangeOutcome::Unsatisfiable:
      h.Set("Content-Range", fmt::format("bytes */{}", *size));
      return WriteError(w, "invalid range: failed to overlap", 416);
    case RangeOutcome::Invalid:
      h.Set("Content-Range", fmt::format("bytes */{}", *size));
      return WriteError(w, "invalid range", 416);
    case RangeOutcome::Whole:
    case RangeOutcome::Ranges:
      break;
  }
  const std::vector<ByteRange>& ranges = selection.ranges;

  int code = 200;
  std::uint64_t send_size = *size;
  MultipartRanges multipart;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(*size));
  } else if (ranges.size() > 1) {
    code = 206;
    multipart = {.boundary = RandomBoundary(), .content_type = ctype, .size = *size};
    send_size = multipart.BodyLength(ranges);
    h.Set("Content-Type", "multipart/byteranges; boundary=" + multipart.boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges.empty()) {
    (void)CopyRange(w, content, 0, *size);
  } else if (ranges.size() == 1) {
    (void)CopyRange(w, content, ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!w.Write(multipart.PartHead(i, ranges[i]))) return;
      if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.Write(multipart.Closing());
  }
}

}  // namespace tarnwick::http
