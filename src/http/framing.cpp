#include "http/framing.h"

#include "http/bytes.h"
#include "http/detail.h"
#include "http/serve.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tarnwick::http::detail {

namespace {

bool ValidNameByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != ':';
}

// Eight bytes at a time, since every field of every reply is looked at.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    const std::uint64_t w = LoadWord(name.data() + i);
    if (AnyBelow(w, 0x21) | AnyEqual(w, 0x7f) | AnyHigh(w) | AnyEqual(w, ':')) return false;
  }
  for (; i < name.size(); ++i) {
    if (!ValidNameByte(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool BreaksLine(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// Turns the line breaks of [begin, end) into spaces; words without one are passed over whole.
void BlankLineBreaks(char* begin, char* end) {
  char* c = begin;
  for (; c + 8 <= end; c += 8) {
    const std::uint64_t w = LoadWord(c);
    if (!(AnyEqual(w, '\r') | AnyEqual(w, '\n') | AnyBelow(w, 1))) continue;
    for (char* b = c; b < c + 8; ++b) {
      if (BreaksLine(*b)) *b = ' ';
    }
  }
  for (; c < end; ++c) {
    if (BreaksLine(*c)) *c = ' ';
  }
}

// Writes a head into room sized for it beforehand, so that each piece is one copy.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : p_(at) {}
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Number(std::int64_t n) { p_ = std::to_chars(p_, p_ + kMaxDigits, n).ptr; }
  // "name: value\r\n" of fields the framing makes itself (valid names, values without breaks).
  void OwnField(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
  }
  // "name: value\r\n" with line breaks in the value turned into spaces (no header injection); a field
  // with an invalid name is dropped.
  void Field(std::string_view name, std::string_view value) {
    if (!ValidFieldName(name)) return;
    Put(name);
    Put(": ");
    char* start = p_;
    Put(value);
    BlankLineBreaks(start, p_);
    Put("\r\n");
  }
  char* end() const { return p_; }

  static constexpr std::size_t kMaxDigits = 20;

 private:
  char* p_;
};

// The fields of the handler that the framing replaces or looks at.
enum class FramingField { kOther, kContentLength, kTransferEncoding, kConnection, kDate };

FramingField Classify(std::string_view name) {
  if (EqualFold(name, "Date")) return FramingField::kDate;
  if (EqualFold(name, "Connection")) return FramingField::kConnection;
  if (EqualFold(name, "Content-Length")) return FramingField::kContentLength;
  if (EqualFold(name, "Transfer-Encoding")) return FramingField::kTransferEncoding;
  return FramingField::kOther;
}

constexpr std::size_t FieldBytes(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

}  // namespace

Frame FrameReply(const FrameInput& in, std::string room) {
  Frame f;
  f.head = std::move(room);
  int status = in.status < 100 || in.status > 999 ? 500 : in.status;
  bool keep_alive = in.keep_alive;
  bool body_allowed = BodyAllowedForStatus(status);
  std::string_view status_text = StatusText(status);

  // The most the head can take: the status line, every field, the framing's own fields.
  std::size_t most = std::string_view("HTTP/1.1 200 \r\n").size() + status_text.size() +
                     FieldBytes("Date", in.date) + FieldBytes("Content-Length", "") + HeadWriter::kMaxDigits +
                     FieldBytes("Connection", "keep-alive") + 2;
  for (const auto& [name, value] : in.header->Fields()) most += FieldBytes(name, value);
  f.head.resize(most);
  HeadWriter out(f.head.data());
  out.Put("HTTP/1.1 ");
  out.Number(status);
  out.Put(" ");
  out.Put(status_text);
  out.Put("\r\n");
  bool has_date = false;
  bool has_connection = false;
  for (const auto& [name, value] : in.header->Fields()) {
    switch (Classify(name)) {
      case FramingField::kConnection:
        // The handler's first "Connection" value may ask to close.
        if (!has_connection && EqualFold(value, "close")) keep_alive = false;
        has_connection = true;
        continue;
      case FramingField::kContentLength:
      case FramingField::kTransferEncoding:
        continue;
      case FramingField::kDate:
        has_date = true;
        break;
      case FramingField::kOther:
        break;
    }
    out.Field(name, value);
  }
  if (!has_date && !in.date.empty()) out.OwnField("Date", in.date);  // the server's own text

  std::int64_t length = -1;
  if (in.declared >= 0 && (body_allowed || status == 304)) {
    length = in.declared;  // a 304 may repeat the length of the representation
    if (!in.head_request && body_allowed && in.written < in.declared) keep_alive = false;
  } else if (body_allowed && !(in.head_request && in.written == 0)) {
    length = in.written;
  }
  if (length >= 0) {
    out.Put("Content-Length: ");
    out.Number(length);
    out.Put("\r\n");
  }
  if (!keep_alive) {
    out.OwnField("Connection", "close");
  } else if (!in.http11) {
    out.OwnField("Connection", "keep-alive");
  }
  out.Put("\r\n");
  f.head.resize(static_cast<std::size_t>(out.end() - f.head.data()));
  f.send_body = body_allowed && !in.head_request;
  f.keep_alive = keep_alive;
  return f;
}

}  // namespace tarnwick::http::detail
