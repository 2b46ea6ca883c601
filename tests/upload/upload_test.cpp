// Resumable uploads: pieces appended at the durable offset and landed as a file API upload, the
// errors of a wrong piece, limits and owners, a cut piece keeping its bytes, and a reopened store
// that keeps the durable offset, cuts stray bytes and drops what expired.
#include "upload/upload.h"

#include "base/fileio.h"
#include "data/datastore.h"
#include "permission/permission.h"
#include "resource/files.h"
#include "setting/data_dir_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

namespace tarnwick::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only Create is handed these limits. They are small so that short uploads can reach them, for
// example 600 + 401 bytes, and the hour lies between the 30 minutes and the two hours that the
// reopening test moves ahead.
const Limits kLimits{.maxOpen = 3, .maxBytes = 1000, .expireAfter = 1h};

// A reader over `text` that ends with `end` (an error: a body cut short) when given.
ReadFn reader(std::string text, std::optional<Error> end = std::nullopt) {
  // Copies of the returned lambda share this remaining text, so a piece that has been read once
  // has nothing left for a second Append.
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest, end](char* data, std::size_t size) -> Result<std::size_t> {
    // The error comes only after the text has been handed out, so the bytes arrive first and the
    // failure follows. Without an error an empty rest yields 0, the end of the body.
    if (rest->empty() && end) return *end;
    std::size_t n = std::min(size, rest->size());
    rest->copy(data, n);
    rest->erase(0, n);
    return n;
  };
}

Piece piece(std::int64_t offset, std::string text) {
  return Piece{
      .offset = offset, .declaredSize = static_cast<std::int64_t>(text.size()), .read = reader(text)};
}

// Returns the raw digest bytes, not hex. The buffer has room for the largest digest, so the result
// is cut to the length EVP_Digest reports: 16 bytes for MD5, 20 for SHA-1.
std::string digest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// An unreadable file becomes a marker text, so a comparison fails with a readable message instead
// of dereferencing an error.
std::string slurp(const std::string& path) {
  auto read = ReadWholeFile(path);
  return read ? *read : "<unreadable>";
}

// The store calls that depend on time take it as an argument, so tests let time pass by adding to
// the fixed `now` and never sleep.
class UploadTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories("file/ann");
    auto users = data::OpenCoreDS(data::kUserDS);
    ASSERT_TRUE(users.has_value());
    // Only ann gets a user record. The upload opened for bob in the limits test is accepted
    // without one.
    ASSERT_TRUE(users->Put("ann", boost::json::object{{"name", "ann"}}).has_value());
    auto made = Store::Open("tmp/uploads", now);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    store = std::move(*made);
  }
  // A failed Create marks the test as failed but still returns an empty Record, so the caller
  // carries on with a blank ID. The folder is ann's whatever the owner.
  Record create(std::int64_t length, std::string name = "a.bin", std::string owner = "ann") {
    Record r{.Owner = owner, .Folder = "/v1/file/ann/", .Name = name, .Length = length};
    auto made = store->Create(r, kLimits, now);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made.value_or(Record{});
  }
  void reopen(TimePoint at) {
    // The old store must be gone before the directory is opened again. Assigning straight over it
    // would destroy it only after the new one had already read the same files.
    store.reset();
    auto made = Store::Open("tmp/uploads", at);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    store = std::move(*made);
  }

  TimePoint now = std::chrono::system_clock::now();
  std::unique_ptr<Store> store;
};

