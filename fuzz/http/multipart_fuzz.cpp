// Feeds bytes as a multipart/form-data body with a fixed boundary, with a small in-memory limit so
// that file parts also take the temporary-file path.
#include "http/multipart.h"

#include <cstdint>
#include <string>

using namespace tarnwick::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Body body(StringBody(std::string(reinterpret_cast<const char*>(data), size)));
  auto form = ReadMultipartForm(body, "XyZ", 64);
  if (form) {
    for (auto& [name, files] : (*form)->File) {
      for (auto& file : files) {
        auto src = file.Open();
        if (src) {
          Body content(std::move(*src));
          (void)content.ReadAll();
        }
      }
    }
  }
  std::map<std::string, std::string> params;
  (void)ParseMediaType(std::string_view(reinterpret_cast<const char*>(data), size), params);
  return 0;
}
