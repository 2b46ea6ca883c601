// The datastore layer against the raw page store, on the same work in one run: gets, range walks of
// 100 pairs from random keys, a count of every pair, and durable single-pair puts, over a datastore of
// 1,000,000 pairs (numeric JSON keys, 100-byte JSON text values). The datastore side goes through the
// file cache as a request does (`Open` of the path, then the operation); the raw side runs the engine
// directly on the stored key bytes. Prints microseconds per operation and the overhead ratio.
//
//   datastore_bench [--quick] [--dir=DIR]
#include "data/datastore.h"
#include "pagestore/db.h"

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ps = tarnwick::pagestore;
namespace data = tarnwick::data;
using Clock = std::chrono::steady_clock;

struct Counts {
  std::size_t pairs = 1'000'000;
  std::size_t gets = 300'000;
  std::size_t walks = 30'000;
  std::size_t counts = 3;
  std::size_t puts = 1'000;
};

[[noreturn]] void die(std::string_view what, const tarnwick::Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Text());
  std::exit(1);
}

std::string keyText(std::uint64_t i) {
  return std::to_string(i);
}

// A 100-byte JSON text value that differs per key.
std::string valueText(std::uint64_t i) {
  const std::string digits = std::to_string(i * 2654435761u);
  std::string v(100, 'v');
  v.front() = v.back() = '"';
  v.replace(99 - digits.size(), digits.size(), digits);
  return v;
}

std::string stored(const std::string& text) {
  auto bytes = data::Key(text).Bytes();
  if (!bytes) die("key", bytes.error());
  return *bytes;
}

// Fills `bucket` of a new file at `path` with the pairs, 10,000 to a transaction.
void load(const std::string& path, const std::string& bucket, std::size_t n) {
  ps::Options noSync;
  noSync.NoSync = true;  // the load is not measured
  auto db = ps::DB::Open(path, 0666, noSync);
  if (!db) die("open", db.error());
  for (std::size_t start = 0; start < n; start += 10'000) {
    auto done = (*db)->Update([&](ps::Tx& tx) -> tarnwick::Status {
      auto b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      for (std::size_t i = start; i < std::min(n, start + 10'000); ++i) {
        if (auto put = (*b)->Put(stored(keyText(i)), valueText(i)); !put) return put;
      }
      return tarnwick::Ok();
    });
    if (!done) die("load", done.error());
  }
  if (auto closed = (*db)->Close(); !closed) die("close", closed.error());
}

struct Row {
  std::string what;
  double datastore;  // microseconds per operation
  double raw;
};

// Runs both sides in ten alternating rounds, so that both see the same load of a shared machine.
Row measure(std::string what, std::size_t ops, const std::function<void(std::size_t)>& datastore,
            const std::function<void(std::size_t)>& raw) {
  const std::size_t rounds = std::min<std::size_t>(10, ops);
  double spent[2] = {0, 0};
  for (std::size_t r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      for (std::size_t i = r * ops / rounds; i < (r + 1) * ops / rounds; ++i)
        (side == 0 ? datastore : raw)(i);
      spent[side] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
  }
  return {std::move(what), spent[0] / static_cast<double>(ops), spent[1] / static_cast<double>(ops)};
}

}  // namespace

