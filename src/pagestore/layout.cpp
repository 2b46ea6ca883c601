/*
 * Translates between the byte layout described in the header and the in-memory records for meta
 * pages, bucket records and freelists, and builds the first pages of a new file. Multi-byte fields
 * pass through the little-endian loads and stores, so the bytes are the same on every host. Meta
 * records are guarded by a hash over their encoded form: writing computes it last, and validation
 * recomputes it before looking at the other fields. Decoding a meta record checks nothing by
 * itself, so a caller has to validate the result, whereas decoding a freelist checks its count
 * against the run and raises an invariant failure.
 */
#include "pagestore/layout.h"

#include "pagestore/errors.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::pagestore {

std::uint64_t Fnv1a64(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The first matching bit wins, so flags 0x03 give "branch"; 0x20 matches none and gives
// "unknown<20>".
std::string PageKindName(std::uint16_t flags) {
  if (flags & kBranchPageFlag) return "branch";
  if (flags & kLeafPageFlag) return "leaf";
  if (flags & kMetaPageFlag) return "meta";
  if (flags & kFreelistPageFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

void PageRef::OutOfBounds(std::size_t i) const {
  Invariant(fmt::format("page {}: element {} out of bounds", Id(), i));
}

// Takes the end of the last element's data as the end of the page, which holds because writers
// pack the data in element order. A leaf with one element, a 3-byte key and a 5-byte value has its
// key at 32 and uses 40 bytes.
std::size_t PageRef::Used() const {
  const std::size_t n = Count();
  if (n == 0) return kPageHeaderSize;
  const std::size_t last = n - 1;
  if (IsLeaf()) {
    auto e = Leaf(last);
    return static_cast<std::size_t>(e.key.data() - reinterpret_cast<const char*>(data)) + e.key.size() +
           e.value.size();
  }
  auto e = Branch(last);
  return static_cast<std::size_t>(e.key.data() - reinterpret_cast<const char*>(data)) + e.key.size();
}

BucketRecord DecodeBucketRecord(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return {LoadLE<std::uint64_t>(b), LoadLE<std::uint64_t>(b + 8)};
}

void EncodeBucketRecord(void* p, const BucketRecord& record) {
  auto* b = static_cast<std::uint8_t*>(p);
  StoreLE<std::uint64_t>(b, record.root);
  StoreLE<std::uint64_t>(b + 8, record.sequence);
}

Meta Meta::Decode(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  Meta m;
  m.magic = LoadLE<std::uint32_t>(b);
  m.version = LoadLE<std::uint32_t>(b + 4);
  m.pageSize = LoadLE<std::uint32_t>(b + 8);
  m.flags = LoadLE<std::uint32_t>(b + 12);
  m.root = DecodeBucketRecord(b + 16);
  m.freelist = LoadLE<std::uint64_t>(b + 32);
  m.pgid = LoadLE<std::uint64_t>(b + 40);
  m.txid = LoadLE<std::uint64_t>(b + 48);
  m.checksum = LoadLE<std::uint64_t>(b + 56);
  return m;
}

void Meta::Encode(void* p) const {
  auto* b = static_cast<std::uint8_t*>(p);
  StoreLE<std::uint32_t>(b, magic);
  StoreLE<std::uint32_t>(b + 4, version);
  StoreLE<std::uint32_t>(b + 8, pageSize);
  StoreLE<std::uint32_t>(b + 12, flags);
  EncodeBucketRecord(b + 16, root);
  StoreLE<std::uint64_t>(b + 32, freelist);
  StoreLE<std::uint64_t>(b + 40, pgid);
  StoreLE<std::uint64_t>(b + 48, txid);
  StoreLE<std::uint64_t>(b + 56, checksum);
}

// Hashes only the first 56 bytes, so the checksum field at offset 56 does not influence its own
// value.
std::uint64_t Meta::Sum() const {
  std::uint8_t buf[kMetaSize];
  Encode(buf);
  return Fnv1a64(buf, 56);
}

// The checksum is tested first, so a record damaged in its magic or version reports "checksum
// error". A checksum of 0 passes at txid 1 but fails at txid 5.
std::string_view Meta::Validate() const {
  // Only the two records of a new file (txid 0 and 1) are written without a checksum.
  if (checksum == 0 ? txid > 1 : checksum != Sum()) return "checksum error";
  if (magic != kMagic) return "invalid database";
  if (version != kVersion) return "version mismatch";
  // A page size the engine cannot work with is a damaged record, not a format of its own.
  if (pageSize < kMinPageSize || pageSize > kMaxPageSize || pageSize % 8 != 0) return "invalid database";
  return {};
}

// Both bounds are tested before the buffer is touched. `meta` is a copy, so the caller's checksum
// stays unchanged.
void WriteMetaPage(std::uint8_t* page, Meta meta) {
  if (meta.root.root >= meta.pgid) {
    Invariant(fmt::format("root bucket pgid ({}) above high water mark ({})", meta.root.root, meta.pgid));
  }
  if (meta.freelist >= meta.pgid) {
    Invariant(fmt::format("freelist pgid ({}) above high water mark ({})", meta.freelist, meta.pgid));
  }
  // Successive commits alternate between the two meta pages: txid 7 takes page 1 while the record
  // of txid 6 stays on page 0.
  StoreLE<std::uint64_t>(page, meta.txid % 2);
  StoreLE<std::uint16_t>(page + 8, LoadLE<std::uint16_t>(page + 8) | kMetaPageFlag);
  // Must come after every other field is final and before Encode, which writes the checksum as it
  // stands.
  meta.checksum = meta.Sum();
  meta.Encode(page + kMetaOffset);
}

void EncodeFreelist(std::uint8_t* page, std::size_t size, const std::vector<Pgid>& ids) {
  StoreLE<std::uint16_t>(page + 8, LoadLE<std::uint16_t>(page + 8) | kFreelistPageFlag);
  std::size_t at = kPageHeaderSize;
  // 0xFFFF in the header marks the long form, so a list of exactly 65535 ids already needs the
  // extra count word.
  if (ids.size() < 0xFFFF) {
    StoreLE<std::uint16_t>(page + 10, static_cast<std::uint16_t>(ids.size()));
  } else {
    StoreLE<std::uint16_t>(page + 10, 0xFFFF);
    StoreLE<std::uint64_t>(page + at, ids.size());
    at += 8;
  }
  // Tested before any id is stored. A run of 4096 bytes holds (4096 - 16) / 8 = 510 ids in the
  // short form.
  if (at + 8 * ids.size() > size) Invariant(fmt::format("freelist of {} ids overflows its run", ids.size()));
  for (Pgid id : ids) {
    StoreLE<std::uint64_t>(page + at, id);
    at += 8;
  }
}

// Returns the ids in stored order; Freelist::Read sorts them itself.
std::vector<Pgid> DecodeFreelist(PageRef page) {
  std::uint64_t count = page.Count();
  std::size_t at = kPageHeaderSize;
  if (count == 0xFFFF) {
    if (page.size < at + 8) Invariant(fmt::format("page {}: freelist out of bounds", page.Id()));
    count = LoadLE<std::uint64_t>(page.data + at);
    at += 8;
  }
  // Dividing the space avoids multiplying a count read from the file: 8 times 2^61 would wrap to 0
  // and pass. It also bounds the allocation below.
  if (count > (page.size - at) / 8) Invariant(fmt::format("page {}: freelist out of bounds", page.Id()));
  std::vector<Pgid> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = LoadLE<std::uint64_t>(page.data + at + 8 * i);
  return ids;
}

std::vector<std::uint8_t> NewFileImage(std::uint32_t pageSize) {
  std::vector<std::uint8_t> buf(4 * static_cast<std::size_t>(pageSize), 0);
  for (Pgid i = 0; i < 2; ++i) {
    std::uint8_t* p = buf.data() + i * pageSize;
    StoreLE<std::uint64_t>(p, i);
    StoreLE<std::uint16_t>(p + 8, kMetaPageFlag);
    Meta m;
    m.pageSize = pageSize;
    m.root = {3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    // Encoded directly rather than through WriteMetaPage, so the checksum stays 0, which Validate
    // accepts for txid 0 and 1.
    m.Encode(p + kMetaOffset);
  }
  // The zero-filled buffer already gives this page and the leaf a count and overflow of 0, so id
  // and flags are enough to make them valid empty pages.
  std::uint8_t* f = buf.data() + 2 * static_cast<std::size_t>(pageSize);
  StoreLE<std::uint64_t>(f, 2);
  StoreLE<std::uint16_t>(f + 8, kFreelistPageFlag);
  std::uint8_t* l = buf.data() + 3 * static_cast<std::size_t>(pageSize);
  StoreLE<std::uint64_t>(l, 3);
  StoreLE<std::uint16_t>(l + 8, kLeafPageFlag);
  return buf;
}

}  // namespace tarnwick::pagestore
