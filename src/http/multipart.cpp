/*
 * Reads a multipart/form-data body as a stream and collects its parts into a form.
 * ReadMultipartForm drives a MultipartReader: NextPart drains what is left of the current part and
 * parses the next one's header, then ReadView hands out content until it returns an empty view.
 * Those views point into the reader's buffer, so each must be used before the reader is called
 * again. Plain values stay in memory under a budget; file parts stay in memory while they fit and
 * otherwise move to temporary files, which the form removes when it is destroyed.
 */
#include "http/multipart.h"

#include "base/fileio.h"
#include "http/url.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tarnwick::http {

const Error ErrNotMultipart("request Content-Type isn't multipart/form-data", ErrorKind::Protocol);
const Error ErrMissingBoundary("no multipart boundary param in Content-Type", ErrorKind::Protocol);
const Error ErrMessageTooLarge("multipart: message too large", ErrorKind::Protocol);

namespace {

// Bounds two things in NextPart: the bytes buffered while a header line is still incomplete, and
// the white space after a delimiter.
constexpr std::size_t kMaxPartHeader = 64 << 10;
constexpr int kMaxParts = 10000;
// Plain values may total this much beyond `max_memory`: with a limit of 32 MiB they may reach 42
// MiB.
constexpr std::int64_t kValueAllowance = 10 << 20;

Error Malformed(std::string_view what) {
  return Error("multipart: " + std::string(what), ErrorKind::Protocol);
}

bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The token is a view into the storage behind `s`. When the first character is not a token
// character the result is empty and `s` does not move, which callers test for.
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && TokenChar(static_cast<unsigned char>(s[n]))) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string (RFC 9110) at the front of `s`, unquoted.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  // `s` is advanced only once the closing quote is found; on failure it is left as it was.
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return std::nullopt;
}

// Content of a regular file made for one spilled part.
class FdBody : public BodySource {
 public:
  // Takes ownership of `fd`, which the destructor closes.
  explicit FdBody(int fd) : fd_(fd) {}
  ~FdBody() override { ::close(fd_); }
  Result<std::size_t> Read(char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::System("read", errno);
    }
  }

 private:
  int fd_;
};

class ViewBody : public BodySource {
 public:
  // Keeps a view, not a copy: the viewed bytes must outlive this object.
  explicit ViewBody(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, data_.size());
    std::memcpy(data, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// A file part's temporary file, written in order. Once a stretch of it is written, the disk is asked
// to start taking it: an uploaded file is usually kept and flushed at once, and that flush then finds
// most of it on the disk already instead of writing the whole file while the client waits.
class PartFile {
 public:
  static constexpr off_t kWritebackStretch = 16 << 20;
  // Borrows `fd`; the caller closes it. The offsets count from zero, so the file must be empty and
  // positioned at its start.
  explicit PartFile(int fd) : fd_(fd) {}
  Status Write(std::string_view data) {
    TW_TRY(WriteAll(fd_, data));
    written_ += static_cast<off_t>(data.size());
#if defined(__linux__)
    // Each request covers only bytes not asked for before: after the first 16 MiB, `started_`
    // moves there and the next request begins at that offset.
    if (written_ - started_ >= kWritebackStretch) {
      (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);  // a hint only
      started_ = written_;
    }
#endif
    return Ok();
  }

 private:
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;  // where the stretch not yet handed to the disk begins
};

}  // namespace

// For `form-data; name="A"` returns "form-data" and sets params["name"] to "A": the type and
// parameter names are lowered, values keep their case. After an error `params` may hold the
// parameters read so far.
Result<std::string> ParseMediaType(std::string_view text, std::map<std::string, std::string>& params) {
  params.clear();
  std::string_view s = text;
  SkipSpace(s);
  std::string type(TakeToken(s));
  if (type.empty()) return Error("mime: no media type", ErrorKind::Protocol);
  // The subtype is optional because NextPart parses Content-Disposition with this function too,
  // and "form-data" has no slash.
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    auto sub = TakeToken(s);
    if (sub.empty()) return Error("mime: expected token after slash", ErrorKind::Protocol);
    type += '/';
    type += sub;
  }
  for (char& c : type) c = Lower(c);
  SkipSpace(s);
  while (!s.empty()) {
    if (s.front() != ';') return Error("mime: unexpected content after media type", ErrorKind::Protocol);
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string name(TakeToken(s));
    for (char& c : name) c = Lower(c);
    SkipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') {
      return Error("mime: invalid media parameter", ErrorKind::Protocol);
    }
    s.remove_prefix(1);
    SkipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = TakeQuoted(s);
      if (!quoted) return Error("mime: invalid media parameter", ErrorKind::Protocol);
      value = std::move(*quoted);
    } else {
      // An empty token is accepted here, so `a=` gives an empty value.
      value = std::string(TakeToken(s));
    }
    if (name.size() > 1 && name.back() == '*') {
      // RFC 2231: charset'language'percent-encoded; only UTF-8 and ASCII are taken.
      name.pop_back();
      // With `filename*=UTF-8''a%20b` the quotes are at 5 and 6, the charset is "UTF-8", and the
      // text after the second quote decodes to "a b". The language between the quotes is ignored.
      auto first = value.find('\'');
      auto second = first == std::string::npos ? first : value.find('\'', first + 1);
      if (second == std::string::npos) return Error("mime: invalid media parameter", ErrorKind::Protocol);
      std::string charset = value.substr(0, first);
      for (char& c : charset) c = Lower(c);
      if (charset != "utf-8" && charset != "us-ascii") continue;
      auto decoded = PathUnescape(std::string_view(value).substr(second + 1));
      if (!decoded) return Error("mime: invalid media parameter", ErrorKind::Protocol);
      // Assigns rather than emplaces, so an extended value replaces a plain one read earlier under
      // the same name.
      params[name] = std::move(*decoded);
      SkipSpace(s);
      continue;
    }
    if (params.count(name) != 0) return Error("mime: duplicate parameter name", ErrorKind::Protocol);
    params.emplace(std::move(name), std::move(value));
    SkipSpace(s);
  }
  return type;
}

