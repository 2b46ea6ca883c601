// pack_zip OUTPUT BASE NAME...: writes the zip archive OUTPUT holding the files NAME (paths relative
// to BASE) in the order given, each stored with one fixed time and mode 0644 and nothing taken from
// the file system but their bytes, so the same sources always give the same archive.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pack_zip OUTPUT BASE NAME...\n");
    return 2;
  }
  // libzip writes the local time of an entry's stamp: in UTC the bytes do not depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string output = std::string(argv[1]) + ".tmp";
  std::remove(output.c_str());
  int err = 0;
  zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (archive == nullptr) {
    std::fprintf(stderr, "pack_zip: cannot create %s (libzip error %d)\n", output.c_str(), err);
    return 1;
  }
  constexpr time_t kFixedTime = 1704067200;  // 2024-01-01 00:00:00 UTC
  for (int i = 3; i < argc; ++i) {
    const std::string path = std::string(argv[2]) + "/" + argv[i];
    zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
    zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, argv[i], source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      std::fprintf(stderr, "pack_zip: %s: %s\n", path.c_str(), zip_strerror(archive));
      zip_discard(archive);
      return 1;
    }
    zip_uint64_t entry = static_cast<zip_uint64_t>(index);
    if (zip_file_set_mtime(archive, entry, kFixedTime, 0) != 0 ||
        zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
        zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 9) != 0) {
      std::fprintf(stderr, "pack_zip: %s: %s\n", argv[i], zip_strerror(archive));
      zip_discard(archive);
      return 1;
    }
  }
  if (zip_close(archive) != 0) {
    std::fprintf(stderr, "pack_zip: %s\n", zip_strerror(archive));
    zip_discard(archive);
    return 1;
  }
  if (std::rename(output.c_str(), argv[1]) != 0) {
    std::perror("pack_zip: rename");
    return 1;
  }
  return 0;
}
