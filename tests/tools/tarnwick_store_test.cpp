// Runs the built tarnwick-store on small files made with the engine and checks its output and status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pagestore/db.h"
#include "pagestore/layout.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// one it would name a different variable from the C library's.
extern char** environ;

namespace tarnwick::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status of -1 means that the tool could not be started; no run of it can produce that value.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Stops at the end of the file and at a read error alike, so a descriptor that failed to open
// gives an empty string.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the tool with `args`; standard output and error go to files so that neither pipe can fill up.
Outcome Tool(const std::vector<std::string>& args, const std::string& dir) {
  // `argv` points into these strings, so the vector must not change once the pointers are taken.
  // `posix_spawn` needs the null pointer that ends the list.
  std::vector<std::string> argv_s = {TARNWICK_STORE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Each run truncates the same two files, so their contents are read into the result before
  // returning.
  std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Outcome r;
  // This call does not search PATH, so TARNWICK_STORE has to be a usable path. It reports failure
  // through its return value.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waiting first guarantees that the output files are complete when they are read.
  waitpid(pid, &status, 0);
  // A signal maps to 128 plus its number, as in a shell: a segmentation fault, signal 11, gives
  // 139. A crash therefore can't pass for one of the tool's own statuses 0, 1 and 2.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fd = open(out_path.c_str(), O_RDONLY);
  r.out = ReadAll(fd);
  close(fd);
  fd = open(err_path.c_str(), O_RDONLY);
  r.err = ReadAll(fd);
  close(fd);
  return r;
}

// Inverts the bits in `mask` in the byte at `offset`, so the same call again would restore it. The
// second seek is needed to switch the stream from reading to writing, and the change reaches the
// file when the stream closes on return.
void Flip(const std::string& path, std::uint64_t offset, std::uint8_t mask) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ mask);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

// Gives each test its own directory with a small, closed datastore of known contents. Tests run
// the tool on that file or on damaged copies of it.
class StoreToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X characters, so this must be a writable array.
    char templ[] = "/tmp/tarnwick-store-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    file_ = dir_ + "/data.ds";
    // A datastore's bucket is named by its path, slash included; beside it a nested bucket and bytes.
    auto db = pagestore::DB::Open(file_, 0600);
    ASSERT_TRUE(db) << db.error().Text();
    Status s = (*db)->Update([](pagestore::Tx& tx) -> Status {
      auto b = tx.CreateBucket("core/user.ds");
      if (!b) return b.error();
      for (auto [k, v] : {std::pair{"alice", "{\"admin\":true}"}, std::pair{"bob", "{}"}}) {
        if (Status put = (*b)->Put(k, v); !put) return put;
      }
      // The explicit lengths matter: the key starts with a zero byte, at which a plain C string
      // would end.
      if (Status put = (*b)->Put(std::string_view("\x00\xff", 2), std::string_view("\x01\n", 2)); !put)
        return put;
      // A bucket this small is stored inside its parent's leaf instead of on a page of its own,
      // and the tests of inline buckets rely on that.
      auto inner = (*b)->CreateBucket("inner");
      if (!inner) return inner.error();
      return (*inner)->Put("x", "y");
    });
    ASSERT_TRUE(s) << s.error().Text();
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx);
    // Read after the commit, when the bucket has its final page. With so few entries, that root
    // page is itself the leaf.
    leaf_ = (*tx)->Bucket("core/user.ds")->Root();
    // The read transaction ends before the database is closed, and the database must be closed
    // before the tool can open the file.
    ASSERT_TRUE((*tx)->Rollback());
    ASSERT_TRUE((*db)->Close());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Store(std::vector<std::string> args) { return Tool(args, dir_); }

  std::string dir_;
  std::string file_;
  pagestore::Pgid leaf_ = 0;  // the root page of bucket "core/user.ds"
};