TEST_F(UploadTest, PiecesAppendAtTheOffsetAndLandAsAFileAPIUploadWould) {
  Record r{.Owner = "ann",
           .Folder = "/v1/file/ann/",
           .Name = "a.txt",
           .Modified = "2015-03-01T10:20:30Z",
           .Length = 11};
  auto made = store->Create(r, kLimits, now);
  ASSERT_TRUE(made.has_value());
  // Other tests build unknown IDs of this same length, such as 32 times 'a'.
  EXPECT_EQ(made->ID.size(), 32u);
  EXPECT_EQ(made->Offset, 0);

  ASSERT_TRUE(store->Append(made->ID, "ann", piece(0, "hello "), now).has_value());
  // "hello " is 6 bytes, so this piece has to start at 6, and its 5 bytes bring the offset to the
  // full length of 11.
  auto second = store->Append(made->ID, "ann", piece(6, "world"), now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->record.Offset, 11);
  EXPECT_FALSE(second->cut);
  EXPECT_EQ(store->Get(made->ID, "ann", now)->Offset, 11);

  Status landed = store->Land(made->ID, "ann", now);
  ASSERT_TRUE(landed.has_value()) << landed.error().Text();
  EXPECT_EQ(slurp("file/ann/a.txt"), "hello world");
  // The landed file must carry the permissions of an ordinary upload: the uploader owns it and may
  // read and write it.
  auto file = resource::NewFile("/v1/file/ann/a.txt");
  auto record = permission::Get(*file);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Owner, "ann");
  EXPECT_EQ(record->Private, "rw");
  struct stat st;
  ASSERT_EQ(::stat("file/ann/a.txt", &st), 0);
  // Both sides go through the same formatter, and only whole seconds of the file time are used, so
  // neither the text form nor a fraction of a second can upset the comparison.
  EXPECT_EQ(FormatRFC3339(TimePoint(std::chrono::seconds(st.st_mtim.tv_sec))),
            FormatRFC3339(*ParseRFC3339("2015-03-01T10:20:30Z")));
  // Landed uploads are gone, data file and all.
  EXPECT_TRUE(IsEqual(store->Get(made->ID, "ann", now).error(), ErrNotFound));
  EXPECT_EQ(std::distance(fs::directory_iterator("tmp/uploads"), fs::directory_iterator()), 0);
}

// The cases share one upload and run in order. It stands at 4 until the matching md5 piece moves
// it to 6, which is why the sha1 piece starts there. Moving a row changes what the later ones
// test.
TEST_F(UploadTest, AWrongPieceChangesNothing) {
  Record r = create(10);
  ASSERT_TRUE(store->Append(r.ID, "ann", piece(0, "abcd"), now).has_value());
  // Ten bytes from offset 4 would end at 14, past the length of 10.
  Piece undeclared = piece(4, "0123456789");
  undeclared.declaredSize = -1;  // a chunked body: too long only once read
  Piece md5ok = piece(4, "ef");
  md5ok.checksumAlgorithm = "md5";
  md5ok.checksumDigest = digest(EVP_md5(), "ef");
  Piece sha1bad = piece(6, "gh");
  sha1bad.checksumAlgorithm = "sha1";
  sha1bad.checksumDigest = digest(EVP_sha1(), "xx");
  struct Case {
    const char* what;
    std::string id, owner;
    Piece piece;
    const Error* want;  // null: accepted
    std::int64_t offsetAfter;
  } cases[] = {
      {"behind the offset", r.ID, "ann", piece(0, "ab"), &ErrOffset, 4},
      {"ahead of the offset", r.ID, "ann", piece(5, "ab"), &ErrOffset, 4},
      {"declared past the length", r.ID, "ann", piece(4, "0123456789"), &ErrTooLarge, 4},
      {"read past the length", r.ID, "ann", undeclared, &ErrTooLarge, 4},
      {"another owner's", r.ID, "bob", piece(4, "ef"), &ErrNotFound, 4},
      {"an unknown one", std::string(32, 'a'), "ann", piece(4, "ef"), &ErrNotFound, 4},
      {"md5 that matches", r.ID, "ann", md5ok, nullptr, 6},
      {"sha1 that does not", r.ID, "ann", sha1bad, &ErrChecksum, 6},
  };
  for (Case& c : cases) {
    auto got = store->Append(c.id, c.owner, c.piece, now);
    if (c.want) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_TRUE(IsEqual(got.error(), *c.want)) << c.what << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    }
    EXPECT_EQ(store->Get(r.ID, "ann", now)->Offset, c.offsetAfter) << c.what;
    // The file size is checked beside the offset because a piece may be refused only after its
    // bytes were read. Those bytes must not stay behind in the data file.
    EXPECT_EQ(fs::file_size(store->DataPath(r.ID)), static_cast<std::uintmax_t>(c.offsetAfter)) << c.what;
  }
  EXPECT_FALSE(store->Land(r.ID, "ann", now).has_value());  // not finished
  // A foreign owner gets the same answer as for an ID that does not exist, so the error does not
  // reveal that the upload is there.
  EXPECT_TRUE(IsEqual(store->Remove(r.ID, "bob", now).error(), ErrNotFound));
  ASSERT_TRUE(store->Remove(r.ID, "ann", now).has_value());
  EXPECT_FALSE(fs::exists(store->DataPath(r.ID)));
}

