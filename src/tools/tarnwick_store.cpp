// tarnwick-store: inspects and repairs-by-hand one page-store file (a datastore file).
//
// Every command reports its errors on standard error and exits with status 1 (a missing or damaged
// file, a missing bucket or key); a wrong command line exits with status 2. The tool never creates
// the file it is given, and every command but put and delete opens it read-only.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/panic.h"
#include "pagestore/db.h"
#include "pagestore/layout.h"

namespace tarnwick::tools {
namespace {

using pagestore::Bucket;
using pagestore::DB;
using pagestore::Tx;

// The command list in this text is separate from the kCommands table in Tool::Run, so a new
// command or a changed argument count has to be entered in both.
constexpr std::string_view kUsage = R"usage(usage: tarnwick-store [--hex] [--sep=S] FILE COMMAND [ARGS...]

Inspects or changes one page-store file. Commands:
  check                  check every page; prints each problem, or "ok"
  stats                  sizes, free pages and the statistics of each bucket
  pages                  every page: id, type, element count, overflow pages
  page ID                one page's header and contents
  buckets                the top-level buckets
  keys BUCKET            the keys of a bucket (nested buckets marked "(bucket)")
  get BUCKET KEY         print a value
  put BUCKET KEY VALUE   store a value, creating the bucket when missing
  delete BUCKET KEY      remove a key
  copy DEST              write a consistent copy of the file to the new file DEST

Options:
  --hex     bucket names, keys and values are given and shown as hexadecimal bytes
  --sep=S   BUCKET is a path of nested buckets separated by S (for example --sep=: outer:inner)

Exit status: 0 on success, 1 for a missing or damaged file, a missing bucket or key or a failed
check, 2 for a wrong command line.
)usage";

// A wrong command line is a client failure (exit status 2); every other error exits with status 1.
Error Usage(std::string message) {
  // Main tests for the mark set by Fail with IsFail. TW_TRY_WRAP builds a new Error from the text
  // alone, so an error passed through it loses that mark.
  return tarnwick::Fail(std::move(message));
}

// Returns the error of a failed `expr` from the enclosing function, with `what` in front.
#define TW_TRY_WRAP(expr, what)                                            \
  do {                                                                     \
    if (auto tw_status = (expr); !tw_status) {                             \
      return Error(fmt::format("{}: {}", what, tw_status.error().Text())); \
    }                                                                      \
  } while (0)

// The command line as sorted by Main: rest holds what follows FILE and COMMAND, and an empty sep
// means that a bucket argument is one name, not a path.
struct Args {
  bool hex = false;
  std::string sep;
  std::string file;
  std::string command;
  std::vector<std::string> rest;
};

// Printable ASCII as it is, everything else (and the backslash) as \xNN: for listings that must stay
// one element per line.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Escaping the backslash keeps the result unambiguous: a newline byte shows as \x0a, while the
    // four typed characters \x0a show as \x5cx0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Opened lazily by the commands; everything it prints goes to standard output.
class Tool {
 public:
  explicit Tool(Args args) : args_(std::move(args)) {}

  // Checks the command name and the exact number of arguments before anything is opened. A value
  // returned here is the exit status; an error is left for Main to print and turn into one.
  Result<int> Run() {
    const std::string& c = args_.command;
    const auto& a = args_.rest;
    struct Command {
      std::string_view name;
      std::size_t args;
    };
    // The calls below index a[0] to a[2] relying on these counts. Copy is the last, untested
    // branch of that chain, so a name added here without a branch of its own would run Copy.
    static constexpr Command kCommands[] = {{"check", 0},   {"stats", 0}, {"pages", 0}, {"page", 1},
                                            {"buckets", 0}, {"keys", 1},  {"get", 2},   {"put", 3},
                                            {"delete", 2},  {"copy", 1}};
    const Command* found = nullptr;
    for (const auto& command : kCommands)
      if (command.name == c) found = &command;
    if (found == nullptr) return Usage(fmt::format("unknown command \"{}\"", c));
    if (a.size() != found->args)
      return Usage(fmt::format("{} takes {} argument{}", c, found->args, found->args == 1 ? "" : "s"));
    // Check stands apart because a file with problems is a finding, not an error: it prints its
    // own summary and returns 1.
    if (c == "check") return Check();
    Status s = c == "stats"     ? Stats()
               : c == "pages"   ? Pages()
               : c == "page"    ? Page(a[0])
               : c == "buckets" ? Buckets()
               : c == "keys"    ? Keys(a[0])
               : c == "get"     ? Get(a[0], a[1])
               : c == "put"     ? Put(a[0], a[1], a[2])
               : c == "delete"  ? Delete(a[0], a[1])
                                : Copy(a[0]);
    if (!s) return s.error();
    return 0;
  }

