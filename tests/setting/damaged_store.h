// Damaged core datastore files for tests: a valid store is written with the page store, then some of
// its bytes are edited (see pagestore/layout.h for the format they follow).
#pragma once

#include "pagestore/db.h"
#include "pagestore/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A store at `path` holding one bucket named `bucket` with `pairs`, as the file cache writes it.
inline void WriteStore(const std::string& path, std::string_view bucket,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::remove(path.c_str());
  auto db = pagestore::DB::Open(path, 0600);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  Status put = (*db)->Update([&](pagestore::Tx& tx) -> Status {
    TW_TRY_ASSIGN(pagestore::Bucket * b, tx.CreateBucketIfNotExists(bucket));
    for (const auto& [k, v] : pairs) TW_TRY(b->Put(k, v));
    return Ok();
  });
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  ASSERT_TRUE((*db)->Close().has_value());
}

// Where the one bucket of a store file lies: its element in the root bucket's leaf page, and its own
// root page (0: the bucket is inline, its leaf page following the record inside the element's value).
struct StoreMap {
  std::uint32_t pageSize = 0;
  pagestore::Pgid rootPage = 0;       // the root bucket's page, the bucket's parent
  std::size_t elementAt = 0;          // file offset of the bucket's leaf element
  std::size_t recordAt = 0;           // file offset of the bucket record {root, sequence}
  pagestore::Pgid bucketRoot = 0;     // 0 for an inline bucket
  std::size_t inlinePageAt = 0;       // file offset of an inline bucket's page
  pagestore::Pgid highWaterMark = 0;  // the current meta record's pgid
};

inline StoreMap MapStore(const Bytes& file) {
  using namespace pagestore;
  StoreMap m;
  Meta meta0 = Meta::Decode(file.data() + kMetaOffset);
  m.pageSize = meta0.pageSize;
  Meta meta1 = Meta::Decode(file.data() + m.pageSize + kMetaOffset);
  const Meta& meta = meta1.txid > meta0.txid ? meta1 : meta0;
  m.rootPage = meta.root.root;
  m.highWaterMark = meta.pgid;
  const std::size_t page = m.rootPage * m.pageSize;
  m.elementAt = page + kPageHeaderSize;
  const std::uint32_t pos = LoadLE<std::uint32_t>(file.data() + m.elementAt + 4);
  const std::uint32_t ksize = LoadLE<std::uint32_t>(file.data() + m.elementAt + 8);
  m.recordAt = m.elementAt + pos + ksize;
  m.bucketRoot = DecodeBucketRecord(file.data() + m.recordAt).root;
  if (m.bucketRoot == 0) m.inlinePageAt = m.recordAt + kBucketHeaderSize;
  return m;
}

// One kind of damage. `large` stores need a bucket of its own pages (a branch over several leaves);
// the others keep the bucket inline.
struct Damage {
  const char* name;
  bool large;
  std::function<void(Bytes&, const StoreMap&)> apply;
};

inline void SetBucketRoot(Bytes& f, const StoreMap& m, pagestore::Pgid root) {
  pagestore::StoreLE<std::uint64_t>(f.data() + m.recordAt, root);
}

// Damage met by every read of the bucket, and the cases that once made the server abort.
inline const std::vector<Damage>& CoreFileDamages() {
  using namespace pagestore;
  static const std::vector<Damage> damages = {
      {"truncated to three pages", true, [](Bytes& f, const StoreMap& m) { f.resize(3 * m.pageSize); }},
      {"no bytes at all", false, [](Bytes& f, const StoreMap&) { f.clear(); }},
      {"bucket root past the end", true,
       [](Bytes& f, const StoreMap& m) { SetBucketRoot(f, m, f.size() / m.pageSize + 100); }},
      {"bucket root is its parent's page (a cycle)", true,
       [](Bytes& f, const StoreMap& m) { SetBucketRoot(f, m, m.rootPage); }},
      {"branch page that is its own child (a cycle)", true,
       [](Bytes& f, const StoreMap& m) {
         std::uint8_t* page = f.data() + m.bucketRoot * m.pageSize;
         ASSERT_TRUE((PageRef{page, m.pageSize}.IsBranch()));
         const std::uint16_t count = LoadLE<std::uint16_t>(page + 10);
         for (std::size_t i = 0; i < count; ++i)
           StoreLE<std::uint64_t>(page + kPageHeaderSize + kElementSize * i + 8, m.bucketRoot);
       }},
      {"bucket root page with a bad element count", true,
       [](Bytes& f, const StoreMap& m) {
         StoreLE<std::uint16_t>(f.data() + m.bucketRoot * m.pageSize + 10, 0xFFFF);
       }},
      {"inline bucket whose page claims many elements", false,
       [](Bytes& f, const StoreMap& m) { StoreLE<std::uint16_t>(f.data() + m.inlinePageAt + 10, 500); }},
      {"inline bucket whose key lies past its page", false,
       [](Bytes& f, const StoreMap& m) {
         StoreLE<std::uint32_t>(f.data() + m.inlinePageAt + kPageHeaderSize + 4, 0x7FFFFFF0);
       }},
  };
  return damages;
}

// The damage of that name in `CoreFileDamages`.
inline const Damage& DamageNamed(std::string_view name) {
  for (const Damage& d : CoreFileDamages())
    if (d.name == name) return d;
  throw std::invalid_argument("no damage named " + std::string(name));
}

// A store of `bucket` with `pairs` at `path`, damaged by `damage`.
inline void WriteDamagedStore(const std::string& path, std::string_view bucket,
                              const std::vector<std::pair<std::string, std::string>>& pairs,
                              const Damage& damage) {
  WriteStore(path, bucket, pairs);
  Bytes file = ReadBytes(path);
  StoreMap map = MapStore(file);
  ASSERT_EQ(map.bucketRoot == 0, !damage.large) << "the store's bucket is not of the shape the damage needs";
  damage.apply(file, map);
  WriteBytes(path, file);
}

}  // namespace tarnwick::testing