Result<std::unique_ptr<BodySource>> FileHeader::Open() const {
  // An in-memory part is read through a view of `content_`, so this FileHeader must stay alive and
  // unchanged while the body is in use. A spilled part gets a descriptor of its own at each call,
  // so several readers do not disturb each other's position.
  if (temp_path_.empty()) return std::unique_ptr<BodySource>(std::make_unique<ViewBody>(content_));
  int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open", errno);
  return std::unique_ptr<BodySource>(std::make_unique<FdBody>(fd));
}

MultipartForm::~MultipartForm() {
  RemoveAll();
}

void MultipartForm::RemoveAll() {
  for (auto& [name, files] : File) {
    for (auto& file : files) {
      if (!file.temp_path_.empty()) {
        ::unlink(file.temp_path_.c_str());
        // Clearing the path makes a repeated call, such as the destructor's, harmless: it cannot
        // unlink another file that has since taken the same name.
        file.temp_path_.clear();
      }
    }
  }
}

// The body is read as if it began with a line end, so that the first boundary is found by the
// same delimiter search as the others, with the preamble taken as a part that is skipped.
MultipartReader::MultipartReader(Body& body, std::string boundary)
    : body_(body), dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), buf_("\r\n") {
  in_part_ = true;
}

// Appends the result of one read to `buf_`. It may shift the buffer, so earlier views and any
// saved offset other than `pos_` are void afterwards. Bytes are dropped only when at least half
// the buffer is consumed, so a shift moves no more than it discards.
Status MultipartReader::Fill() {
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Pieces large enough that a big part costs few reads.
  constexpr std::size_t kFill = 256 << 10;
  if (chunk_.empty()) chunk_.resize(kFill);
  auto n = body_.Read(chunk_.data(), chunk_.size());
  if (!n) return n.error();
  // The end of the body is recorded, not reported as an error; callers decide from `eof_` whether
  // ending there is allowed.
  if (*n == 0) {
    eof_ = true;
  } else {
    buf_.append(chunk_.data(), *n);
  }
  return Ok();
}

