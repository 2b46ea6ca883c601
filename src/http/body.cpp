#include "http/body.h"

#include <cstring>

namespace tarnwick::http {

namespace {

class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

Body::Body() = default;
Body::Body(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Result<std::size_t> Body::Read(char* data, std::size_t size) {
  if (error_) return *error_;
  if (ended_ || !source_ || size == 0) return std::size_t{0};
  auto n = source_->Read(data, size);
  if (!n) {
    error_ = std::make_unique<Error>(n.error());
    return n.error();
  }
  if (*n == 0) ended_ = true;
  return n;
}

Result<std::string> Body::ReadAll(std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Error("http: request body too large", ErrorKind::Protocol);
    out.append(buf, *n);
  }
}

std::unique_ptr<BodySource> StringBody(std::string data) {
  return std::make_unique<MemoryBody>(std::move(data));
}

}  // namespace tarnwick::http
