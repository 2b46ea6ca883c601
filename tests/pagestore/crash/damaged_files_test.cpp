// Damaged files must give an error or an invariant failure when opened and read, never a crash, a hang
// or a read outside the mapping. Hand-made damage to small files, and every file kept in damaged/
// (inputs the fuzz target once found faulty).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pagestore/layout.h"
#include "pagestore_walk.h"

namespace tarnwick::pagestore {
namespace {

// Builds byte images of store files, breaks them on purpose and has the fuzzer's file walker read
// each one. The edits rely on a fixed layout: meta records in pages 0 and 1, the freelist in page
// 2 and the root bucket's leaf in page 3. A table pairs each kind of damage with a function that
// edits a fresh image, and a second test takes its bytes from kept files instead. Both end in the
// fixture's Walk, which writes the bytes to a temporary directory first. Nothing is asserted about
// what the walk finds, so a case passes when the walk comes back without failing the test itself.
constexpr std::uint32_t kPage = 4096;
using Bytes = std::vector<std::uint8_t>;

// Both meta records (new-file records carry checksum 0, so edits need no new checksum).
void EditMetas(Bytes& file, const std::function<void(Meta&)>& edit) {
  // Both records get the same edit, so a reader meets the damage whichever one it picks.
  for (std::size_t page : {0u, 1u}) {
    // The position comes from kPage and not from the record's own pageSize, so setting that field
    // to 0 or 4095 does not move the record.
    std::uint8_t* at = file.data() + page * kPage + kMetaOffset;
    Meta m = Meta::Decode(at);
    edit(m);
    // Summed after the edit, so a record that carries a checksum still matches it and the damage
    // is not hidden behind a checksum error.
    if (m.checksum != 0) m.checksum = m.Sum();
    m.Encode(at);
  }
}

// Page 3 (the root bucket's leaf) rewritten as `flags` with `count` elements laid out by `fill`.
void RewriteRoot(Bytes& file, std::uint16_t flags, std::uint16_t count,
                 const std::function<void(std::uint8_t* page)>& fill) {
  std::uint8_t* page = file.data() + 3 * kPage;
  // Clearing the page drops the old elements and leaves the overflow count at 0.
  std::fill(page, page + kPage, 0);
  StoreLE<std::uint64_t>(page, 3);
  StoreLE<std::uint16_t>(page + 8, flags);
  StoreLE<std::uint16_t>(page + 10, count);
  // Runs last, so `fill` may also overwrite header fields set above.
  fill(page);
}

// A leaf element at index i whose key (and value) follow at `data_at` in the page.
void LeafElement(std::uint8_t* page, std::size_t i, std::uint32_t flags, std::size_t data_at,
                 std::string_view key, std::string_view value) {
  std::uint8_t* e = page + kPageHeaderSize + kElementSize * i;
  StoreLE<std::uint32_t>(e, flags);
  // The data position is counted from the element's own start, not from the page's: with a 16-byte
  // page header, element 0 with data at 32 stores 16.
  StoreLE<std::uint32_t>(e + 4, static_cast<std::uint32_t>(page + data_at - e));
  StoreLE<std::uint32_t>(e + 8, static_cast<std::uint32_t>(key.size()));
  StoreLE<std::uint32_t>(e + 12, static_cast<std::uint32_t>(value.size()));
  // The value follows the key directly. No bounds are checked, so the caller must keep both within
  // the page and clear of the element array.
  std::memcpy(page + data_at, key.data(), key.size());
  std::memcpy(page + data_at + key.size(), value.data(), value.size());
}

std::string BucketValue(Pgid root) {
  // Sized up front, so the zero bytes of the record stay part of the string.
  std::string v(kBucketHeaderSize, '\0');
  EncodeBucketRecord(v.data(), BucketRecord{root, 0});
  return v;
}

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
};

// Each entry breaks one thing and leaves the rest plausible, so that the reader gets as far as the
// damaged part.
const Damage kDamage[] = {
    {"page size zero", [](Bytes& f) { EditMetas(f, [](Meta& m) { m.pageSize = 0; }); }},
    {"page size not a power of two", [](Bytes& f) { EditMetas(f, [](Meta& m) { m.pageSize = 4095; }); }},
    {"high-water mark far past the file",
     [](Bytes& f) { EditMetas(f, [](Meta& m) { m.pgid = Pgid{1} << 50; }); }},
    {"root page past the file",
     [](Bytes& f) {
       EditMetas(f, [](Meta& m) {
         m.root.root = 5000;
         // The high-water mark is raised above 5000 too, so comparing the root id with the mark
         // alone does not reveal the damage.
         m.pgid = 6000;
       });
     }},
    {"freelist page past the file",
     [](Bytes& f) {
       EditMetas(f, [](Meta& m) {
         m.freelist = 5000;
         m.pgid = 6000;
       });
     }},
    {"freelist long form with a huge count",
     [](Bytes& f) {
       // A count of 0xFFFF moves the real count into the first 8-byte slot; 2^40 ids of 8 bytes
       // would need 8 TiB.
       StoreLE<std::uint16_t>(f.data() + 2 * kPage + 10, 0xFFFF);
       StoreLE<std::uint64_t>(f.data() + 2 * kPage + 16, std::uint64_t{1} << 40);
     }},
    {"freelist holding the meta pages and the root",
     [](Bytes& f) {
       StoreLE<std::uint16_t>(f.data() + 2 * kPage + 10, 3);
       for (std::uint64_t i = 0; i < 3; ++i)
         StoreLE<std::uint64_t>(f.data() + 2 * kPage + 16 + 8 * i, i == 2 ? 3 : i);
     }},
    {"freelist page of the wrong kind",
     [](Bytes& f) { StoreLE<std::uint16_t>(f.data() + 2 * kPage + 8, 0x02); }},
    {"branch page that is its own child",
     [](Bytes& f) {
       RewriteRoot(f, kBranchPageFlag, 1, [](std::uint8_t* p) {
         std::uint8_t* e = p + kPageHeaderSize;
         StoreLE<std::uint32_t>(e, kElementSize);
         StoreLE<std::uint32_t>(e + 4, 1);
         // The child id is 3, the page being written, so a descent without a cycle check would
         // never end.
         StoreLE<std::uint64_t>(e + 8, 3);
         p[kPageHeaderSize + kElementSize] = 'a';
       });
     }},
    {"branch child past the file",
     [](Bytes& f) {
       RewriteRoot(f, kBranchPageFlag, 1, [](std::uint8_t* p) {
         std::uint8_t* e = p + kPageHeaderSize;
         StoreLE<std::uint32_t>(e, kElementSize);
         StoreLE<std::uint32_t>(e + 4, 1);
         StoreLE<std::uint64_t>(e + 8, std::uint64_t{1} << 40);
         p[kPageHeaderSize + kElementSize] = 'a';
       });
     }},
    {"leaf key outside the page",
     [](Bytes& f) {
       RewriteRoot(f, kLeafPageFlag, 1, [](std::uint8_t* p) {
         LeafElement(p, 0, kBucketLeafFlag, 32, "b", BucketValue(0));
         // The element is laid out correctly first, then only its position is spoiled. The value
         // is near the 32-bit limit: adding 16 in 32 bits wraps to 0.
         StoreLE<std::uint32_t>(p + kPageHeaderSize + 4, 0xFFFFFFF0);
       });
     }},
    {"element count past the page end",
     [](Bytes& f) { RewriteRoot(f, kLeafPageFlag, 0xFFFF, [](std::uint8_t*) {}); }},
    {"overflow run past the file",
     [](Bytes& f) { StoreLE<std::uint32_t>(f.data() + 3 * kPage + 12, 0xFFFFFFFF); }},
    {"nested bucket whose root is its parent's page",
     [](Bytes& f) {
       RewriteRoot(f, kLeafPageFlag, 1,
                   [](std::uint8_t* p) { LeafElement(p, 0, kBucketLeafFlag, 32, "b", BucketValue(3)); });
     }},
    {"nested bucket record too short",
     [](Bytes& f) {
       RewriteRoot(f, kLeafPageFlag, 1,
                   [](std::uint8_t* p) { LeafElement(p, 0, kBucketLeafFlag, 32, "b", "short"); });
     }},
    {"inline bucket whose page claims many elements",
     [](Bytes& f) {
       // The value ends right after the inline page's header, so none of the 500 elements claimed
       // below has any bytes behind it.
       std::string value = BucketValue(0) + std::string(kPageHeaderSize, '\0');
       StoreLE<std::uint16_t>(value.data() + kBucketHeaderSize + 8, kLeafPageFlag);
       StoreLE<std::uint16_t>(value.data() + kBucketHeaderSize + 10, 500);
       RewriteRoot(f, kLeafPageFlag, 1,
                   [&](std::uint8_t* p) { LeafElement(p, 0, kBucketLeafFlag, 32, "b", value); });
     }},
    {"empty key",
     [](Bytes& f) {
       RewriteRoot(f, kLeafPageFlag, 1,
                   [](std::uint8_t* p) { LeafElement(p, 0, kBucketLeafFlag, 32, "", BucketValue(0)); });
     }},
    {"root page of unknown kind", [](Bytes& f) { StoreLE<std::uint16_t>(f.data() + 3 * kPage + 8, 0x20); }},
    {"file cut after the meta pages", [](Bytes& f) { f.resize(2 * kPage); }},
    {"file cut inside meta 1", [](Bytes& f) { f.resize(kPage + 100); }},
};

class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/pagestore-damaged-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Walk(const Bytes& bytes) {
    std::string path = dir_ + "/file.ds";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the walk opens it. Truncating matters because cases share one path and a shorter image must
    // not keep an earlier one's tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fuzz::WalkFile(path);
  }
  std::string dir_;
};

TEST_F(DamagedFileTest, HandMadeDamageNeverCrashes) {
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    // A new image for each case, so damage never adds up.
    Bytes file = NewFileImage(kPage);
    d.apply(file);
    Walk(file);
  }
}

// damaged/ holds small files (up to 8 KiB) the page-store fuzzer kept because each reached code no other
// input reached, and any input that once found a fault; each is walked as the fuzzer walks it.
TEST_F(DamagedFileTest, KeptFaultyInputsNeverCrash) {
  std::filesystem::path kept = PAGESTORE_DAMAGED_DIR;
  if (!std::filesystem::exists(kept)) GTEST_SKIP() << "no kept inputs";
  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // Stream buffer iterators copy every byte, whitespace included; the extra parentheses keep
    // this from being parsed as a function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Walk(bytes);
  }
}

}  // namespace
}  // namespace tarnwick::pagestore
