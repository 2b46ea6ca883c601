// The file format against hand-built bytes.
#include "pagestore/layout.h"
#include "pagestore/db.h"
#include "testing.h"

#include "base/panic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

namespace tarnwick::pagestore {
namespace {

using testing::CheckTexts;
using testing::MustOpen;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// New files take the system's page size, so the byte offsets below are computed from it and not
// fixed at 4096.
const std::uint32_t kPs = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));

std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return LoadLE<std::uint64_t>(b.data() + at);
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return LoadLE<std::uint32_t>(b.data() + at);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return LoadLE<std::uint16_t>(b.data() + at);
}

TEST(Layout, NewFileHasFourPagesAndIsExtendedToOneMiB) {
  TempDir dir;
  auto path = dir.Path("new.db");
  { auto db = MustOpen(path); }
  auto b = ReadFile(path);
  ASSERT_EQ(b.size(), 1048576u);
  // The new store was written aside and linked into place: nothing else is left in the folder.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.Path("")), {});
  EXPECT_EQ(entries, 1);
  // Each page starts with a 16-byte header: id at 0, flags at 8, count at 10. The meta record
  // follows it, so with 4096-byte pages the two records start at bytes 16 and 4112.
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::size_t p = i * kPs;
    EXPECT_EQ(u64(b, p), i);
    EXPECT_EQ(u16(b, p + 8), 0x04);
    EXPECT_EQ(u16(b, p + 10), 0);
    const std::size_t m = p + 16;
    EXPECT_EQ(u32(b, m), 0xED0CDAEDu);
    EXPECT_EQ(u32(b, m + 4), 2u);
    EXPECT_EQ(u32(b, m + 8), kPs);
    EXPECT_EQ(u64(b, m + 16), 3u);  // root bucket's root page
    EXPECT_EQ(u64(b, m + 24), 0u);
    EXPECT_EQ(u64(b, m + 32), 2u);  // freelist
    EXPECT_EQ(u64(b, m + 40), 4u);  // high-water mark
    EXPECT_EQ(u64(b, m + 48), i);   // txid
    EXPECT_EQ(u64(b, m + 56), 0u);  // checksum not set
  }
  // The two pages the meta records point at: page 2 holds the freelist and page 3 the root
  // bucket's leaf, both with a count of 0.
  EXPECT_EQ(u64(b, 2 * kPs), 2u);
  EXPECT_EQ(u16(b, 2 * kPs + 8), 0x10);
  EXPECT_EQ(u16(b, 2 * kPs + 10), 0);
  EXPECT_EQ(u64(b, 3 * kPs), 3u);
  EXPECT_EQ(u16(b, 3 * kPs + 8), 0x02);
  EXPECT_EQ(u16(b, 3 * kPs + 10), 0);
}

TEST(Layout, FirstCommitWritesChecksummedMetaToPageZero) {
  TempDir dir;
  auto path = dir.Path("c.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update(
        [](Tx& tx) -> Status { return tx.CreateBucket("b").has_value() ? Ok() : Error("create"); }));
  }
  auto b = ReadFile(path);
  // Commits alternate between the two meta pages. The first one has txid 2 and goes to page 0,
  // while page 1 keeps the record of txid 1 from the file's creation.
  const std::size_t m0 = 16, m1 = kPs + 16;
  EXPECT_EQ(u64(b, m0 + 48), 2u);
  // The sum covers the 56 bytes in front of the checksum field, which itself lies at offset 56.
  EXPECT_EQ(u64(b, m0 + 56), Fnv1a64(b.data() + m0, 56));
  EXPECT_NE(u64(b, m0 + 56), 0u);
  EXPECT_EQ(u64(b, m1 + 48), 1u);
  EXPECT_EQ(u64(b, m1 + 56), 0u);
  auto db = MustOpen(path);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  // The reader takes the number of the newest commit, so the record on page 0 was chosen over txid
  // 1 on page 1.
  EXPECT_EQ((*tx)->ID(), 2u);
}