 private:
  // Bytes given on the command line.
  Result<std::string> Input(const std::string& text) const {
    if (!args_.hex) return text;
    auto bytes = HexDecode(text);
    if (!bytes) return Usage(fmt::format("not hexadecimal: \"{}\"", text));
    return std::move(*bytes);
  }
  // Bytes for output: as they are, or hexadecimal.
  std::string Output(std::string_view bytes) const {
    return args_.hex ? HexEncode(bytes) : std::string(bytes);
  }
  // Bytes inside a listing line.
  std::string Shown(std::string_view bytes) const { return args_.hex ? HexEncode(bytes) : Escaped(bytes); }

  // The names of a bucket argument: one name, or a nested path with --sep.
  Result<std::vector<std::string>> BucketPath(const std::string& text) const {
    // The text is split first and each part decoded afterwards, so the separator is matched as
    // typed: with --hex --sep=: the text 6f:69 gives the names o and i. A successful result holds
    // at least one name, which is why the callers use (*path)[0] without a check.
    std::vector<std::string> parts;
    // An empty separator must not reach the loop below: find would match it at pos each time and
    // pos would never move on.
    if (args_.sep.empty()) {
      parts.push_back(text);
    } else {
      for (std::size_t pos = 0;;) {
        // For outer:inner and a colon, the first round finds position 5, stores outer and moves
        // pos to 6; the second finds nothing, stores inner and ends. A trailing separator leaves
        // an empty part, which is refused below.
        std::size_t next = text.find(args_.sep, pos);
        parts.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + args_.sep.size();
      }
    }
    std::vector<std::string> path;
    for (const auto& part : parts) {
      auto name = Input(part);
      if (!name) return name.error();
      if (name->empty()) return Usage("empty bucket name");
      path.push_back(std::move(*name));
    }
    return path;
  }

  // Opens the file, which must exist (the engine would create a missing one): read-only unless the
  // command writes, so that inspecting a file never changes it.
  Status Open(bool write = false) {
    // The first successful call fixes the mode, as a later one returns here whatever it asks for.
    // Put and Delete therefore have to call Open(true) before anything opens the file for reading.
    if (db_) return Ok();
    struct stat st {};
    if (::stat(args_.file.c_str(), &st) != 0) return Error::System(args_.file, errno);
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{}: not a regular file", args_.file));
    pagestore::Options options;
    options.ReadOnly = !write;
    auto db = DB::Open(args_.file, 0600, options);
    if (!db && IsEqual(db.error(), pagestore::ErrTimeout)) {
      return Error(fmt::format("{}: in use by another process (a running server?): timeout", args_.file));
    }
    if (!db) return db.error().Wrap(args_.file + ": ");
    db_ = std::move(*db);
    return Ok();
  }

  // The caller owns the transaction and holds it in a local variable while it uses buckets and
  // values taken from it, so it ends before db_ does.
  Result<std::unique_ptr<Tx>> Read() {
    TW_TRY_WRAP(Open(), "open");
    return db_->Begin(false);
  }

  Result<Bucket*> Find(Tx& tx, const std::string& text) const {
    auto path = BucketPath(text);
    if (!path) return path.error();
    Bucket* b = tx.Bucket((*path)[0]);
    // A missing bucket at any level makes b null and stops the walk; the message then names the
    // whole path as typed.
    for (std::size_t i = 1; b != nullptr && i < path->size(); ++i) b = b->NestedBucket((*path)[i]);
    if (b == nullptr) return Error(fmt::format("bucket not found: {}", text));
    return b;
  }

