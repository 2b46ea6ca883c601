// Builds zip archives for tests: entries in order, each a file, a folder or a symbolic link.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ZipEntry {
  enum Kind { File, Folder, Symlink };
  std::string name;
  std::string content;  // a link's target for Symlink
  Kind kind = File;
};

// Writes `entries` to the archive `path`, replacing it. Throws on a libzip error (a broken test).
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) throw std::runtime_error("zip_open " + path);
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::string text = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error(what + ": " + text);
    }
  };
  for (const auto& e : entries) {
    if (e.kind == ZipEntry::Folder) {
      check(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0, "zip_dir_add " + e.name);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    check(src != nullptr, "zip_source " + e.name);
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
    check(index >= 0, "zip_file_add " + e.name);
    // Stored, so that a test can patch the sizes an entry declares (PatchDeclaredSize).
    check(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0,
          "store " + e.name);
    if (e.kind == ZipEntry::Symlink) {
      check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) == 0,
            "attributes " + e.name);
    }
  }
  check(zip_close(za) == 0, "zip_close " + path);
}

// Rewrites the uncompressed size that the entry `name` declares in the archive's bytes (its local
// header and its central directory record), as a hostile archive would.
inline void PatchDeclaredSize(std::string& bytes, const std::string& name, std::uint32_t size) {
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  auto get16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
        get16(at + 26) == name.size())
      put32(at + 22);
    if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, name.size(), name) == 0 &&
        get16(at + 28) == name.size())
      put32(at + 24);
  }
}

// An archive's "app.json" with `id` and a start page.
inline ZipEntry AppJson(const std::string& id, const std::string& extra = "") {
  return {"app.json",
          R"({"id":")" + id + R"(","name":"App )" + id + R"(","root":"v1/file/index.html")" + extra + "}"};
}

}  // namespace tarnwick::testing