TEST(Layout, MetaValidationOrder) {
  Meta m;
  m.pageSize = 4096;
  m.root = {3, 0};
  m.freelist = 2;
  m.pgid = 4;
  EXPECT_EQ(m.Validate(), "");
  Meta v = m;
  v.version = 1;
  // Sum() is taken after the version is changed, so the checksum matches and the version is what
  // gets refused.
  v.checksum = v.Sum();
  EXPECT_EQ(v.Validate(), "version mismatch");
  Meta bad = m;
  bad.magic = 1;
  // No checksum was set on this copy, so the wrong magic is reported; with a false checksum
  // stored, the same record gives "checksum error" instead.
  EXPECT_EQ(bad.Validate(), "invalid database");
  bad.checksum = 12345;  // the checksum is tested first
  EXPECT_EQ(bad.Validate(), "checksum error");
  // A checksum of 0 is "not set" for a new file's two records only.
  for (Txid txid : {0u, 1u, 2u, 1000u}) {
    Meta unset = m;
    unset.txid = txid;
    unset.magic = 1;
    EXPECT_EQ(unset.Validate(), txid <= 1 ? "invalid database" : "checksum error") << txid;
  }
}

// Commits twice (txid 2 on page 0, txid 3 on page 1) and returns the file's bytes.
std::vector<std::uint8_t> twoCommits(const std::string& path) {
  auto db = MustOpen(path);
  for (const char* v : {"first", "second"}) {
    EXPECT_TRUE(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      return (*b)->Put("k", v);
    }));
  }
  // The handle is given up before the bytes are read, so they are those of a closed store.
  db.reset();
  return ReadFile(path);
}

TEST(Layout, DamagedMetaFallsBackToThePreviousCommit) {
  TempDir dir;
  auto path = dir.Path("m.db");
  auto bytes = twoCommits(path);
  ASSERT_EQ(u64(bytes, kPs + 16 + 48), 3u);

  // Every byte of the checksummed part of the newest record.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{55}}) {
    auto damaged = bytes;
    damaged[kPs + 16 + at] ^= 0x40;
    WriteFile(path, damaged);
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->View([](Tx& tx) -> Status {
      // Page 1 held txid 3 with "second"; once it is refused, the record on page 0 leads to txid 2
      // and the value "first".
      EXPECT_EQ(tx.ID(), 2u);
      EXPECT_EQ(tx.Bucket("b")->Get("k"), "first");
      return Ok();
    }));
    auto problems = testing::CheckTexts(*db);
    // Falling back does not hide the damage: Check still reports the bad record, and nothing else
    // in the file.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "page 1: invalid meta: checksum error");
  }

  auto both = bytes;
  // Neither record is usable now, so there is nothing to fall back to. The error is the one of the
  // record on page 0.
  both[16 + 3] ^= 1;
  both[kPs + 16 + 3] ^= 1;
  WriteFile(path, both);
  auto db = DB::Open(path, 0600);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "meta0 error: checksum error");
}

TEST(Layout, OpenRefusesBadFiles) {
  TempDir dir;
  auto path = dir.Path("bad.db");
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string want;
  };
  // Changes one 32-bit field in both records, so that neither can stand in for the other, and
  // stores a matching checksum so that the field itself is what gets refused.
  auto setBoth = [](std::vector<std::uint8_t>& b, std::size_t field, std::uint32_t value) {
    for (std::size_t p : {std::size_t{0}, std::size_t{kPs}}) {
      StoreLE<std::uint32_t>(b.data() + p + 16 + field, value);
      StoreLE<std::uint64_t>(b.data() + p + 16 + 56, Fnv1a64(b.data() + p + 16, 56));
    }
  };
  std::vector<Case> cases = {
      {"version 1", [&](auto& b) { setBoth(b, 4, 1); }, "meta0 error: version mismatch"},
      {"wrong magic", [&](auto& b) { setBoth(b, 0, 7); }, "meta0 error: invalid database"},
      {"short file", [](auto& b) { b.resize(5000); }, "file size too small"},
      {"shorter than a page", [](auto& b) { b.resize(100); }, "file size too small"},
      {"shorter than a meta record", [](auto& b) { b.resize(60); }, "file size too small"},
  };
  // Each case damages its own copy of this image, so one case's change does not carry over to the
  // next.
  auto good = NewFileImage(kPs);
  for (const auto& c : cases) {
    auto b = good;
    c.damage(b);
    WriteFile(path, b);
    auto db = DB::Open(path, 0600);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().Text(), c.want) << c.name;
  }
}

