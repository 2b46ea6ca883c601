// The operations every store under comparison offers to the benchmark, so that each workload runs
// the same code against each of them. Any failure of a store aborts the run with its message: a
// benchmark that silently skipped work would print a meaningless ratio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::bench {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// A handle on one thread for reads, each in a read transaction of its own. Used by one thread only.
class Reader {
 public:
  virtual ~Reader() = default;
  // Looks the key up in a fresh read transaction; true when it is there. Touches the value's bytes.
  virtual bool Get(std::string_view key) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string_view Name() const = 0;
  // Opens (creating when missing) the store at `path`, with durable commits.
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Puts every pair in one durable transaction; the bytes stay valid until the call returns.
  virtual void PutCommit(const Pairs& pairs) = 0;
  // Looks every key up in one read transaction; returns how many were found.
  virtual std::size_t GetInOneTx(const std::vector<std::string_view>& keys) = 0;
  // A reader for the calling thread; safe to call from any thread while the store is open.
  virtual std::unique_ptr<Reader> NewReader() = 0;
  // Walks every key in order in one read transaction; returns the count.
  virtual std::size_t Scan() = 0;
  // Whether the keys of the coming PutCommit calls arrive in ascending order. A store may use the hint
  // to pack its pages, as a caller that knows its load would tell it; the default ignores it.
  virtual void KeysArriveInOrder(bool) {}
  // Bytes of the file that hold data (below the store's high-water mark), when the store knows it.
  virtual std::uint64_t BytesInUse() = 0;
  // Every file the store keeps for `path` (for sizes and for removal).
  virtual std::vector<std::string> Files(const std::string& path) const = 0;
};

// Fails the run: prints "<engine>: <what>: <detail>" on standard error and exits with status 1.
[[noreturn]] void Die(std::string_view engine, std::string_view what, std::string_view detail);

// With `in_order_fill`, buckets written while keys arrive in order split their pages at that fill
// (the page store's FillPercent) instead of the default half.
std::unique_ptr<Engine> NewTarnwickEngine(std::optional<double> in_order_fill = std::nullopt);
std::unique_ptr<Engine> NewLmdbEngine();
std::unique_ptr<Engine> NewSqliteEngine();

// Keeps the compiler from dropping reads whose result is otherwise unused.
inline thread_local volatile unsigned char touch_sink;
inline void Touch(std::string_view value) {
  if (!value.empty()) touch_sink = static_cast<unsigned char>(value.front() ^ value.back());
}

}  // namespace tarnwick::bench
