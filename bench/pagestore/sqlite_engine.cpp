// SQLite as a peer: a WITHOUT ROWID table keyed by the blob key, WAL journal with synchronous FULL
// (each commit flushed), one connection per thread (opened without SQLite's own mutexes).
#include <sqlite3.h>

#include <mutex>

#include "engine.h"

namespace tarnwick::bench {
namespace {

// `SQLITE_ROW` and `SQLITE_DONE` pass too, because `sqlite3_step` reports normal progress with
// them and not with `SQLITE_OK`.
void Check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Die("sqlite", what, sqlite3_errmsg(db));
}

sqlite3* OpenConnection(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The message comes from the code and not from the handle, which SQLite may leave null when
  // opening fails.
  if (rc != SQLITE_OK) Die("sqlite", "open", sqlite3_errstr(rc));
  sqlite3_busy_timeout(db, 10000);
  // `synchronous` belongs to a connection and not to the file, so it is set here for the engine
  // and each reader alike.
  Check(db, sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), "pragma");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  Check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), sql);
  return stmt;
}

// Steps a statement whose rows nobody reads, then resets it so that it can be bound and run again.
// The check comes first, while the connection still holds the step's error.
void Run(sqlite3* db, sqlite3_stmt* stmt) {
  Check(db, sqlite3_step(stmt), sqlite3_sql(stmt));
  sqlite3_reset(stmt);
}

// Looks one key up with a prepared statement; true when found.
bool Lookup(sqlite3* db, sqlite3_stmt* get, std::string_view key) {
  // `SQLITE_STATIC` makes SQLite keep the pointer without copying, so the key's bytes must stay
  // valid until the step is done.
  sqlite3_bind_blob(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(get);
  bool found = rc == SQLITE_ROW;
  if (found) {
    Touch({static_cast<const char*>(sqlite3_column_blob(get, 0)),
           static_cast<std::size_t>(sqlite3_column_bytes(get, 0))});
  } else {
    Check(db, rc, "select");
  }
  // The reset invalidates the column's bytes and, outside `BEGIN`, ends the read transaction, so
  // it must follow `Touch`.
  sqlite3_reset(get);
  return found;
}

constexpr const char* kGet = "SELECT v FROM kv WHERE k = ?";

class SqliteReader : public Reader {
 public:
  explicit SqliteReader(const std::string& path) : db_(OpenConnection(path)), get_(Prepare(db_, kGet)) {}
  ~SqliteReader() override {
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  // An autocommit SELECT is a read transaction of its own.
  bool Get(std::string_view key) override { return Lookup(db_, get_, key); }

 private:
  sqlite3* db_;
  sqlite3_stmt* get_;
};

class SqliteEngine : public Engine {
 public:
  ~SqliteEngine() override { Close(); }
  std::string_view Name() const override { return "SQLite"; }

  void Open(const std::string& path) override {
    path_ = path;
    db_ = OpenConnection(path);
    Check(db_, sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "journal_mode");
    Check(
        db_,
        sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID",
                     nullptr, nullptr, nullptr),
        "create table");
    put_ = Prepare(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    get_ = Prepare(db_, kGet);
    scan_ = Prepare(db_, "SELECT k, v FROM kv ORDER BY k");
    begin_ = Prepare(db_, "BEGIN");
    commit_ = Prepare(db_, "COMMIT");
  }

  void Close() override {
    if (db_ == nullptr) return;
    // Statements go first, since `sqlite3_close` refuses a connection that still has some;
    // finalizing a null one does nothing.
    for (sqlite3_stmt* stmt : {put_, get_, scan_, begin_, commit_}) sqlite3_finalize(stmt);
    sqlite3_close(db_);
    db_ = nullptr;
  }

  void PutCommit(const Pairs& pairs) override {
    // A single pair is left to autocommit, which is a transaction of its own. Two or more share
    // one `BEGIN` and `COMMIT`, so 100 pairs cost one commit; an empty list does nothing.
    if (pairs.size() > 1) Run(db_, begin_);
    for (const auto& [key, value] : pairs) {
      sqlite3_bind_blob(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      Run(db_, put_);
    }
    if (pairs.size() > 1) Run(db_, commit_);
  }

  std::size_t GetInOneTx(const std::vector<std::string_view>& keys) override {
    // A plain `BEGIN` takes no snapshot yet: the first select does, and the later ones read from
    // the same one until the commit.
    Run(db_, begin_);
    std::size_t found = 0;
    for (std::string_view key : keys) found += Lookup(db_, get_, key) ? 1 : 0;
    Run(db_, commit_);
    return found;
  }

  std::unique_ptr<Reader> NewReader() override {
    std::lock_guard lock(open_mu_);  // opening many connections at once races on the WAL index set-up
    return std::make_unique<SqliteReader>(path_);
  }

  std::size_t Scan() override {
    std::size_t count = 0;
    int rc;
    // The loop ends on anything but a row; the check after it tells the normal end, `SQLITE_DONE`,
    // from a failure.
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      Touch({static_cast<const char*>(sqlite3_column_blob(scan_, 1)),
             static_cast<std::size_t>(sqlite3_column_bytes(scan_, 1))});
      ++count;
    }
    Check(db_, rc, "scan");
    sqlite3_reset(scan_);
    return count;
  }

  std::uint64_t BytesInUse() override {
    sqlite3_stmt* count = Prepare(db_, "PRAGMA page_count");
    sqlite3_stmt* size = Prepare(db_, "PRAGMA page_size");
    sqlite3_step(count);
    sqlite3_step(size);
    // 100 pages of 4096 bytes give 409600; the sizes of the "-wal" and "-shm" files are not added.
    auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0) * sqlite3_column_int64(size, 0));
    sqlite3_finalize(count);
    sqlite3_finalize(size);
    return bytes;
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-wal", path + "-shm"};
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::mutex open_mu_;
};

}  // namespace

std::unique_ptr<Engine> NewSqliteEngine() {
  return std::make_unique<SqliteEngine>();
}

}  // namespace tarnwick::bench