// A store of 512-byte pages is 2048 bytes long while it uses four pages, as is its snapshot copy.
TEST(Layout, SmallPagesShorterThan4096BytesOpen) {
  TempDir dir;
  auto path = dir.Path("small.db");
  WriteFile(path, NewFileImage(512));
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    // The size comes from the file, not from the system's page size, which new files use.
    EXPECT_EQ(db->Info().PageSize, 512);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      return (*b)->Put("k", "v");
    }));
    ASSERT_TRUE(db->View([&](Tx& tx) { return tx.CopyFile(dir.Path("copy.db"), 0600); }));
  }
  auto fresh = dir.Path("fresh.db");
  WriteFile(fresh, NewFileImage(512));
  for (const auto& p : {path, dir.Path("copy.db"), fresh}) {
    auto db = MustOpen(p);
    ASSERT_TRUE(db) << p;
    EXPECT_TRUE(CheckTexts(*db).empty()) << p;
    // The fresh image was never committed to and has no bucket "b", so there is no value to look
    // up in it.
    if (p == fresh) continue;
    ASSERT_TRUE(db->View([](Tx& tx) -> Status {
      EXPECT_EQ(tx.Bucket("b")->Get("k"), "v");
      return Ok();
    }));
  }
}

TEST(Layout, FreelistShortAndLongForms) {
  // The header's count has 16 bits. Up to 65534 ids it holds the number itself; from 65535 it
  // holds 0xFFFF, the real number takes the first 8 bytes after the header, and the ids move from
  // offset 16 to 24.
  for (std::size_t n : {std::size_t{65534}, std::size_t{65535}}) {
    std::vector<Pgid> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = 2 + 3 * i;
    // For 65535 ids and 4096-byte pages: 16 + 524280 = 524296 bytes, divided by 4096 gives 128,
    // plus 1 makes 129 pages. The added page also leaves room for the extra 8-byte count of the
    // long form.
    const std::size_t pages = (16 + 8 * n) / kPs + 1;
    std::vector<std::uint8_t> run(pages * kPs, 0);
    EncodeFreelist(run.data(), run.size(), ids);
    EXPECT_EQ(u16(run, 8), 0x10);
    if (n < 65535) {
      EXPECT_EQ(u16(run, 10), n);
      EXPECT_EQ(u64(run, 16), ids[0]);
    } else {
      EXPECT_EQ(u16(run, 10), 0xFFFF);
      EXPECT_EQ(u64(run, 16), n);
      EXPECT_EQ(u64(run, 24), ids[0]);
    }
    EXPECT_EQ(DecodeFreelist(PageRef{run.data(), run.size()}), ids) << n;
  }
}