TEST_F(UploadTest, APieceCutShortKeepsTheBytesThatArrived) {
  Record r = create(10);
  Piece cut{.offset = 0, .declaredSize = 10, .read = reader("abcdef", Error("unexpected EOF"))};
  // A body that breaks off is still a successful Append: 6 of the 10 declared bytes are kept, and
  // the reader's error is passed on in `cut`.
  auto got = store->Append(r.ID, "ann", cut, now);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->cut);
  EXPECT_EQ(got->cut->Text(), "unexpected EOF");
  EXPECT_EQ(got->record.Offset, 6);

  // A checked piece counts only whole: a cut one cannot be verified.
  Piece cutChecked{.offset = 6,
                   .declaredSize = 4,
                   .read = reader("gh", Error("unexpected EOF")),
                   .checksumAlgorithm = "sha1",
                   .checksumDigest = digest(EVP_sha1(), "ghij")};
  // The digest covers "ghij" but only "gh" arrives, so the call fails and the offset stays at 6,
  // unlike the unchecked piece above.
  EXPECT_FALSE(store->Append(r.ID, "ann", cutChecked, now).has_value());
  EXPECT_EQ(store->Get(r.ID, "ann", now)->Offset, 6);
  // The client can send the whole piece again from 6. The final text would show any leftover "gh"
  // from the failed attempt.
  ASSERT_TRUE(store->Append(r.ID, "ann", piece(6, "ghij"), now).has_value());
  EXPECT_EQ(slurp(store->DataPath(r.ID)), "abcdefghij");
}

TEST_F(UploadTest, LimitsCountTheOwnersOpenUploadsAndTheirBytes) {
  Record first = create(600);
  // Open uploads count with their full declared length, though nothing has been sent yet: 600 +
  // 401 = 1001 is one byte over the limit.
  auto tooMuch =
      store->Create({.Owner = "ann", .Folder = "/v1/file/ann/", .Name = "b", .Length = 401}, kLimits, now);
  EXPECT_TRUE(IsEqual(tooMuch.error(), ErrTooLarge));
  EXPECT_TRUE(IsEqual(store->Create({.Owner = "bob", .Name = "b", .Length = 1001}, kLimits, now).error(),
                      ErrTooLarge));
  // 600 + 400 is exactly 1000, which is still allowed.
  create(400, "b");
  create(0, "c");
  // This upload has length 0 and adds no bytes, so only the count can refuse it: ann already has
  // three open, the empty one included.
  EXPECT_TRUE(IsEqual(store->Create({.Owner = "ann", .Name = "d"}, kLimits, now).error(), ErrTooMany));
  create(1000, "d", "bob");  // other owners count apart
  // Removing an upload gives back both its slot and its 600 bytes, so the next Create passes.
  ASSERT_TRUE(store->Remove(first.ID, "ann", now).has_value());
  create(1, "e");
}

TEST_F(UploadTest, LandingKeepsTheFileAPIsNameRules) {
  std::ofstream("file/ann/old.txt") << "old";
  // Create accepts a name that is already taken. The clash shows only when the upload lands.
  Record plain = create(3, "old.txt");
  ASSERT_TRUE(store->Append(plain.ID, "ann", piece(0, "new"), now).has_value());
  Status refused = store->Land(plain.ID, "ann", now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "File already exists");
  EXPECT_EQ(slurp("file/ann/old.txt"), "old");
  EXPECT_TRUE(IsEqual(store->Get(plain.ID, "ann", now).error(), ErrNotFound));  // a failure ends it

  auto replacing = store->Create(
      {.Owner = "ann", .Folder = "/v1/file/ann/", .Name = "old.txt", .Replace = true, .Length = 3}, kLimits,
      now);
  ASSERT_TRUE(replacing.has_value());
  ASSERT_TRUE(store->Append(replacing->ID, "ann", piece(0, "new"), now).has_value());
  ASSERT_TRUE(store->Land(replacing->ID, "ann", now).has_value());
  EXPECT_EQ(slurp("file/ann/old.txt"), "new");

  // An upload of length 0 needs no piece, so the refusal to land comes from the name and not from
  // missing bytes.
  Record reserved = create(0, ".tarnwick-tmp-x");
  EXPECT_FALSE(store->Land(reserved.ID, "ann", now).has_value());
}

