// LMDB as a peer: one file (no sub-folder), default durability (data pages flushed, then the meta
// page flushed), a map large enough for every workload, a reader slot per thread.
#include <lmdb.h>

#include "engine.h"

namespace tarnwick::bench {
namespace {

// The cast comes before the shift because 16 << 30 overflows a 32-bit int; the result is
// 17,179,869,184 bytes, the most the file may grow to.
constexpr std::size_t kMapSize = std::size_t{16} << 30;

void Check(int rc, std::string_view what) {
  if (rc != MDB_SUCCESS) Die("lmdb", what, mdb_strerror(rc));
}

// Borrows the bytes without copying them, so `s` must outlive the LMDB call. The cast is there
// only because MDB_val holds a non-const pointer.
MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view View(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

class LmdbReader : public Reader {
 public:
  LmdbReader(MDB_env* env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  bool Get(std::string_view key) override {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_val k = Val(key), v;
    int rc = mdb_get(txn, dbi_, &k, &v);
    // The value points into the map and is valid only while the transaction lives, so it is
    // touched before the abort.
    if (rc == MDB_SUCCESS) Touch(View(v));
    mdb_txn_abort(txn);
    // A missing key is an ordinary answer; any other error ends the run.
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) Check(rc, "get");
    return rc == MDB_SUCCESS;
  }

 private:
  MDB_env* env_;
  MDB_dbi dbi_;
};

class LmdbEngine : public Engine {
 public:
  ~LmdbEngine() override { Close(); }
  std::string_view Name() const override { return "LMDB"; }

  void Open(const std::string& path) override {
    Check(mdb_env_create(&env_), "env_create");
    // Map size and reader slots must be set between creating the environment and opening it.
    Check(mdb_env_set_mapsize(env_, kMapSize), "set_mapsize");
    Check(mdb_env_set_maxreaders(env_, 512), "set_maxreaders");
    Check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0644), "env_open");
    MDB_txn* txn = nullptr;
    // The handle is opened in a write transaction; committing it lets later transactions and every
    // reader share `dbi_`.
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    Check(mdb_txn_commit(txn), "commit");
  }

  void Close() override {
    // Makes a second call harmless, as when the destructor follows an explicit Close.
    if (env_ == nullptr) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }

  void PutCommit(const Pairs& pairs) override {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (const auto& [key, value] : pairs) {
      MDB_val k = Val(key), v = Val(value);
      // With flags 0, a key already present has its value replaced.
      Check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    Check(mdb_txn_commit(txn), "commit");
  }

  std::size_t GetInOneTx(const std::vector<std::string_view>& keys) override {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    std::size_t found = 0;
    for (std::string_view key : keys) {
      MDB_val k = Val(key), v;
      if (mdb_get(txn, dbi_, &k, &v) == MDB_SUCCESS) {
        Touch(View(v));
        ++found;
      }
    }
    mdb_txn_abort(txn);
    return found;
  }

  // The reader borrows the environment, so it must not be used after Close.
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<LmdbReader>(env_, dbi_); }

  std::size_t Scan() override {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn, dbi_, &cursor), "cursor_open");
    std::size_t count = 0;
    MDB_val k, v;
    // On an empty store MDB_FIRST already fails, and the count stays 0.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      Touch(View(v));
      ++count;
    }
    // LMDB does not free a read-only transaction's cursors with it, so the cursor is closed
    // explicitly.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return count;
  }

  std::uint64_t BytesInUse() override {
    MDB_envinfo info;
    MDB_stat stat;
    Check(mdb_env_info(env_, &info), "env_info");
    Check(mdb_env_stat(env_, &stat), "env_stat");
    // Page numbers start at 0, hence the + 1: a last page of 9 with 4096-byte pages gives 40,960
    // bytes.
    return (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  }

  // With MDB_NOSUBDIR, LMDB names its lock file by adding "-lock" to the data file's path.
  std::vector<std::string> Files(const std::string& path) const override { return {path, path + "-lock"}; }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Engine> NewLmdbEngine() {
  return std::make_unique<LmdbEngine>();
}

}  // namespace tarnwick::bench
