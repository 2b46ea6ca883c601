// Tarnwick's page store: one bucket in one file, default durability (data pages flushed, then the meta
// page flushed), the default fill percentage unless a fill for in-order loads is given.
#include "engine.h"
#include "pagestore/db.h"

#include <fmt/format.h>

namespace tarnwick::bench {
namespace {

using pagestore::DB;
using pagestore::Tx;

constexpr std::string_view kBucket = "bench";

// Ends in `Die` with the error's text or hands back the value, so callers below can use it at
// once. The result is taken by value so that its content, such as a `std::unique_ptr`, can be
// moved out.
template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r.has_value()) Die("tarnwick", what, r.error().Text());
  return std::move(*r);
}

void Must(const Status& s, std::string_view what) {
  if (!s.has_value()) Die("tarnwick", what, s.error().Text());
}

pagestore::Bucket* MustBucket(Tx& tx) {
  pagestore::Bucket* b = tx.Bucket(kBucket);
  if (b == nullptr) Die("tarnwick", "bucket", "missing");
  return b;
}

class PagestoreReader : public Reader {
 public:
  explicit PagestoreReader(DB& db) : db_(db) {}
  bool Get(std::string_view key) override {
    auto tx = Must(db_.Begin(false), "begin");
    std::string_view v = MustBucket(*tx)->Get(key);
    // The value is a view, so it is touched before the rollback ends the transaction that gave it.
    Touch(v);
    // Presence is judged by the data pointer and not by the length, so an empty value with a
    // non-null pointer counts as found.
    bool found = v.data() != nullptr;
    Must(tx->Rollback(), "rollback");
    return found;
  }

 private:
  // Borrowed from the engine, so a reader must not be used after the engine's `Close`, which
  // destroys the store.
  DB& db_;
};

class PagestoreEngine : public Engine {
 public:
  // A given fill becomes part of the name: 0.9 gives "Tarnwick-fill0.9" and 1.0 gives
  // "Tarnwick-fill1", since `{:g}` drops trailing zeros.
  explicit PagestoreEngine(std::optional<double> in_order_fill)
      : in_order_fill_(in_order_fill),
        name_(in_order_fill ? fmt::format("Tarnwick-fill{:g}", *in_order_fill) : "Tarnwick") {}
  ~PagestoreEngine() override { Close(); }
  std::string_view Name() const override { return name_; }
  void KeysArriveInOrder(bool in_order) override { in_order_ = in_order; }

  void Open(const std::string& path) override {
    db_ = Must(DB::Open(path, 0644), "open");
    Must(db_->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists(kBucket);
      if (!b) return b.error();
      return Ok();
    }),
         "create bucket");
  }

  void Close() override {
    // After a close `db_` is null, so the destructor may call this again without effect.
    if (!db_) return;
    Must(db_->Close(), "close");
    db_.reset();
  }

  void PutCommit(const Pairs& pairs) override {
    Must(db_->Update([&](Tx& tx) -> Status {
      pagestore::Bucket* b = MustBucket(tx);
      // Takes effect only when keys arrive in order and a fill was given. It is set again in each
      // transaction, on the bucket got there, before the first `Put`.
      if (in_order_ && in_order_fill_) b->FillPercent = *in_order_fill_;
      for (const auto& [key, value] : pairs) {
        Status s = b->Put(key, value);
        if (!s) return s;
      }
      return Ok();
    }),
         "update");
  }

  std::size_t GetInOneTx(const std::vector<std::string_view>& keys) override {
    auto tx = Must(db_->Begin(false), "begin");
    pagestore::Bucket* b = MustBucket(*tx);
    std::size_t found = 0;
    for (std::string_view key : keys) {
      std::string_view v = b->Get(key);
      Touch(v);
      found += v.data() != nullptr ? 1 : 0;
    }
    Must(tx->Rollback(), "rollback");
    return found;
  }

  std::unique_ptr<Reader> NewReader() override { return std::make_unique<PagestoreReader>(*db_); }

  std::size_t Scan() override {
    auto tx = Must(db_->Begin(false), "begin");
    pagestore::Cursor c = MustBucket(*tx)->Cursor();
    std::size_t count = 0;
    // A null key pointer marks the end, so an empty bucket gives a count of 0.
    for (auto kv = c.First(); kv.key.data() != nullptr; kv = c.Next()) {
      Touch(kv.value);
      ++count;
    }
    Must(tx->Rollback(), "rollback");
    return count;
  }

  std::uint64_t BytesInUse() override {
    auto tx = Must(db_->Begin(false), "begin");
    auto size = static_cast<std::uint64_t>(tx->Size());
    Must(tx->Rollback(), "rollback");
    return size;
  }

  std::vector<std::string> Files(const std::string& path) const override { return {path}; }

 private:
  std::optional<double> in_order_fill_;
  std::string name_;
  bool in_order_ = false;
  std::unique_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<Engine> NewTarnwickEngine(std::optional<double> in_order_fill) {
  return std::make_unique<PagestoreEngine>(in_order_fill);
}

}  // namespace tarnwick::bench