TEST_F(UploadTest, AWholeSpooledPieceIsTakenOverOrCopiedInTheKernel) {
  Record r = create(8);
  auto spooled = [](std::string name, std::string text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // Append is given its path.
    std::ofstream("tmp/" + name, std::ios::binary) << text;
    return "tmp/" + name;
  };
  Piece first{.offset = 0, .declaredSize = 4, .wholeFile = spooled("one", "abcd")};
  ASSERT_TRUE(store->Append(r.ID, "ann", first, now).has_value());
  Piece second{.offset = 4, .declaredSize = 4, .wholeFile = spooled("two", "efgh")};
  ASSERT_TRUE(store->Append(r.ID, "ann", second, now).has_value());
  // Append takes ownership of a spooled file: whichever way the bytes moved, the file is gone from
  // its old place afterwards.
  EXPECT_FALSE(fs::exists("tmp/one"));
  EXPECT_FALSE(fs::exists("tmp/two"));
  EXPECT_EQ(slurp(store->DataPath(r.ID)), "abcdefgh");
  EXPECT_EQ(store->Get(r.ID, "ann", now)->Offset, 8);
}

TEST_F(UploadTest, OnePieceAtATime) {
  Record r = create(10);
  // `reading` tells the test that the writer is inside its Append, and `release` keeps it there
  // until the competing calls have been answered.
  std::latch reading(1), release(1);
  std::thread writer([&] {
    Piece slow{.offset = 0,
               .declaredSize = 2,
               .read = [&, sent = false](char* data, std::size_t) mutable -> Result<std::size_t> {
                 // The second read must report the end of the body. Running on would count
                 // `reading` down below zero, which is undefined for a latch.
                 if (sent) return std::size_t{0};
                 reading.count_down();
                 release.wait();
                 data[0] = 'x';
                 data[1] = 'y';
                 sent = true;
                 return std::size_t{2};
               }};
    EXPECT_TRUE(store->Append(r.ID, "ann", slow, now).has_value());
  });
  reading.wait();
  // These calls have to return at once. If they waited for the writer, the test would hang,
  // because `release` is counted down only after them.
  EXPECT_TRUE(IsEqual(store->Append(r.ID, "ann", piece(0, "ab"), now).error(), ErrBusy));
  EXPECT_TRUE(IsEqual(store->Remove(r.ID, "ann", now).error(), ErrBusy));
  release.count_down();
  writer.join();
  EXPECT_EQ(store->Get(r.ID, "ann", now)->Offset, 2);
}

TEST_F(UploadTest, AReopenedStoreKeepsTheDurableOffsetAndDropsTheRest) {
  Record kept = create(10);
  ASSERT_TRUE(store->Append(kept.ID, "ann", piece(0, "abcd"), now).has_value());
  Record late = create(5, "late");
  // Bytes written past the offset but never recorded, a stray data file and a half-written record.
  std::ofstream(store->DataPath(kept.ID), std::ios::app) << "zz";
  std::ofstream("tmp/uploads/" + std::string(32, 'b') + ".bin") << "stray";
  std::ofstream("tmp/uploads/" + kept.ID + ".json.part") << "{";

  // Half an hour is within the expiry time, so this reopen tests the clean-up of stray bytes and
  // files while both uploads are still alive.
  reopen(now + 30min);
  auto got = store->Get(kept.ID, "ann", now + 30min);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Offset, 4);
  EXPECT_EQ(slurp(store->DataPath(kept.ID)), "abcd");
  EXPECT_FALSE(fs::exists("tmp/uploads/" + std::string(32, 'b') + ".bin"));
  EXPECT_FALSE(fs::exists("tmp/uploads/" + kept.ID + ".json.part"));

  // Expired: reported once as such, then not found; a sweep or a reopen removes the files.
  EXPECT_TRUE(IsEqual(store->Get(late.ID, "ann", now + 2h).error(), ErrExpired));
  EXPECT_TRUE(IsEqual(store->Get(late.ID, "ann", now + 2h).error(), ErrNotFound));
  // The count is 1 because `late` was already dropped by the Get that reported it expired, so only
  // `kept` is left to sweep.
  EXPECT_EQ(store->Sweep(now + 2h), 1);
  EXPECT_FALSE(fs::exists(store->DataPath(kept.ID)));
  reopen(now + 2h);
  EXPECT_EQ(std::distance(fs::directory_iterator("tmp/uploads"), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace tarnwick::upload