// Returns up to `size` bytes of the current part without copying. An empty view means that the
// part has ended, so `size` must be above zero for the two to be told apart.
Result<std::string_view> MultipartReader::ReadView(std::size_t size) {
  auto take = [&](std::size_t end) {
    std::size_t n = std::min(size, end - pos_);
    std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    return out;
  };
  while (in_part_) {
    // A delimiter counts only when "--", white space or a line end follows it (else it is content).
    auto found = buf_.find(delimiter_, pos_);
    while (found != std::string::npos && found + delimiter_.size() < buf_.size() &&
           std::strchr("- \t\r\n", buf_[found + delimiter_.size()]) == nullptr) {
      found = buf_.find(delimiter_, found + 1);
    }
    // The delimiter ends exactly where the buffer does, so the byte that decides whether it counts
    // is not here yet. Content before it is handed out first; only then is more read. At the end
    // of the body no such byte can come, and the delimiter counts.
    if (found != std::string::npos && found + delimiter_.size() == buf_.size() && !eof_) {
      if (found > pos_) return take(found);
      if (auto s = Fill(); !s) return s.error();
      continue;
    }
    if (found == pos_) {
      pos_ += delimiter_.size();
      in_part_ = false;
      return std::string_view();
    }
    // Without a delimiter in sight, the last bytes might be the start of one and are held back.
    // With a 5-byte delimiter and 20 bytes buffered, `safe` is 16 and 4 bytes wait for the next
    // read.
    std::size_t safe = found != std::string::npos         ? found
                       : buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1
                                                          : 0;
    if (safe > pos_) return take(safe);
    // The body ended inside a part. Held-back bytes are not delivered, so a truncated part ends in
    // an error and not in an empty view.
    if (eof_) return Error(std::string(kUnexpectedEOF), ErrorKind::Protocol);
    if (auto s = Fill(); !s) return s.error();
  }
  return std::string_view();
}

Result<std::size_t> MultipartReader::Read(char* data, std::size_t size) {
  TW_TRY_ASSIGN(std::string_view got, ReadView(size));
  if (!got.empty()) std::memcpy(data, got.data(), got.size());
  return got.size();
}

// Returns false once the closing delimiter has been seen, and on later calls too. Otherwise `part`
// is filled and ReadView or Read delivers its content.
Result<bool> MultipartReader::NextPart(Part& part) {
  if (done_) return false;
  // The caller need not finish a part: what it left unread is discarded here, along with the
  // preamble on the first call.
  while (in_part_) {
    auto n = ReadView(std::string::npos);
    if (!n) return n.error();
  }
  // Right after a delimiter: "--" ends the body; otherwise white space and a line end.
  while (buf_.size() - pos_ < 2 && !eof_) {
    if (auto s = Fill(); !s) return s.error();
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    // Whatever follows the closing delimiter is not parsed.
    done_ = true;
    return false;
  }
  // Bounded by the white space after the delimiter, not by what the buffer happens to hold.
  for (std::size_t skipped = 0;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) {
      ++pos_;
      ++skipped;
    }
    // Two bytes are needed to recognise "\r\n"; a "\r" alone at the end of the buffer must wait
    // for its partner.
    if (pos_ + 1 < buf_.size() || eof_) break;
    if (skipped > kMaxPartHeader) return Malformed("malformed boundary line");
    if (auto s = Fill(); !s) return s.error();
  }
  if (buf_.compare(pos_, 2, "\r\n") == 0) {
    pos_ += 2;
  } else if (buf_.compare(pos_, 1, "\n") == 0) {
    pos_ += 1;
  } else {
    return eof_ && pos_ >= buf_.size() ? Error(std::string(kUnexpectedEOF), ErrorKind::Protocol)
                                       : Malformed("malformed boundary line");
  }
  // Counted before the header is read, so parts that turn out to have no name count too.
  if (++parts_ > kMaxParts) return ErrMessageTooLarge;

  part = Part{};
  std::size_t header_start = pos_;
  for (;;) {
    auto end = buf_.find("\r\n", pos_);
    if (end == std::string::npos) {
      if (eof_) return Error(std::string(kUnexpectedEOF), ErrorKind::Protocol);
      if (buf_.size() - header_start > kMaxPartHeader) return ErrMessageTooLarge;
      // Fill may drop everything before `pos_`, so `pos_` is set back to the header's start for
      // the call and the progress restored after it. With the header at 100 and `pos_` at 140, a
      // Fill that drops 100 bytes leaves them at 0 and 40. The size check thus keeps measuring
      // from the first header line.
      std::size_t consumed = pos_ - header_start;
      pos_ = header_start;
      if (auto s = Fill(); !s) return s.error();
      header_start = pos_;
      pos_ = header_start + consumed;
      continue;
    }
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = end + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("malformed part header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    SkipSpace(value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    part.Header.Add(name, value);
  }
  std::string_view disposition = part.Header.Get("Content-Disposition");
  if (!disposition.empty()) {
    std::map<std::string, std::string> params;
    auto type = ParseMediaType(disposition, params);
    // A missing, unparsable or different disposition is no error here: the part keeps an empty
    // FormName, and ReadMultipartForm passes over it.
    if (type && *type == "form-data") {
      if (auto it = params.find("name"); it != params.end()) part.FormName = it->second;
      if (auto it = params.find("filename"); it != params.end()) {
        part.FileName = it->second;
        // Kept apart from FileName so that `filename=""` still marks a file part.
        part.HasFileName = true;
      }
    }
  }
  in_part_ = true;
  return true;
}

