// The cost of an event-log query of the newest 100 entries (`log::Get` with limit 100 and order "dsc",
// as the log API runs it) beside the same query on the datastore layer beneath the log, over the same
// file core/log.ds:
//   - the file cache's byte-level walk of the newest 100 pairs (bounds from Min and Max, as the log
//     takes them), copying each key and value: the floor under any query of the log;
//   - the datastore model's query (`Datastore::Iter`, limit 100, order "dsc").
// Run on a log of 10,000 entries and on one of 1,000,000, to show that the query does not grow with the
// log. Both sides run in ten alternating rounds so that they see the same load of a shared machine.
//
//   log_bench [--quick] [--dir=DIR]
#include "base/json.h"
#include "base/time.h"
#include "data/datastore.h"
#include "data/store/store.h"
#include "log/log.h"
#include "pagestore/db.h"

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace ps = tarnwick::pagestore;
namespace data = tarnwick::data;
namespace twlog = tarnwick::log;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNewest = 100;

[[noreturn]] void die(std::string_view what, const tarnwick::Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Text());
  std::exit(1);
}

// Writes `n` entries one second apart, in the stored form the log writes, into core/log.ds under
// `dataDir`, 10,000 to a transaction.
void load(const std::filesystem::path& dataDir, std::size_t n) {
  std::filesystem::create_directories(dataDir / "core");
  const std::string bucket(data::kLogDS);
  ps::Options noSync;
  noSync.NoSync = true;  // the load is not measured
  auto db = ps::DB::Open((dataDir / bucket).string(), 0666, noSync);
  if (!db) die("open", db.error());
  const std::string types[] = {"error", "404", "failure"};
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'400'000'000));
  for (std::size_t start = 0; start < n; start += 10'000) {
    auto done = (*db)->Update([&](ps::Tx& tx) -> tarnwick::Status {
      auto b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      for (std::size_t i = start; i < std::min(n, start + 10'000); ++i) {
        twlog::Log entry{tarnwick::FormatRFC3339(base + std::chrono::seconds(i)), types[i % 3],
                         fmt::format("Resource not found: /v1/file/notes/{}.txt", i)};
        const std::string key = tarnwick::WriteJson(entry.When + "_" + entry.Type);
        if (auto put = (*b)->Put(key, tarnwick::WriteJson(entry)); !put) return put;
      }
      return tarnwick::Ok();
    });
    if (!done) die("load", done.error());
  }
  if (auto closed = (*db)->Close(); !closed) die("close", closed.error());
}

struct Row {
  std::size_t entries;
  double log;  // microseconds per query
  double walk;
  double datastore;
};

// Microseconds per call of each side, over `ops` calls each in ten alternating rounds.
std::vector<double> measure(std::size_t ops, const std::vector<std::function<void()>>& sides) {
  std::vector<double> spent(sides.size(), 0);
  for (std::size_t round = 0; round < 10; ++round) {
    for (std::size_t side = 0; side < sides.size(); ++side) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < ops / 10; ++i) sides[side]();
      spent[side] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
  }
  for (double& s : spent) s /= static_cast<double>(ops / 10 * 10);
  return spent;
}

Row run(const std::filesystem::path& dataDir, std::size_t entries, std::size_t ops) {
  load(dataDir, entries);
  std::filesystem::current_path(dataDir);  // the server's working directory is its data directory
  std::size_t sink = 0;

  auto logQuery = [&] {
    auto got = twlog::Get(twlog::Iter{.Limit = kNewest, .Order = "dsc"});
    if (!got || got->size() != kNewest) die("log query", got ? tarnwick::Error("short") : got.error());
    sink += got->back().Log.size();
  };
  auto walk = [&] {
    auto file = data::store::Open(data::kLogDS);
    if (!file) die("open", file.error());
    auto min = (*file)->Min();
    auto max = (*file)->Max();
    if (!min || !max) die("bounds", tarnwick::Error("no bounds"));
    auto it = (*file)->Iter(*max, *min);
    if (!it) die("walk", it.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(kNewest);
    while (pairs.size() < kNewest && (*it)->Next()) pairs.emplace_back((*it)->KeyView(), (*it)->ValueView());
    (void)(*it)->Close();
    if (pairs.size() != kNewest) die("walk", tarnwick::Error("short"));
    sink += pairs.back().second.size();
  };
  auto datastore = [&] {
    auto ds = data::OpenCoreDS(data::kLogDS);
    if (!ds) die("open", ds.error());
    auto got = ds->MakeDatastore().Iter(data::Iter{.Limit = kNewest, .Order = "dsc"});
    if (!got || got->size() != kNewest) die("datastore query", got ? tarnwick::Error("short") : got.error());
    sink += got->back().value.size();
  };

  for (int i = 0; i < 100; ++i) {  // warm the pages and the file cache
    logQuery();
    walk();
    datastore();
  }
  std::vector<double> us = measure(ops, {logQuery, walk, datastore});
  data::store::Halt();
  std::filesystem::current_path("/");
  if (sink == 0) die("sink", tarnwick::Error("nothing read"));
  return {entries, us[0], us[1], us[2]};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10'000, 1'000'000};
  std::size_t ops = 20'000;
  std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      sizes = {10'000, 100'000};
      ops = 1'000;
    } else if (arg.rfind("--dir=", 0) == 0) {
      base = arg.substr(6);
    } else {
      fmt::print(stderr, "usage: log_bench [--quick] [--dir=DIR]\n");
      return 2;
    }
  }
  std::string pattern = base + "/tw-log-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "cannot make a folder under {}\n", base);
    return 1;
  }
  const std::filesystem::path dir = pattern;

  std::vector<Row> rows;
  for (std::size_t n : sizes) {
    fmt::print("loading a log of {} entries ...\n", n);
    rows.push_back(run(dir / std::to_string(n), n, ops));
  }

  fmt::print("query of the newest {} entries, microseconds per query\n", kNewest);
  fmt::print("{:>10} {:>12} {:>16} {:>16} {:>12} {:>12}\n", "entries", "log::Get", "file-cache walk",
             "Datastore::Iter", "log/walk", "log/Iter");
  for (const Row& r : rows)
    fmt::print("{:>10} {:>12.2f} {:>16.2f} {:>16.2f} {:>12.2f} {:>12.2f}\n", r.entries, r.log, r.walk,
               r.datastore, r.log / r.walk, r.log / r.datastore);
  fmt::print("log::Get on {} entries / on {} entries: {:.2f} (goal: about 1, the query does not grow)\n",
             rows.back().entries, rows.front().entries, rows.back().log / rows.front().log);
  fmt::print("(goal: log::Get at most 1.5x the datastore layer's query)\n");

  std::filesystem::remove_all(dir);
  return 0;
}