  // Validates both meta records straight from the file: the engine opens with the valid one when the
  // other is damaged, so a damaged meta page would otherwise go unnoticed.
  std::vector<std::string> MetaProblems() const {
    std::vector<std::string> problems;
    int fd = ::open(args_.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {Error::System(args_.file, errno).Text()};
    std::uint8_t record[pagestore::kMetaSize];
    // Zero in the first round, so record 0 is read at kMetaOffset itself. After a valid meta 0
    // with 4096-byte pages, record 1 is read at 4096 + kMetaOffset.
    std::uint32_t page_size = 0;
    for (int i = 0; i < 2; ++i) {
      // Meta 1 sits one page in: the page size of meta 0, or the system's when meta 0 is bad.
      off_t at = static_cast<off_t>(page_size) * i + static_cast<off_t>(pagestore::kMetaOffset);
      // Leaving the loop here also matters for the offset: if record 0 fails, page_size is still
      // 0, and a second round would read record 0 again as meta1.
      if (::pread(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record)) {
        problems.push_back(fmt::format("meta{}: file too short", i));
        break;
      }
      auto meta = pagestore::Meta::Decode(record);
      std::string_view problem = meta.Validate();
      if (!problem.empty()) problems.push_back(fmt::format("meta{}: {}", i, problem));
      if (i == 0)
        page_size = problem.empty() ? meta.pageSize : static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
    }
    ::close(fd);
    return problems;
  }

  // Problems of the meta records come first, then those the transaction's own Check finds. The
  // list goes to standard output and the count to standard error, so a script can read the list
  // alone.
  Result<int> Check() {
    if (Status s = Open(); !s) return s.error();
    std::vector<std::string> problems = MetaProblems();
    auto tx = Read();
    if (!tx) return tx.error();
    for (const Error& e : (*tx)->Check()) problems.push_back(e.Text());
    for (const auto& p : problems) fmt::print("{}\n", p);
    if (problems.empty()) {
      fmt::print("ok\n");
      return 0;
    }
    fmt::print(stderr, "tarnwick-store: {}: {} problem{} found\n", args_.file, problems.size(),
               problems.size() == 1 ? "" : "s");
    return 1;
  }

  Status Stats() {
    auto tx = Read();
    if (!tx) return tx.error();
    auto info = db_->Info();
    struct stat file {};
    ::stat(args_.file.c_str(), &file);
    // The handle's own statistics cover only its own transactions: count the free pages instead.
    std::int64_t free_pages = 0;
    const pagestore::Pgid end = PageBound(**tx);
    // Starts at 2 because pages 0 and 1 hold the meta records. Each id is tested by itself,
    // without the jump over overflow pages made in Pages.
    for (pagestore::Pgid id = 2; id < end; ++id) {
      auto page = (*tx)->Page(id);
      if (page && *page && (*page)->Type == "free") ++free_pages;
    }
    fmt::print("page size: {}\n", info.PageSize);
    fmt::print("transaction: {}\n", (*tx)->ID());
    // The free pages counted above lie below this mark, so they are part of this figure. A size of
    // 40960 bytes with 4096-byte pages gives 10 pages.
    fmt::print("pages in use: {} ({} bytes)\n", (*tx)->Size() / info.PageSize, (*tx)->Size());
    fmt::print("free pages: {} ({} bytes)\n", free_pages, free_pages * info.PageSize);
    fmt::print("file length: {}\n", file.st_size);
    return (*tx)->ForEach([&](std::string_view name, Bucket* b) -> Status {
      if (b == nullptr) return Ok();
      auto s = b->Stats();
      fmt::print("bucket {}:\n", Shown(name));
      fmt::print("  keys: {}\n  depth: {}\n", s.KeyN, s.Depth);
      fmt::print("  branch pages: {} ({} overflow), {} bytes allocated, {} in use\n", s.BranchPageN,
                 s.BranchOverflowN, s.BranchAlloc, s.BranchInuse);
      fmt::print("  leaf pages: {} ({} overflow), {} bytes allocated, {} in use\n", s.LeafPageN,
                 s.LeafOverflowN, s.LeafAlloc, s.LeafInuse);
      fmt::print("  buckets: {} with this one, {} inline ({} bytes)\n", s.BucketN, s.InlineBucketN,
                 s.InlineBucketInuse);
      return Ok();
    });
  }

  // Pages below both the high-water mark and the end of the mapped file.
  pagestore::Pgid PageBound(Tx& tx) const {
    auto ps = static_cast<std::uint64_t>(db_->Info().PageSize);
    struct stat st {};
    ::stat(args_.file.c_str(), &st);
    // With a high-water mark of 20 pages and a file cut to 12, the bound is 12. Callers must not
    // touch pages from the bound on, because reading a mapping past the end of its file raises
    // SIGBUS. The division drops an incomplete last page.
    return std::min(static_cast<std::uint64_t>(tx.Size()) / ps, static_cast<std::uint64_t>(st.st_size) / ps);
  }

  Status Pages() {
    auto tx = Read();
    if (!tx) return tx.error();
    fmt::print("{:>10} {:<12} {:>8} {:>9}\n", "ID", "TYPE", "ITEMS", "OVERFLOW");
    const pagestore::Pgid end = PageBound(**tx);
    // The step is made in the body because it depends on the page: a live page 5 with 2 overflow
    // pages covers 5 to 7, so the next id is 8, while after a free page 5 it is 6.
    for (pagestore::Pgid id = 0; id < end;) {
      auto info = (*tx)->Page(id);
      if (!info) return info.error();
      if (!*info) break;
      const auto& p = **info;
      fmt::print("{:>10} {:<12} {:>8} {:>9}\n", p.ID, p.Type, p.Count, p.OverflowCount);
      // A free page's header is stale: step over it alone. A live run covers its overflow pages.
      id += p.Type == "free" ? 1 : static_cast<pagestore::Pgid>(p.OverflowCount) + 1;
    }
    return Ok();
  }

  Status Page(const std::string& text) {
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success.
    errno = 0;
    unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    // Empty text needs its own test, as end then points at the terminating zero just as after a
    // whole number. For 12x, end is left at the x. A leading minus sign is refused because
    // strtoull accepts it and would wrap -1 to the largest value.
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
      return Usage(fmt::format("not a page id: {}", text));
    auto tx = Read();
    if (!tx) return tx.error();
    auto info = (*tx)->Page(id);
    if (!info) return info.error();
    // An id at or past the bound is refused here, so bound - id below is at least 1 and the
    // unsigned subtraction cannot wrap.
    const pagestore::Pgid bound = PageBound(**tx);
    if (!*info || id >= bound)
      return Error(fmt::format("page {} is beyond the pages in use ({})", id, bound));
    const auto& p = **info;
    fmt::print("page {}: {}, {} items, {} overflow pages\n", p.ID, p.Type, p.Count, p.OverflowCount);
    if (p.Type == "free") return Ok();

    const auto ps = static_cast<std::uint64_t>(db_->Info().PageSize);
    const auto* base = static_cast<const std::uint8_t*>(db_->Info().Data);
    const std::uint64_t want = static_cast<std::uint64_t>(p.OverflowCount) + 1;
    // For page 10 with 5 overflow pages, want is 6; with a bound of 14, run is 4. The PageRef gets
    // the length of run, so it does not claim bytes beyond the bound.
    const std::uint64_t run = std::min<std::uint64_t>(want, bound - id);
    if (run < want) fmt::print("  the run goes past the pages in use; showing {} pages\n", run);
    pagestore::PageRef page{base + id * ps, run * ps};
    // Caught here and not left to Main, so that the message can name the page as well as the
    // file's damage.
    try {
      PrintPage(page);
    } catch (const Panic& e) {
      return Error(fmt::format("page {} is damaged: {}", id, e.what()));
    }
    return Ok();
  }

  // The contents of one page run; the checked accessors raise on a damaged page.
  void PrintPage(const pagestore::PageRef& page) const {
    // The first matching flag decides. A page with none of the four flags prints nothing after the
    // header line that Page has written.
    const std::uint16_t flags = page.Flags();
    if (flags & pagestore::kBranchPageFlag) {
      for (std::size_t i = 0; i < page.Count(); ++i) {
        auto e = page.Branch(i);
        fmt::print("  {} {} -> page {}\n", i, Shown(e.key), e.pgid);
      }
    } else if (flags & pagestore::kLeafPageFlag) {
      for (std::size_t i = 0; i < page.Count(); ++i) {
        auto e = page.Leaf(i);
        // DecodeBucketRecord gets a bare pointer and no length, so the size of a bucket element
        // has to be tested before it is decoded.
        if (!(e.flags & pagestore::kBucketLeafFlag)) {
          fmt::print("  {} {} = {}\n", i, Shown(e.key), Shown(e.value));
        } else if (e.value.size() < pagestore::kBucketHeaderSize) {
          fmt::print("  {} {} (bucket, record too short: {} bytes)\n", i, Shown(e.key), e.value.size());
        } else {
          auto record = pagestore::DecodeBucketRecord(e.value.data());
          // A root of 0 marks an inline bucket, whose contents sit in the leaf value itself; the
          // size shown counts the record header too.
          fmt::print("  {} {} (bucket: root {}, sequence {}{})\n", i, Shown(e.key), record.root,
                     record.sequence,
                     record.root == 0 ? fmt::format(", inline, {} bytes", e.value.size()) : "");
        }
      }
    } else if (flags & pagestore::kMetaPageFlag) {
      // The fields are printed even when Validate finds a problem, so a damaged record can be
      // looked at; the problem then replaces the word valid after the checksum.
      auto m = pagestore::Meta::Decode(page.data + pagestore::kMetaOffset);
      std::string_view problem = m.Validate();
      fmt::print("  magic: {:#010x}\n  version: {}\n  page size: {}\n  flags: {:#x}\n", m.magic, m.version,
                 m.pageSize, m.flags);
      fmt::print("  root: page {}, sequence {}\n  freelist: page {}\n  high-water mark: {}\n", m.root.root,
                 m.root.sequence, m.freelist, m.pgid);
      fmt::print("  txid: {}\n  checksum: {:#018x} ({})\n", m.txid, m.checksum,
                 problem.empty() ? "valid" : problem);
    } else if (flags & pagestore::kFreelistPageFlag) {
      auto ids = pagestore::DecodeFreelist(page);
      fmt::print("  {} ids:", ids.size());
      for (auto free_id : ids) fmt::print(" {}", free_id);
      fmt::print("\n");
    }
  }

  Status Buckets() {
    auto tx = Read();
    if (!tx) return tx.error();
    return (*tx)->ForEach([&](std::string_view name, Bucket*) -> Status {
      fmt::print("{}\n", Output(name));
      return Ok();
    });
  }

  Status Keys(const std::string& bucket) {
    auto tx = Read();
    if (!tx) return tx.error();
    auto b = Find(**tx, bucket);
    if (!b) return b.error();
    // A null data pointer, not a zero length, marks a nested bucket, so a test with v.empty()
    // would not do: a key may hold an empty value.
    return (*b)->ForEach([&](std::string_view k, std::string_view v) -> Status {
      fmt::print("{}{}\n", Output(k), v.data() == nullptr ? "\t(bucket)" : "");
      return Ok();
    });
  }

  Status Get(const std::string& bucket, const std::string& key) {
    auto k = Input(key);
    if (!k) return k.error();
    auto tx = Read();
    if (!tx) return tx.error();
    auto b = Find(**tx, bucket);
    if (!b) return b.error();
    std::string_view v = (*b)->Get(*k);
    // Null covers two cases, which the second lookup tells apart: the key names a nested bucket,
    // or it is not there at all.
    if (v.data() == nullptr) {
      if ((*b)->NestedBucket(*k) != nullptr)
        return Error(fmt::format("{} is a nested bucket, not a value", key));
      return Error(fmt::format("key not found: {}", key));
    }
    std::string out = Output(v);
    out += '\n';
    // fwrite goes by the length, so zero bytes inside a value are written too. A reader that needs
    // the exact bytes has to drop the added newline.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return Ok();
  }

  Status Put(const std::string& bucket, const std::string& key, const std::string& value) {
    // The path, key and value are all decoded before Open(true), so a malformed argument is
    // reported before the file is opened for writing.
    auto path = BucketPath(bucket);
    if (!path) return path.error();
    auto k = Input(key);
    if (!k) return k.error();
    auto v = Input(value);
    if (!v) return v.error();
    TW_TRY_WRAP(Open(true), "open");
    TW_TRY_WRAP(db_->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists((*path)[0]);
      // The loop ends at the first bucket that cannot be created, with b still holding the error
      // returned below.
      for (std::size_t i = 1; b && i < path->size(); ++i) b = (*b)->CreateBucketIfNotExists((*path)[i]);
      if (!b) return b.error();
      return (*b)->Put(*k, *v);
    }),
                "put");
    return Ok();
  }