// On any error the form is destroyed on return, and its destructor unlinks the temporary files
// made so far.
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(Body& body, std::string_view boundary,
                                                         std::int64_t max_memory,
                                                         const std::string& temp_dir) {
  if (boundary.empty() || boundary.size() > 70) return ErrMissingBoundary;
  auto form = std::make_unique<MultipartForm>();
  MultipartReader reader(body, std::string(boundary));
  if (max_memory < 0) max_memory = 0;
  std::int64_t memory_left = max_memory;
  // Saturates instead of adding when the sum would overflow a signed 64-bit integer.
  std::int64_t value_left =
      max_memory > INT64_MAX - kValueAllowance ? INT64_MAX : max_memory + kValueAllowance;
  MultipartReader::Part part;
  constexpr std::size_t kPiece = 1 << 20;  // most content taken from the reader at once
  for (;;) {
    auto more = reader.NextPart(part);
    if (!more) return more.error();
    if (!*more) break;
    // Nothing is read from an unnamed part; the next NextPart drains it.
    if (part.FormName.empty()) continue;
    if (!part.HasFileName) {
      std::string value;
      for (;;) {
        auto piece = reader.ReadView(kPiece);
        if (!piece) return piece.error();
        if (piece->empty()) break;
        // One budget shared by all plain values, charged before the piece is stored, so memory
        // does not grow past it.
        value_left -= static_cast<std::int64_t>(piece->size());
        if (value_left < 0) return ErrMessageTooLarge;
        value.append(*piece);
      }
      form->Value[part.FormName].push_back(std::move(value));
      continue;
    }
    auto& files = form->File[part.FormName];
    files.emplace_back();
    FileHeader& file = files.back();
    file.Filename = part.FileName;
    file.Header = std::move(part.Header);
    int fd = -1;
    std::optional<PartFile> out;
    Status status = Ok();
    for (;;) {
      auto piece = reader.ReadView(kPiece);
      if (!piece) {
        status = piece.error();
        break;
      }
      if (piece->empty()) break;
      file.Size += static_cast<std::int64_t>(piece->size());
      // `file.Size` already includes this piece. With 10 MiB left, 9.9 MiB held and a 0.2 MiB
      // piece arriving, the 9.9 MiB are written from `content_` first and the piece follows
      // through the branch below, which keeps the file in order.
      if (fd < 0 && file.Size > memory_left) {
        // Past the in-memory limit: this part and the rest of it go to a temporary file.
        std::string path;
        auto made = MakeTempFile(temp_dir, true, path);
        if (!made) {
          status = made.error();
          break;
        }
        fd = *made;
        // Recorded before the first write, so that if a write fails the form still knows which
        // file to unlink.
        file.temp_path_ = path;
        out.emplace(fd);
        status = out->Write(file.content_);
        // Swapping with an empty string releases the memory; clear() would usually keep the
        // capacity.
        std::string().swap(file.content_);
        if (!status) break;
      }
      if (fd >= 0) {
        status = out->Write(*piece);
        if (!status) break;
      } else {
        file.content_.append(*piece);
      }
    }
    // Closed before the status is examined, so failed parts do not leak the descriptor.
    // FileHeader::Open later reopens the file by its path.
    if (fd >= 0) ::close(fd);
    if (!status) return status.error();
    // Only parts that stayed in memory use up the budget: with 10 MiB left, a 12 MiB file spills
    // and leaves 10, and a 4 MiB file after it leaves 6.
    if (fd < 0) memory_left -= file.Size;
  }
  return form;
}

}  // namespace tarnwick::http
