// The on-disk format of a page-store file, documented once, here.
//
// A file is an array of fixed-size pages (the size is recorded in the meta record). All integers are
// little-endian. Page `id` starts at byte id * pageSize. A page whose content needs more than one page
// takes `overflow` further pages right behind it (a page run); only the first page has a header.
//
// Page header, 16 bytes at the start of every run:
//   0  u64 id        this page's id (0 for an inline page inside a bucket value)
//   8  u16 flags     kind: 0x01 branch, 0x02 leaf, 0x04 meta, 0x10 freelist (tested in that order)
//   10 u16 count     elements (branch, leaf); ids (freelist, 0xFFFF = long form); 0 for meta
//   12 u32 overflow  extra pages in this run
//
// Branch element, 16 bytes at 16 + 16*i:  u32 pos, u32 ksize, u64 pgid (child page).
// Leaf element, 16 bytes at 16 + 16*i:    u32 flags (0x01 = nested bucket), u32 pos, u32 ksize, u32 vsize.
//   The key is the ksize bytes at (element start + pos); a leaf value follows its key at once. Writers pack
//   the data area right behind the element array in element order; readers follow pos.
//   A branch element's key is the first key of its child when the child was last written.
//
// Meta record, 64 bytes at page offset 16 of pages 0 and 1 (page flags 0x04, count 0, overflow 0):
//   0 u32 magic 0xED0CDAED, 4 u32 version 2, 8 u32 pageSize, 12 u32 flags (0),
//   16 bucket root (u64 root page, u64 sequence), 32 u64 freelist page, 40 u64 pgid (high-water mark:
//   every id below it is reachable or free), 48 u64 txid, 56 u64 checksum = FNV-1a 64 of bytes 0..55
//   (0 = not set, only in a new file's records, txid 0 and 1). The current record is the valid one with
//   the larger txid (page 1 on a tie); commit txid is written to page txid % 2.
//
// Bucket value (leaf element with flag 0x01): 16-byte bucket record {root, sequence}. When root is 0 the
//   bucket is inline: the record is followed by a leaf page laid out as above (header id 0, flags 0x02)
//   exactly as long as its content, 16 + 16 + sum(16 + ksize + vsize) bytes in all.
//
// Freelist page (flags 0x10): sorted u64 ids. Fewer than 0xFFFF ids: count = number, ids at body
//   offset 0. Otherwise count = 0xFFFF, body word 0 = number, ids from body offset 8.
//
// A new file is four pages: 0 and 1 meta (txid 0 and 1, root {3, 0}, freelist 2, pgid 4, checksum 0),
//   2 an empty freelist, 3 an empty leaf (the root bucket's root).
//
// The file is untrusted input: every id, position and length read from it goes through the checked
// accessors of `PageRef`, which raise a `tarnwick::Panic` instead of reading outside the page run.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::pagestore {

using Pgid = std::uint64_t;
using Txid = std::uint64_t;

inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr std::size_t kMetaOffset = 16;
inline constexpr std::size_t kMetaSize = 64;
inline constexpr std::size_t kBucketHeaderSize = 16;

inline constexpr std::uint16_t kBranchPageFlag = 0x01;
inline constexpr std::uint16_t kLeafPageFlag = 0x02;
inline constexpr std::uint16_t kMetaPageFlag = 0x04;
inline constexpr std::uint16_t kFreelistPageFlag = 0x10;
inline constexpr std::uint32_t kBucketLeafFlag = 0x01;

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::uint64_t kMaxValueSize = 4294967295ull;
inline constexpr std::size_t kMaxElements = 0xFFFF;  // a page holds fewer
inline constexpr std::uint64_t kMaxAllocSize = 0x7FFFFFFF;
inline constexpr std::uint64_t kMaxMapSize = 0xFFFFFFFFFFFFull;
// Page sizes accepted from a file; others make the meta record invalid ("invalid database").
inline constexpr std::uint32_t kMinPageSize = 512;
inline constexpr std::uint32_t kMaxPageSize = 1u << 26;

