// libFuzzer target: the input is a whole page-store file. It is written to a scratch file, opened and
// read throughout (see pagestore_walk.h). Seeds: valid small files from pagestore_fuzz_seeds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pagestore/layout.h"
#include "pagestore_walk.h"

namespace {

std::string ScratchPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/pagestore-fuzz-" + std::to_string(getpid()) + ".ds";
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Mutates as usual, then mostly re-seals the meta records: a meta with a wrong checksum is refused at
// once, so without this the fields that matter most (root, freelist, high-water mark) go untested.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 4 == 0) return size;
  using namespace tarnwick::pagestore;
  std::size_t page_size = 0;
  for (int i = 0; i < 2; ++i) {
    std::size_t at = page_size * static_cast<std::size_t>(i) + kMetaOffset;
    if (at + kMetaSize > size) break;
    Meta meta = Meta::Decode(data + at);
    if (i == 0) page_size = meta.pageSize;
    if (meta.checksum != 0) {
      meta.checksum = meta.Sum();
      meta.Encode(data + at);
    }
    if (page_size == 0) break;
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = ScratchPath();
  static const bool cleanup = [] { return std::atexit([] { ::unlink(path.c_str()); }) == 0; }();
  (void)cleanup;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tarnwick::pagestore::fuzz::WalkFile(path);
  return 0;
}