  Status Delete(const std::string& bucket, const std::string& key) {
    auto k = Input(key);
    if (!k) return k.error();
    TW_TRY_WRAP(Open(true), "open");
    // Returned without TW_TRY_WRAP: Find can give a usage error for a malformed bucket argument,
    // and the macro would make a plain error of it.
    return db_->Update([&](Tx& tx) -> Status {
      auto b = Find(tx, bucket);
      if (!b) return b.error();
      // Looking first turns a missing key into an error. A nested bucket of that name passes this
      // test, and its treatment is left to the bucket's own Delete.
      if ((*b)->Get(*k).data() == nullptr && (*b)->NestedBucket(*k) == nullptr)
        return Error(fmt::format("key not found: {}", key));
      TW_TRY_WRAP((*b)->Delete(*k), "delete");
      return Ok();
    });
  }

  Status Copy(const std::string& dest) {
    struct stat st {};
    // This refusal also protects the unlink below, which could otherwise delete a file that was
    // there before the copy began.
    if (::stat(dest.c_str(), &st) == 0)
      return Error(fmt::format("{}: file exists; the copy goes to a new file", dest));
    auto tx = Read();
    if (!tx) return tx.error();
    if (Status s = (*tx)->CopyFile(dest, 0600); !s) {
      ::unlink(dest.c_str());  // no half-written copy is left behind
      return s.error().Wrap(fmt::format("copy to {}: ", dest));
    }
    return Ok();
  }