// Little-endian loads and stores at any alignment.
template <class T>
inline T LoadLE(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  }
  return v;
}
template <class T>
inline void StoreLE(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// Unsigned bytewise order of keys (a prefix sorts first), as memcmp but faster on short keys.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// FNV-1a 64-bit hash.
std::uint64_t Fnv1a64(const void* data, std::size_t size);

// "branch", "leaf", "meta", "freelist" or "unknown<%02x>".
std::string PageKindName(std::uint16_t flags);

// A page run (or an inline page) as bytes of known length. Accessors check every position against
// `size` and raise `tarnwick::Panic` on a reference outside it. Views point into the run's memory.
struct PageRef {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  explicit operator bool() const { return data != nullptr; }
  Pgid Id() const { return LoadLE<std::uint64_t>(data); }
  std::uint16_t Flags() const { return LoadLE<std::uint16_t>(data + 8); }
  std::uint16_t Count() const { return LoadLE<std::uint16_t>(data + 10); }
  std::uint32_t Overflow() const { return LoadLE<std::uint32_t>(data + 12); }
  bool IsLeaf() const { return (Flags() & kLeafPageFlag) != 0; }
  bool IsBranch() const { return (Flags() & kBranchPageFlag) != 0; }

  // Leaf element i: flags, key and value, bounds-checked.
  struct LeafElem {
    std::uint32_t flags;
    std::string_view key;
    std::string_view value;
  };
  LeafElem Leaf(std::size_t i) const {
    const std::size_t at = kPageHeaderSize + kElementSize * i;
    if (at + kElementSize > size) [[unlikely]]
      OutOfBounds(i);
    const std::uint8_t* e = data + at;
    const std::uint64_t pos = LoadLE<std::uint32_t>(e + 4);
    const std::uint64_t ksize = LoadLE<std::uint32_t>(e + 8);
    const std::uint64_t vsize = LoadLE<std::uint32_t>(e + 12);
    if (at + pos + ksize + vsize > size) [[unlikely]]
      OutOfBounds(i);
    const char* k = reinterpret_cast<const char*>(e + pos);
    return {LoadLE<std::uint32_t>(e), std::string_view(k, ksize), std::string_view(k + ksize, vsize)};
  }
  // Branch element i: key and child page id, bounds-checked.
  struct BranchElem {
    std::string_view key;
    Pgid pgid;
  };
  BranchElem Branch(std::size_t i) const {
    const std::size_t at = kPageHeaderSize + kElementSize * i;
    if (at + kElementSize > size) [[unlikely]]
      OutOfBounds(i);
    const std::uint8_t* e = data + at;
    const std::uint64_t pos = LoadLE<std::uint32_t>(e);
    const std::uint64_t ksize = LoadLE<std::uint32_t>(e + 4);
    if (at + pos + ksize > size) [[unlikely]]
      OutOfBounds(i);
    return {std::string_view(reinterpret_cast<const char*>(e + pos), ksize), LoadLE<std::uint64_t>(e + 8)};
  }
  // First element whose key is at or after `key` (count when none), and whether that search met an
  // equal key. The element array is checked against the run once, each probed key before it is read.
  std::pair<std::size_t, bool> LowerBound(std::string_view key) const {
    const std::size_t count = Count();
    if (kPageHeaderSize + kElementSize * count > size) [[unlikely]]
      OutOfBounds(count - 1);
    // Key position and length sit at element offsets 4 and 8 in a leaf, 0 and 4 in a branch.
    const std::size_t field = IsLeaf() ? 4 : 0;
    std::size_t lo = 0, hi = count;
    bool exact = false;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::size_t at = kPageHeaderSize + kElementSize * mid;
      const std::uint8_t* e = data + at + field;
      const std::uint64_t pos = at + static_cast<std::uint64_t>(LoadLE<std::uint32_t>(e));
      const std::uint64_t ksize = LoadLE<std::uint32_t>(e + 4);
      if (pos + ksize > size) [[unlikely]]
        OutOfBounds(mid);
      const int c = CompareKeys(std::string_view(reinterpret_cast<const char*>(data + pos), ksize), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        exact |= c == 0;
        hi = mid;
      }
    }
    return {lo, exact};
  }
  // Key of element i of either kind.
  std::string_view Key(std::size_t i) const { return IsLeaf() ? Leaf(i).key : Branch(i).key; }
  // Raises the invariant failure for element i lying outside the run.
  [[noreturn]] void OutOfBounds(std::size_t i) const;
  // Bytes used by the header, the elements and their data, from the last element (used by statistics).
  std::size_t Used() const;
};

// Bucket record.
struct BucketRecord {
  Pgid root = 0;
  std::uint64_t sequence = 0;
};
BucketRecord DecodeBucketRecord(const void* p);
void EncodeBucketRecord(void* p, const BucketRecord& record);

// Meta record.
struct Meta {
  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  std::uint32_t pageSize = 0;
  std::uint32_t flags = 0;
  BucketRecord root;
  Pgid freelist = 0;
  Pgid pgid = 0;
  Txid txid = 0;
  std::uint64_t checksum = 0;

  // Reads the 64 bytes at `p`.
  static Meta Decode(const void* p);
  // Writes the 64 bytes at `p` as they stand (checksum included).
  void Encode(void* p) const;
  // FNV-1a of record bytes 0..55 in encoded form.
  std::uint64_t Sum() const;
  // "checksum error", "invalid database" or "version mismatch" (in that order of tests), or empty. A
  // checksum of 0 means "not set" only for the new file's records (txid 0 and 1).
  std::string_view Validate() const;
};

// Fills a zero-filled page-size buffer with the meta page of `meta` for txid % 2, with its checksum set.
// Raises the invariant failures for a root or freelist page at or above the high-water mark.
void WriteMetaPage(std::uint8_t* page, Meta meta);

// Encodes sorted `ids` into the freelist page run `page` (header flags and count set; `size` bytes).
void EncodeFreelist(std::uint8_t* page, std::size_t size, const std::vector<Pgid>& ids);
// Decodes the ids of a freelist page run (bounds-checked), in the order stored.
std::vector<Pgid> DecodeFreelist(PageRef page);

// The four pages of a new file, pageSize bytes each, concatenated.
std::vector<std::uint8_t> NewFileImage(std::uint32_t pageSize);

}  // namespace tarnwick::pagestore