TEST_F(StoreToolTest, ReadsBucketsKeysAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Keys come out in byte order, so the one starting with 00 leads. The explicit 28 keeps that
  // zero byte in the expected text: 3 + 6 + 4 + 15 bytes for the four lines. With `--hex` the
  // bucket name is given in hex as well, and `--sep` chooses the character that splits a nested
  // path, since a bucket name may contain a slash.
  const Case cases[] = {
      {{"buckets"}, "core/user.ds\n"},
      {{"keys", "core/user.ds"}, std::string("\x00\xff\nalice\nbob\ninner\t(bucket)\n", 28)},
      {{"--hex", "keys", "636f72652f757365722e6473"}, "00ff\n616c696365\n626f62\n696e6e6572\t(bucket)\n"},
      {{"get", "core/user.ds", "alice"}, "{\"admin\":true}\n"},
      {{"--hex", "get", "636f72652f757365722e6473", "00ff"}, "010a\n"},
      {{"--sep=|", "get", "core/user.ds|inner", "x"}, "y\n"},
      {{"--sep=|", "keys", "core/user.ds|inner"}, "x\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The file name goes after a leading option but before the command: "--hex keys" becomes
    // "--hex FILE keys", and "buckets" becomes "FILE buckets".
    args.insert(args.begin() + (args[0].starts_with("--") ? 1 : 0), file_);
    Outcome r = Store(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << args[args.size() - 1];
  }
}

TEST_F(StoreToolTest, PutAndDeleteChangeTheFile) {
  EXPECT_EQ(Store({file_, "put", "notes.ds", "k1", "v1"}).status, 0);  // creates the bucket
  EXPECT_EQ(Store({"--hex", file_, "put", "6e6f7465732e6473", "00", "ff00"}).status, 0);
  // Both nested buckets are created on the way to the key.
  EXPECT_EQ(Store({"--sep=|", file_, "put", "notes.ds|sub|deeper", "k", "v"}).status, 0);
  EXPECT_EQ(Store({file_, "get", "notes.ds", "k1"}).out, "v1\n");
  EXPECT_EQ(Store({"--hex", file_, "get", "6e6f7465732e6473", "00"}).out, "ff00\n");
  EXPECT_EQ(Store({"--sep=|", file_, "get", "notes.ds|sub|deeper", "k"}).out, "v\n");
  // Only top-level buckets are listed, so `sub` and `deeper` do not show.
  EXPECT_EQ(Store({file_, "buckets"}).out, "core/user.ds\nnotes.ds\n");

  EXPECT_EQ(Store({file_, "delete", "notes.ds", "k1"}).status, 0);
  Outcome gone = Store({file_, "get", "notes.ds", "k1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("key not found: k1"));
  EXPECT_EQ(Store({file_, "delete", "notes.ds", "k1"}).status, 1);
  // `delete` works on keys only; naming a nested bucket is an error and leaves the bucket in
  // place.
  Outcome bucket = Store({file_, "delete", "core/user.ds", "inner"});
  EXPECT_EQ(bucket.status, 1);
  EXPECT_THAT(bucket.err, HasSubstr("incompatible value"));
  // After all these changes the file's structure must still be consistent.
  EXPECT_EQ(Store({file_, "check"}).out, "ok\n");
}

TEST_F(StoreToolTest, CopyWritesANewFileOnly) {
  const std::string copy = dir_ + "/copy.ds";
  Outcome r = Store({file_, "copy", copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Store({copy, "keys", "core/user.ds"}).out, Store({file_, "keys", "core/user.ds"}).out);
  EXPECT_EQ(Store({copy, "check"}).out, "ok\n");

  // The target exists now, so the second copy is refused instead of overwriting it.
  Outcome again = Store({file_, "copy", copy});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("file exists"));
}

TEST_F(StoreToolTest, InspectsPagesAndStatistics) {
  Outcome pages = Store({file_, "pages"});
  ASSERT_EQ(pages.status, 0) << pages.err;
  EXPECT_THAT(pages.out, HasSubstr("         0 meta"));
  EXPECT_THAT(pages.out, HasSubstr("         1 meta"));
  EXPECT_THAT(pages.out, HasSubstr("freelist"));

  Outcome meta = Store({file_, "page", "0"});
  EXPECT_EQ(meta.status, 0) << meta.err;
  EXPECT_THAT(meta.out, HasSubstr("magic: 0xed0cdaed"));
  EXPECT_THAT(meta.out, HasSubstr("(valid)"));

  Outcome leaf = Store({file_, "page", std::to_string(leaf_)});
  EXPECT_EQ(leaf.status, 0) << leaf.err;
  // The four items are the two-byte key, alice, bob and the nested bucket.
  EXPECT_THAT(leaf.out, HasSubstr("leaf, 4 items"));
  EXPECT_THAT(leaf.out, HasSubstr("\\x00\\xff = \\x01\\x0a"));
  // Root 0 marks an inline bucket, which has no page of its own.
  EXPECT_THAT(leaf.out, HasSubstr("inner (bucket: root 0, sequence 0, inline"));

  // A number beyond the last page is a failure found in the file, status 1, whereas -1 is no page
  // number at all and counts as a wrong command line, status 2.
  EXPECT_EQ(Store({file_, "page", "100000"}).status, 1);
  EXPECT_EQ(Store({file_, "page", "-1"}).status, 2);

  Outcome stats = Store({file_, "stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  // The offsets computed elsewhere in these tests as page number times 4096 depend on this size.
  EXPECT_THAT(stats.out, StartsWith("page size: 4096\n"));
  // Five is the leaf's four items plus the key `x` in the nested bucket.
  EXPECT_THAT(stats.out, HasSubstr("bucket core/user.ds:\n  keys: 5\n"));
}

TEST_F(StoreToolTest, DamagedAndMissingFilesFailWithStatusOne) {
  Outcome missing = Store({dir_ + "/nothing.ds", "keys", "a"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("nothing.ds: No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nothing.ds"));  // never created

  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // tool starts.
    std::ofstream(dir_ + "/short.ds") << "too short";
    Outcome r = Store({dir_ + "/short.ds", "buckets"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("file size too small"));
  }

  // A leaf of unknown kind: the check names the page, reads fail cleanly.
  const std::string bad_page = dir_ + "/bad-page.ds";
  std::filesystem::copy_file(file_, bad_page);
  // The page's 16-bit kind flags start at byte 8 of its header, and the low byte comes first.
  Flip(bad_page, leaf_ * 4096 + 8, 0x22);  // flags 0x02 -> 0x20
  Outcome check = Store({bad_page, "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("page " + std::to_string(leaf_) + ": invalid type: unknown<20>"));
  Outcome keys = Store({bad_page, "keys", "core/user.ds"});
  EXPECT_EQ(keys.status, 1);
  EXPECT_THAT(keys.err, HasSubstr("invalid page type"));

  // One damaged meta page: the file still opens at the other, but the check reports it.
  const std::string one_meta = dir_ + "/one-meta.ds";
  std::filesystem::copy_file(file_, one_meta);
  // The meta record follows the 16-byte page header. Its byte 40 is covered by the checksum, which
  // itself starts at byte 56, so one flipped bit makes the two disagree.
  Flip(one_meta, 16 + 40, 0x01);  // meta 0 is the newer one after the fixture's commit
  Outcome one = Store({one_meta, "check"});
  EXPECT_EQ(one.status, 1);
  EXPECT_THAT(one.out, HasSubstr("meta0: checksum error"));

  // Both damaged: nothing opens.
  Flip(one_meta, 4096 + 16 + 40, 0x01);
  Flip(one_meta, 4096 + 16 + 56, 0x01);  // meta 1 carries checksum 0 until its first commit: set one
  Outcome both = Store({one_meta, "buckets"});
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("meta0 error: checksum error"));
}

TEST_F(StoreToolTest, AFileOpenElsewhereIsRefusedUntouched) {
  // Taken before the engine opens the file, so the comparison below covers that open as well as
  // the refused command.
  const auto before = std::filesystem::last_write_time(file_);
  {
    auto db = pagestore::DB::Open(file_, 0600);
    ASSERT_TRUE(db);
    Outcome r = Store({file_, "put", "core/user.ds", "carol", "{}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("data.ds: in use by another process (a running server?): timeout"));
  }
  EXPECT_EQ(std::filesystem::last_write_time(file_), before);
  // Leaving the block released the file, and the very same command now succeeds.
  EXPECT_EQ(Store({file_, "put", "core/user.ds", "carol", "{}"}).status, 0);
}

TEST_F(StoreToolTest, WrongCommandLinesExitWithStatusTwo) {
  // In turn: no file, no command, an unknown command, too few arguments, a key that is not hex,
  // and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {file_},
      {file_, "frobnicate"},
      {file_, "get", "core/user.ds"},
      {"--hex", file_, "get", "636f", "zz"},
      {"--bogus", file_, "buckets"},
  };
  for (const auto& args : cases) {
    Outcome r = Store(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("usage: tarnwick-store")) << ::testing::PrintToString(args);
  }
  // Help that was asked for goes to standard output with status 0; the same text after a mistake
  // goes to standard error.
  Outcome help = Store({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: tarnwick-store"));
}

// A file that can't be opened reads as empty, the same as one of zero length.
std::vector<std::uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte offset in `file` of the value stored under `key` in leaf page `id` (pages of 4096 bytes).
std::size_t ValueAt(std::vector<std::uint8_t>& file, pagestore::Pgid id, std::string_view key) {
  const pagestore::PageRef page{file.data() + id * 4096, 4096};
  for (std::size_t i = 0; i < page.Count(); ++i) {
    auto e = page.Leaf(i);
    if (e.key == key)
      return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(e.value.data()) - file.data());
  }
  ADD_FAILURE() << "no key " << key << " in page " << id;
  return 0;
}

using File = std::vector<std::uint8_t>;

// One kind of damage, given the file, the page of the root bucket and the leaf of "core/user.ds".
struct Damage {
  const char* name;
  std::function<void(File&, pagestore::Pgid root, pagestore::Pgid leaf)> apply;
  bool opens;  // whether the engine's Open succeeds
};

// The kinds fall into two groups. Damage to the file's size, both meta records or the freelist
// stops `Open`. Damage inside the bucket tree lets it succeed, so the fault must be found while
// reading.
const Damage kDamage[] = {
    {"empty", [](File& f, auto, auto) { f.clear(); }, false},
    {"cut_to_three_pages", [](File& f, auto, auto) { f.resize(3 * 4096); }, false},
    {"cut_inside_meta_1", [](File& f, auto, auto) { f.resize(4096 + 100); }, false},
    {"both_meta_records_damaged",
     [](File& f, auto, auto) {
       f[16 + 40] ^= 1;
       f[4096 + 16 + 40] ^= 1;
       f[4096 + 16 + 56] ^= 1;
     },
     false},
    {"freelist_page_of_the_wrong_kind",
     [](File& f, auto, auto) {
       // Meta 0 is the newer record after the fixture's commit, so its freelist page is the one in
       // use.
       const auto freelist = pagestore::Meta::Decode(f.data() + 16).freelist;
       pagestore::StoreLE<std::uint16_t>(f.data() + freelist * 4096 + 8, pagestore::kLeafPageFlag);
     },
     false},
    {"bucket_root_past_the_end",
     [](File& f, pagestore::Pgid root, auto) {
       // A bucket's value in its parent begins with the 8-byte number of its root page, and 100000
       // lies far beyond this small file.
       pagestore::StoreLE<std::uint64_t>(f.data() + ValueAt(f, root, "core/user.ds"), 100000);
     },
     true},
    {"bucket_root_is_its_parents_page",
     [](File& f, pagestore::Pgid root, auto) {
       // This makes a cycle: following the bucket leads back to the page that holds it, so a walk
       // that does not notice would never end.
       pagestore::StoreLE<std::uint64_t>(f.data() + ValueAt(f, root, "core/user.ds"), root);
     },
     true},
    {"element_count_past_the_page",
     [](File& f, auto, pagestore::Pgid leaf) {
       // The element count is the 16-bit number at byte 10 of the page header; 500 replaces the
       // real 4.
       pagestore::StoreLE<std::uint16_t>(f.data() + leaf * 4096 + 10, 500);
     },
     true},
    {"inline_bucket_with_an_element_past_its_value",
     [](File& f, auto, pagestore::Pgid leaf) {
       const std::size_t inner = ValueAt(f, leaf, "inner");  // record, then the inline page
       // The count sits 26 bytes into the value: 16 for the bucket record, then 10 into the inline
       // page's header. It claims 7 elements where there is one.
       pagestore::StoreLE<std::uint16_t>(f.data() + inner + 16 + 10, 7);
     },
     true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Damage`. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const Damage& damage, std::ostream* os) {
  *os << damage.name;
}

// `StoreToolTest` already derives from `testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class DamagedStoreTest : public StoreToolTest, public ::testing::WithParamInterface<Damage> {};

// Opening a damaged file fails or reading it finds the damage, and neither the engine's Open nor any
// of the tool's read commands changes a byte (or the modification time); the check never says "ok".
TEST_P(DamagedStoreTest, KeepsItsBytes) {
  File file = Bytes(file_);
  // Both page numbers come from the intact bytes, because the damage may remove the very records
  // that hold them.
  const pagestore::Pgid root = pagestore::Meta::Decode(file.data() + pagestore::kMetaOffset).root.root;
  GetParam().apply(file, root, leaf_);
  const std::string bad = dir_ + "/bad.ds";
  std::ofstream(bad, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Read only after the temporary stream above has closed, so writing the file can't count as a
  // later change.
  const auto mtime = std::filesystem::last_write_time(bad);

  {
    // The block closes the database before the tool runs; otherwise each command would find the
    // file in use.
    auto db = pagestore::DB::Open(bad, 0600);
    EXPECT_EQ(db.has_value(), GetParam().opens) << (db ? "opened" : db.error().Text());
  }
  EXPECT_TRUE(Bytes(bad) == file) << "changed by Open";

  const std::vector<std::vector<std::string>> reads = {
      {bad, "check"},
      {bad, "stats"},
      {bad, "pages"},
      {bad, "page", "0"},
      {bad, "page", std::to_string(leaf_)},
      {bad, "buckets"},
      {bad, "keys", "core/user.ds"},
      {"--sep=|", bad, "keys", "core/user.ds|inner"},
      {bad, "get", "core/user.ds", "alice"},
      {bad, "copy", dir_ + "/copy.ds"},
  };
  for (const auto& args : reads) {
    Outcome r = Store(args);
    // Some commands may succeed because they never touch the damaged part. Any other status means
    // a usage error or, from 128 upwards, a crash.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << args[1] << ": status " << r.status << " " << r.err;
    if (args[1] == "check") {
      EXPECT_EQ(r.status, 1) << r.out;
    }
    EXPECT_TRUE(Bytes(bad) == file) << "changed by " << ::testing::PrintToString(args);
    std::filesystem::remove(dir_ + "/copy.ds");
  }
  // Equal bytes would not reveal a rewrite with the same contents; the time does.
  EXPECT_EQ(std::filesystem::last_write_time(bad), mtime);
}

// The names become part of the test names, so each must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Damage, DamagedStoreTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::tools