  Args args_;
  std::unique_ptr<DB> db_;
};

int Main(int argc, char** argv) {
  Args args;
  std::vector<std::string> positional;
  // After -- the remaining arguments are positional, so a key such as --hex can be given as data.
  // Until then options are accepted in any position, also behind the command.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "--help" || a == "-h")) {
      fmt::print("{}", kUsage);
      return 0;
    } else if (!options_done && a == "--hex") {
      args.hex = true;
    } else if (!options_done && a.starts_with("--sep=")) {
      // Six is the length of --sep=; with nothing after it the separator stays empty and bucket
      // paths are off.
      args.sep = std::string(a.substr(6));
    } else if (!options_done && a.starts_with("--")) {
      fmt::print(stderr, "tarnwick-store: unknown option {}\n{}", a, kUsage);
      return 2;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() < 2) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  // Copied, not moved: the handler below still prints positional[0] after args has been moved into
  // the Tool.
  args.file = positional[0];
  args.command = positional[1];
  args.rest.assign(positional.begin() + 2, positional.end());

  Result<int> status = 1;
  try {
    status = Tool(std::move(args)).Run();
  } catch (const Panic& e) {
    // A broken invariant met while reading: the file is damaged.
    fmt::print(stderr, "tarnwick-store: {}: damaged file: {}\n", positional[0], e.what());
    return 1;
  }
  // Check's status 1 also leaves here, without a further message.
  if (status) return *status;
  fmt::print(stderr, "tarnwick-store: {}\n", status.error().Text());
  if (IsFail(status.error())) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  return 1;
}

#undef TW_TRY_WRAP

}  // namespace
}  // namespace tarnwick::tools

int main(int argc, char** argv) {
  return tarnwick::tools::Main(argc, argv);
}