int main(int argc, char** argv) {
  Counts counts;
  std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      counts = {50'000, 30'000, 3'000, 1, 100};
    } else if (arg.rfind("--dir=", 0) == 0) {
      base = arg.substr(6);
    } else {
      fmt::print(stderr, "usage: datastore_bench [--quick] [--dir=DIR]\n");
      return 2;
    }
  }
  std::string pattern = base + "/tw-datastore-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "cannot make a folder under {}\n", base);
    return 1;
  }
  const std::string dir = pattern;
  const std::string dsPath = dir + "/bench.ds";
  const std::string rawPath = dir + "/raw.db";
  const std::string rawBucket = "raw";

  fmt::print("loading {} pairs into each file ...\n", counts.pairs);
  load(dsPath, dsPath, counts.pairs);
  load(rawPath, rawBucket, counts.pairs);
  ::sync();  // neither side's first durable commit should pay for the other's unflushed load

  auto raw = ps::DB::Open(rawPath, 0666);
  if (!raw) die("open", raw.error());
  ps::DB& db = **raw;

  // The same random keys for both sides: texts for the datastore, stored bytes for the engine.
  std::mt19937_64 rng(42);
  std::vector<std::string> texts;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < counts.gets; ++i) {
    texts.push_back(keyText(rng() % counts.pairs));
    keys.push_back(stored(texts.back()));
  }

  std::vector<Row> rows;
  std::size_t sink = 0;

  // Warm both files' pages once.
  for (std::size_t i = 0; i < std::min<std::size_t>(counts.gets, 100'000); ++i) {
    (void)db.View([&](ps::Tx& tx) -> tarnwick::Status {
      sink += tx.Bucket(rawBucket)->Get(keys[i]).size();
      return tarnwick::Ok();
    });
    sink += data::Open(dsPath)->Get(data::Key(texts[i]))->size();
  }

  rows.push_back(measure(
      "Get", counts.gets,
      [&](std::size_t i) {
        auto ds = data::Open(dsPath);
        if (!ds) die("open", ds.error());
        auto value = ds->Get(data::Key(texts[i]));
        if (!value) die("get", value.error());
        sink += value->size();
      },
      [&](std::size_t i) {
        std::string value;
        auto viewed = db.View([&](ps::Tx& tx) -> tarnwick::Status {
          value.assign(tx.Bucket(rawBucket)->Get(keys[i]));
          return tarnwick::Ok();
        });
        if (!viewed || value.empty()) die("raw get", viewed ? tarnwick::Error("absent") : viewed.error());
        sink += value.size();
      }));

  rows.push_back(measure(
      "Iter (limit 100)", counts.walks,
      [&](std::size_t i) {
        auto ds = data::Open(dsPath);
        if (!ds) die("open", ds.error());
        data::Iter query;
        query.From = data::Key(texts[i]);
        query.Limit = 100;
        auto pairs = ds->Iter(query);
        if (!pairs) die("iter", pairs.error());
        sink += pairs->size();
      },
      [&](std::size_t i) {
        std::vector<std::pair<std::string, std::string>> pairs;
        auto viewed = db.View([&](ps::Tx& tx) -> tarnwick::Status {
          ps::Cursor cursor = tx.Bucket(rawBucket)->Cursor();
          for (ps::KeyValue kv = cursor.Seek(keys[i]); kv.key.data() != nullptr && pairs.size() < 100;
               kv = cursor.Next())
            pairs.emplace_back(kv.key, kv.value);
          return tarnwick::Ok();
        });
        if (!viewed) die("raw walk", viewed.error());
        sink += pairs.size();
      }));

  rows.push_back(measure(
      "Count (all pairs)", counts.counts,
      [&](std::size_t) {
        auto ds = data::Open(dsPath);
        if (!ds) die("open", ds.error());
        auto n = ds->Count();
        if (!n || static_cast<std::size_t>(*n) != counts.pairs) die("count", tarnwick::Error("wrong count"));
        sink += *n;
      },
      [&](std::size_t) {
        std::size_t n = 0;
        auto viewed = db.View([&](ps::Tx& tx) -> tarnwick::Status {
          ps::Cursor cursor = tx.Bucket(rawBucket)->Cursor();
          for (ps::KeyValue kv = cursor.First(); kv.key.data() != nullptr; kv = cursor.Next()) ++n;
          return tarnwick::Ok();
        });
        if (!viewed || n != counts.pairs) die("raw count", tarnwick::Error("wrong count"));
        sink += n;
      }));

  // Durable single-pair puts of new keys, each its own transaction.
  std::vector<std::string> putTexts;
  std::vector<std::string> putKeys;
  for (std::size_t i = 0; i < counts.puts; ++i) {
    putTexts.push_back(keyText(counts.pairs + i));
    putKeys.push_back(stored(putTexts.back()));
  }
  const std::string putValue = valueText(7);
  rows.push_back(measure(
      "Put (durable)", counts.puts,
      [&](std::size_t i) {
        auto ds = data::Open(dsPath);
        if (!ds) die("open", ds.error());
        auto errors = ds->Put({{"key", putTexts[i]}, {"value", putValue}});
        if (!errors.empty()) die("put", errors.front());
      },
      [&](std::size_t i) {
        auto done = db.Update(
            [&](ps::Tx& tx) -> tarnwick::Status { return tx.Bucket(rawBucket)->Put(putKeys[i], putValue); });
        if (!done) die("raw put", done.error());
      }));

  fmt::print("{:<20} {:>16} {:>16} {:>8}\n", "operation", "datastore us/op", "raw engine us/op", "ratio");
  for (const auto& row : rows)
    fmt::print("{:<20} {:>16.3f} {:>16.3f} {:>8.2f}\n", row.what, row.datastore, row.raw,
               row.datastore / row.raw);
  fmt::print("(goal: ratio at most 1.2 on Get and 1.3 on Iter; checksum {})\n", sink % 10);

  (void)db.Close();
  tarnwick::data::store::Halt();
  std::filesystem::remove_all(dir);
  return 0;
}
