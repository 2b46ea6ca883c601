// Writes valid small page-store files into the folder given as the only argument, as seeds for the
// page-store fuzz target: empty stores, a few keys, nested and inline buckets, overflow values, branch
// pages and a freelist with free pages, each with 4096-byte and 512-byte pages. Each seed is a
// snapshot copy, so it holds only the pages in use.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "pagestore/db.h"

using namespace tarnwick;
using namespace tarnwick::pagestore;

namespace {

void Must(const Status& s, const std::string& what) {
  if (!s) {
    fmt::print(stderr, "{}: {}\n", what, s.error().Text());
    std::exit(1);
  }
}

// Makes a store with `page_size` pages, runs `fill` on it and copies its snapshot to `out`.
void Seed(const std::string& dir, const std::string& name, std::uint32_t page_size,
          const std::function<void(DB&)>& fill) {
  std::string work = dir + "/." + name + ".work";
  std::filesystem::remove(work);
  if (page_size != 0) {  // start from a hand-written image to get a page size other than the system's
    auto image = NewFileImage(page_size);
    image.resize(std::max<std::size_t>(image.size(), 4096));  // Open reads the first 4096 bytes
    int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) std::exit(1);
    ::close(fd);
  }
  Options strict;
  strict.StrictMode = true;
  auto db = DB::Open(work, 0600, strict);
  Must(db ? Ok() : Status(db.error()), name);
  fill(**db);
  Must((*db)->View([&](Tx& tx) { return tx.CopyFile(dir + "/" + name, 0600); }), name);
  Must((*db)->Close(), name);
  std::filesystem::remove(work);
  // Open reads the first 4096 bytes: a copy of a store with small pages may be shorter than that.
  if (std::filesystem::file_size(dir + "/" + name) < 4096)
    std::filesystem::resize_file(dir + "/" + name, 4096);
}

Status PutMany(Tx& tx, std::string_view bucket, int n, std::size_t value_size) {
  auto b = tx.CreateBucketIfNotExists(bucket);
  if (!b) return b.error();
  for (int i = 0; i < n; ++i) {
    Status s = (*b)->Put(fmt::format("key{:05d}", i),
                         std::string(value_size + i % 7, static_cast<char>('a' + i % 26)));
    if (!s) return s;
  }
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: pagestore_fuzz_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  for (std::uint32_t ps : {4096u, 512u}) {
    std::string tag = fmt::format("-{}", ps);
    Seed(dir, "empty" + tag, ps, [](DB&) {});
    Seed(dir, "few-keys" + tag, ps,
         [](DB& db) { Must(db.Update([](Tx& tx) { return PutMany(tx, "core/user.ds", 5, 10); }), "few"); });
    Seed(dir, "nested" + tag, ps, [](DB& db) {
      Must(db.Update([](Tx& tx) -> Status {
        auto outer = tx.CreateBucket("outer");
        if (!outer) return outer.error();
        auto small = (*outer)->CreateBucket("inline");  // stays inline: one small leaf
        if (!small) return small.error();
        if (Status s = (*small)->Put("a", "1"); !s) return s;
        auto big = (*outer)->CreateBucket("paged");
        if (!big) return big.error();
        for (int i = 0; i < 40; ++i) {
          if (Status s = (*big)->Put(fmt::format("k{}", i), std::string(40, 'v')); !s) return s;
        }
        auto seq = (*outer)->NextSequence();
        if (!seq) return seq.error();
        return (*outer)->Put("plain", "value");
      }),
           "nested");
    });
    Seed(dir, "overflow" + tag, ps, [ps](DB& db) {
      Must(db.Update([ps](Tx& tx) -> Status {
        auto b = tx.CreateBucket("big");
        if (!b) return b.error();
        return (*b)->Put("huge", std::string(ps * 3 + 100, 'z'));
      }),
           "overflow");
    });
    Seed(dir, "branches-and-free" + tag, ps, [](DB& db) {
      Must(db.Update([](Tx& tx) { return PutMany(tx, "data", 400, 30); }), "branches");
      Must(db.Update([](Tx& tx) -> Status {  // deletes leave free pages and merge leaves
        Bucket* b = tx.Bucket("data");
        for (int i = 0; i < 400; i += 3) {
          if (Status s = b->Delete(fmt::format("key{:05d}", i)); !s) return s;
        }
        return Ok();
      }),
           "deletes");
    });
  }
  return 0;
}