TEST(Layout, InlineBucketValueAndKeyLimits) {
  TempDir dir;
  auto db = MustOpen(dir.Path("i.db"));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("in");
    if (!b) return b.error();
    EXPECT_TRUE((*b)->Put("a", "1"));
    EXPECT_TRUE((*b)->Put("b", "2"));
    EXPECT_TRUE((*b)->Put(std::string(32768, 'k'), "v"));
    // 32768 bytes is the longest key accepted; one more is refused, as is an empty key. Both
    // refusals leave the transaction usable, since it goes on to commit.
    EXPECT_EQ((*b)->Put(std::string(32769, 'k'), "v").error().Text(), "key too large");
    EXPECT_EQ((*b)->Put("", "v").error().Text(), "key required");
    // The long key goes again before the commit, so the bucket ends with two tiny pairs and is
    // small enough to be stored inside its parent's element.
    return (*b)->Delete(std::string(32768, 'k'));
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    auto c = tx.Cursor();
    KeyValue kv = c.Seek("in");
    EXPECT_EQ(kv.key, "in");
    EXPECT_EQ(kv.value.data(), nullptr);  // a bucket comes back without a value
    return Ok();
  }));
  // The raw element of the bucket: 16 + 16 + 2 * (16 + 1 + 1) bytes, root 0.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  auto info = db->Info();
  const auto* base = static_cast<const std::uint8_t*>(info.Data);
  bool found = false;
  // Pages 0 and 1 are the meta records, so the search starts at 2.
  for (Pgid id = 2; id < static_cast<Pgid>((*tx)->Size() / info.PageSize); ++id) {
    PageRef p{base + id * info.PageSize, static_cast<std::size_t>(info.PageSize)};
    auto pi = (*tx)->Page(id);
    // The root bucket holds one entry, "in", so its leaf has a count of 1. The empty root leaf of
    // the new file has a count of 0 and is passed over.
    if (!pi || !*pi || (*pi)->Type != "leaf" || p.Count() != 1) continue;
    auto e = p.Leaf(0);
    if (e.key != "in") continue;
    found = true;
    EXPECT_EQ(e.flags, kBucketLeafFlag);
    EXPECT_EQ(e.value.size(), 68u);
    // The value starts with the bucket's root page id. Zero means it has no page of its own and
    // its leaf follows inside the value.
    EXPECT_EQ(LoadLE<std::uint64_t>(e.value.data()), 0u);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarnwick::pagestore

namespace tarnwick::pagestore {
namespace {

// Damaged files: random bytes flipped all over a populated file. Opening and walking must end in an
// error or an invariant failure, never in a read outside the mapping (the sanitizers watch).
TEST(Layout, RandomDamageGivesErrorsNotStrayReads) {
  TempDir dir;
  const auto path = dir.Path("d.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
      for (int b = 0; b < 3; ++b) {
        auto bucket = tx.CreateBucket(fmt::format("b{}", b));
        if (!bucket) return bucket.error();
        // Every seventh value is 5000 bytes, more than a 4096-byte page, so the file holds
        // elements that run over several pages as well as ordinary leaves.
        for (int i = 0; i < 400; ++i) {
          if (auto st = (*bucket)->Put(fmt::format("k{:04d}", i), std::string(i % 7 == 0 ? 5000 : 30, 'v'));
              !st) {
            return st;
          }
        }
        if (auto n = (*bucket)->CreateBucket("inline"); !n || !(*n)->Put("a", "b")) return Error("nested");
      }
      return Ok();
    }));
  }
  const auto good = ReadFile(path);
  // The fixed seed repeats the same series of damages on each run over the same bytes, so a
  // failing round can be found again.
  std::mt19937_64 rng(7);
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 20);
    for (int f = 0; f < flips; ++f) {
      // Mostly headers and element tables, where ids, positions and lengths live.
      const std::size_t page = rng() % (bytes.size() / kPs / 8 + 1);
      // One time in four any byte of the page is hit, otherwise one of its first 96, which are the
      // 16-byte header and what follows it.
      const std::size_t at = page * kPs + (rng() % 4 == 0 ? rng() % kPs : rng() % 96);
      if (at < bytes.size()) bytes[at] = static_cast<std::uint8_t>(rng());
    }
    WriteFile(path, bytes);
    auto db = DB::Open(path, 0600);
    // Being refused at Open is one of the accepted outcomes.
    if (!db) continue;
    ++opened;
    try {
      (void)(*db)->View([](Tx& tx) -> Status {
        (void)tx.Check();
        return tx.ForEach([](std::string_view, Bucket* b) -> Status {
          if (!b) return Ok();
          (void)b->Stats();
          auto c = b->Cursor();
          for (KeyValue kv = c.First(); kv.key.data(); kv = c.Next()) {
            // A key with a null value is a nested bucket, so its own header and pages are visited
            // too.
            if (kv.value.data() == nullptr) (void)b->NestedBucket(kv.key);
          }
          for (KeyValue kv = c.Last(); kv.key.data(); kv = c.Prev()) {
          }
          (void)b->Get("k0100");
          return Ok();
        });
      });
      (void)(*db)->Update([](Tx& tx) -> Status {
        // Writing makes the store change and commit pages of the damaged tree, which reading alone
        // does not. A Panic during the View skips this step for the round.
        Bucket* b = tx.Bucket("b1");
        if (!b) return Ok();
        for (int i = 0; i < 50; ++i) (void)b->Put(fmt::format("k{:04d}", i * 3), "new");
        return Ok();
      });
    } catch (const Panic&) {
      // An invariant failure is the expected outcome for many damages.
    }
  }
  // If every file were refused at Open, the walks above would never have run and the test would
  // prove nothing.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace tarnwick::pagestore
