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
  std::uint64_t zeros = 0;  // when not 0, the content is this many zero bytes (made while writing)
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
  struct Zeros {
    std::uint64_t size, offset = 0;
  };
  std::vector<Zeros*> zeros;
  for (const auto& e : entries) {
    if (e.kind == ZipEntry::Folder) {
      check(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0, "zip_dir_add " + e.name);
      continue;
    }
    zip_source_t* src = nullptr;
    if (e.zeros != 0) {
      auto* z = new Zeros{e.zeros};
      zeros.push_back(z);
      src = zip_source_function(
          za,
          [](void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
            auto* z = static_cast<Zeros*>(user);
            switch (cmd) {
              case ZIP_SOURCE_OPEN:
                z->offset = 0;
                return 0;
              case ZIP_SOURCE_READ: {
                zip_uint64_t n = std::min<zip_uint64_t>(len, z->size - z->offset);
                std::fill_n(static_cast<char*>(data), n, '\0');
                z->offset += n;
                return static_cast<zip_int64_t>(n);
              }
              case ZIP_SOURCE_CLOSE:
              case ZIP_SOURCE_FREE:
                return 0;
              case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = z->size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
              }
              case ZIP_SOURCE_ERROR:
                return 2 * sizeof(int);
              case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, -1);
              default:
                return -1;
            }
          },
          z);
    } else {
      src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    }
    check(src != nullptr, "zip_source " + e.name);
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
    check(index >= 0, "zip_file_add " + e.name);
    if (e.kind == ZipEntry::Symlink) {
      check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) == 0,
            "attributes " + e.name);
    }
  }
  check(zip_close(za) == 0, "zip_close " + path);
  for (auto* z : zeros) delete z;
}

// An archive's "app.json" with `id` and a start page.
inline ZipEntry AppJson(const std::string& id, const std::string& extra = "") {
  return {"app.json",
          R"({"id":")" + id + R"(","name":"App )" + id + R"(","root":"v1/file/index.html")" + extra + "}"};
}

}  // namespace tarnwick::testing
