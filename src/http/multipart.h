// multipart/form-data bodies (RFC 7578): a streaming part reader and a form reader that keeps
// at most a given number of bytes in memory and spills larger file parts to temporary files.
#pragma once

#include "base/error.h"
#include "http/body.h"
#include "http/header.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

// Errors of kind Protocol, recognised with IsEqual.
extern const Error ErrNotMultipart;     // "request Content-Type isn't multipart/form-data"
extern const Error ErrMissingBoundary;  // "no multipart boundary param in Content-Type"
extern const Error ErrMessageTooLarge;  // "multipart: message too large"

// Parses a media type such as "multipart/form-data; boundary=x" into its lower-case type and its
// parameters (names lower-case; quoted strings and RFC 2231 "name*=utf-8''..." values decoded).
Result<std::string> ParseMediaType(std::string_view text, std::map<std::string, std::string>& params);

// One uploaded file of a form. Its content is in memory or in a temporary file owned by the form.
class FileHeader {
 public:
  std::string Filename;  // the "filename" parameter exactly as sent; may hold a path: check it
  http::Header Header;   // the part's own header fields
  std::int64_t Size = 0;

  // A reader over the content; valid while the form lives.
  Result<std::unique_ptr<BodySource>> Open() const;
  // The temporary file holding the content, or empty when it is held in memory.
  const std::string& TempPath() const { return temp_path_; }

 private:
  friend class MultipartForm;
  friend Result<std::unique_ptr<class MultipartForm>> ReadMultipartForm(Body&, std::string_view, std::int64_t,
                                                                        const std::string&);
  std::string content_;
  std::string temp_path_;
};

// A parsed form. Removes its temporary files when destroyed.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();
  // Removes the temporary files now.
  void RemoveAll();

  std::map<std::string, std::vector<std::string>, std::less<>> Value;  // non-file parts
  std::map<std::string, std::vector<FileHeader>, std::less<>> File;    // file parts, in order
};

// A streaming reader of the parts of one multipart body.
class MultipartReader {
 public:
  MultipartReader(Body& body, std::string boundary);

  struct Part {
    http::Header Header;
    std::string FormName;  // "name" of Content-Disposition form-data
    std::string FileName;  // "filename", as sent; empty for a plain value
    bool HasFileName = false;
  };
  // Moves to the next part; false at the final boundary. Malformed input is an error of kind Protocol.
  Result<bool> NextPart(Part& part);
  // Reads content of the current part; 0 at its end.
  Result<std::size_t> Read(char* data, std::size_t size);
  // As Read without the copy: up to `size` bytes of content as a view into the reader's buffer,
  // valid until the next call of any member; empty at the part's end.
  Result<std::string_view> ReadView(std::size_t size);

 private:
  Status Fill();
  Body& body_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  std::string buf_;
  std::vector<char> chunk_;  // what one read of the body fills
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool done_ = false;
  int parts_ = 0;
};

// Reads a whole form from `body`. At most `max_memory` bytes of file content stay in memory (the
// rest go to temporary files in `temp_dir`, the system's when empty); plain values may use 10 MiB
// beyond that, more is ErrMessageTooLarge.
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(Body& body, std::string_view boundary,
                                                         std::int64_t max_memory,
                                                         const std::string& temp_dir = {});

}  // namespace tarnwick::http
