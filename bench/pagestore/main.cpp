// Runs the same workloads on Tarnwick's page store, LMDB and SQLite in one run and prints operations
// per second with the ratio of ours to each peer. 16-byte keys, 100-byte values, every commit durable.
//
//   pagestore_bench [--quick] [--engines=tarnwick,tarnwick-fill1,lmdb,sqlite] [--dir=DIR]
//
// "tarnwick-fill1" is our page store told that the sequential load's keys arrive in order, so that it
// fills split pages whole (FillPercent 1.0) as such a caller would; "tarnwick" keeps the default half.
//
// Files live in a fresh folder under DIR (default $TMPDIR or /tmp), removed at the end.
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

namespace tarnwick::bench {

namespace {

std::string g_work_dir;  // removed at exit, whichever way the run ends

void RemoveWorkDir() {
  if (g_work_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_work_dir, ec);
}

}  // namespace

void Die(std::string_view engine, std::string_view what, std::string_view detail) {
  fmt::print(stderr, "{}: {}: {}\n", engine, what, detail);
  std::exit(1);
}

namespace {

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kValueSize = 100;

struct Counts {
  std::size_t commits = 2000;    // durable single-put commits
  std::size_t keys = 1'000'000;  // keys of the sequential and random loads
  std::size_t batch = 1000;      // puts per durable transaction in the loads
  std::size_t gets = 1'000'000;  // random gets
  std::size_t threads = 64;      // concurrent readers
  std::chrono::milliseconds concurrent{5000};
};

Counts QuickCounts() {
  Counts c;
  c.commits = 200;
  c.keys = 50'000;
  c.gets = 100'000;
  c.threads = 16;
  c.concurrent = std::chrono::milliseconds(1000);
  return c;
}

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keys of the sequential load: 16 decimal digits, so byte order is numeric order.
void SequentialKey(std::uint64_t i, char* out) {
  for (std::size_t d = kKeySize; d-- > 0; i /= 10) out[d] = static_cast<char>('0' + i % 10);
}

// Keys of the random load: 16 bytes spread evenly over the key space.
void RandomKey(std::uint64_t i, char* out) {
  std::uint64_t a = SplitMix(i * 2 + 1), b = SplitMix(i * 2 + 2);
  std::memcpy(out, &a, 8);
  std::memcpy(out + 8, &b, 8);
}

// Values are 100-byte windows of one random buffer, so no two neighbours are alike.
class Values {
 public:
  Values() : bytes_(1 << 20) {
    std::mt19937_64 rng(7);
    for (auto& b : bytes_) b = static_cast<char>(rng());
  }
  std::string_view At(std::uint64_t i) const {
    return {bytes_.data() + (i * 131) % (bytes_.size() - kValueSize), kValueSize};
  }

 private:
  std::vector<char> bytes_;
};

const Values& TheValues() {
  static const Values values;
  return values;
}

using KeyFn = void (*)(std::uint64_t, char*);

// Puts keys [0, n) made by `key_fn`, `per_tx` to a durable transaction.
void Load(Engine& engine, std::size_t n, std::size_t per_tx, KeyFn key_fn, std::uint64_t first = 0) {
  std::vector<char> keys(per_tx * kKeySize);
  Pairs pairs;
  pairs.reserve(per_tx);
  for (std::size_t start = 0; start < n; start += per_tx) {
    pairs.clear();
    std::size_t end = std::min(n, start + per_tx);
    for (std::size_t i = start; i < end; ++i) {
      char* k = keys.data() + (i - start) * kKeySize;
      key_fn(first + i, k);
      pairs.emplace_back(std::string_view(k, kKeySize), TheValues().At(first + i));
    }
    engine.PutCommit(pairs);
  }
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Bytes the file system allocated for the files (a file grown by truncation is sparse).
std::uint64_t DiskBytes(const std::vector<std::string>& paths) {
  std::uint64_t sum = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// Writes back whatever the file system still holds for the work folder, so that no store's timed run
// pays for the dirty data, deleted files and journal of the store that ran before it.
void SettleDisk(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die("bench", "open " + dir, std::strerror(errno));
  if (::syncfs(fd) != 0) Die("bench", "syncfs", std::strerror(errno));
  ::close(fd);
}

struct EngineResult {
  std::map<std::string, double> ops;  // workload -> operations per second
  std::uint64_t file_bytes = 0;       // length of the data file after the sequential load
  std::uint64_t used_bytes = 0;       // bytes in use after the sequential load
  std::uint64_t disk_bytes = 0;       // bytes allocated on disk after the sequential load
};

void Expect(Engine& engine, std::string_view what, std::size_t got, std::size_t want) {
  if (got != want) Die(engine.Name(), what, fmt::format("got {} of {}", got, want));
}

void Remove(Engine& engine, const std::string& path) {
  for (const auto& file : engine.Files(path)) std::filesystem::remove(file);
}

// The names of the workloads, in the order of the table.
const char* const kCommits = "durable single-put commits";
const char* const kSeqPuts = "sequential puts, 1000 per tx";
const char* const kRandPuts = "random puts, 1000 per tx";
const char* const kGetsOneTx = "random gets, one read tx";
const char* const kGetsTxEach = "random gets, a read tx each";
const char* const kScan = "full scan, keys";
const char* const kConcurrent = "gets over N threads + 1 writer";
const char* const kWriterCommits = "  writer's commits meanwhile";

// Runs every workload on every engine, one workload at a time across the engines, so that each
// comparison is made under the same machine load.
void RunAll(const std::vector<Engine*>& engines, std::vector<EngineResult>& results, const Counts& c,
            const std::string& dir) {
  auto base = [&](Engine& e) { return fmt::format("{}/{}", dir, e.Name()); };
  // Runs one workload on every engine `rounds` times, the engines' order turning each round, and keeps
  // each engine's median: durable commits wait on the shared disk, whose speed drifts within a run.
  auto each = [&](const char* name, const std::function<std::size_t(Engine&, EngineResult&)>& run,
                  std::size_t rounds = 1) {
    fmt::print(stderr, "{}:", name);
    std::vector<std::vector<double>> rates(engines.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t n = 0; n < engines.size(); ++n) {
        const std::size_t i = (n + round) % engines.size();
        SettleDisk(dir);
        auto start = Clock::now();
        std::size_t ops = run(*engines[i], results[i]);
        rates[i].push_back(static_cast<double>(ops) / Seconds(start));
      }
    }
    for (std::size_t i = 0; i < engines.size(); ++i) {
      std::sort(rates[i].begin(), rates[i].end());
      if (!results[i].ops.count(name)) results[i].ops[name] = rates[i][rates[i].size() / 2];
      fmt::print(stderr, " {} {:.0f}", engines[i]->Name(), results[i].ops[name]);
    }
    fmt::print(stderr, "\n");
  };

  each(
      kCommits,
      [&](Engine& e, EngineResult&) {  // durable single-put commits on a fresh file
        std::string path = base(e) + "-commits";
        e.Open(path);
        std::vector<char> key(kKeySize);
        Pairs one(1);
        for (std::size_t i = 0; i < c.commits; ++i) {
          RandomKey(i, key.data());
          one[0] = {std::string_view(key.data(), kKeySize), TheValues().At(i)};
          e.PutCommit(one);
        }
        e.Close();
        Remove(e, path);
        return c.commits;
      },
      5);

  // The sequential load stays open for the read workloads.
  each(kSeqPuts, [&](Engine& e, EngineResult& r) {
    std::string path = base(e) + "-seq";
    e.Open(path);
    auto start = Clock::now();
    e.KeysArriveInOrder(true);
    Load(e, c.keys, c.batch, SequentialKey);
    e.KeysArriveInOrder(false);
    r.ops[kSeqPuts] = static_cast<double>(c.keys) / Seconds(start);  // without the close and reopen
    r.used_bytes = e.BytesInUse();
    e.Close();
    r.file_bytes = FileSize(path);
    r.disk_bytes = DiskBytes(e.Files(path));
    e.Open(path);
    Expect(e, "warm-up scan", e.Scan(), c.keys);  // so that no read workload pays the first page faults
    return c.keys;
  });

  std::vector<char> key_bytes(c.gets * kKeySize);
  std::vector<std::string_view> keys(c.gets);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < c.gets; ++i) {
    SequentialKey(rng() % c.keys, key_bytes.data() + i * kKeySize);
    keys[i] = {key_bytes.data() + i * kKeySize, kKeySize};
  }

  each(kGetsOneTx, [&](Engine& e, EngineResult&) {
    Expect(e, kGetsOneTx, e.GetInOneTx(keys), c.gets);
    return c.gets;
  });
  each(kGetsTxEach, [&](Engine& e, EngineResult&) {
    auto reader = e.NewReader();
    std::size_t found = 0;
    for (std::string_view key : keys) found += reader->Get(key) ? 1 : 0;
    Expect(e, kGetsTxEach, found, c.gets);
    return c.gets;
  });
  each(kScan, [&](Engine& e, EngineResult&) {
    std::size_t count = e.Scan();
    Expect(e, kScan, count, c.keys);
    return count;
  });
  // Readers with a read transaction per get while one writer overwrites keys in durable commits.
  each(kConcurrent, [&](Engine& e, EngineResult& r) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> gets{0}, missing{0}, commits{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        auto reader = e.NewReader();
        std::mt19937_64 local(1000 + t);
        char key[kKeySize];
        std::size_t n = 0, miss = 0;
        ready.fetch_add(1);
        while (ready.load() <= c.threads) std::this_thread::yield();
        while (!stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 64; ++i) {
            SequentialKey(local() % c.keys, key);
            miss += reader->Get({key, kKeySize}) ? 0 : 1;
          }
          n += 64;
        }
        gets.fetch_add(n);
        missing.fetch_add(miss);
      });
    }
    threads.emplace_back([&] {
      std::mt19937_64 local(99);
      char key[kKeySize];
      Pairs one(1);
      while (ready.load() <= c.threads) std::this_thread::yield();
      std::size_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint64_t i = local() % c.keys;
        SequentialKey(i, key);
        one[0] = {std::string_view(key, kKeySize), TheValues().At(i + 1)};
        e.PutCommit(one);
        ++n;
      }
      commits.store(n);
    });
    while (ready.load() < c.threads) std::this_thread::yield();
    auto start = Clock::now();
    ready.fetch_add(1);  // releases every thread at once
    std::this_thread::sleep_for(c.concurrent);
    stop.store(true);
    for (auto& t : threads) t.join();
    double elapsed = Seconds(start);
    r.ops[kConcurrent] = static_cast<double>(gets.load()) / elapsed;
    r.ops[kWriterCommits] = static_cast<double>(commits.load()) / elapsed;
    Expect(e, kConcurrent, missing.load(), 0);
    e.Close();
    Remove(e, base(e) + "-seq");
    return gets.load();
  });

  each(kRandPuts, [&](Engine& e, EngineResult&) {  // random load on a fresh file
    std::string path = base(e) + "-rand";
    e.Open(path);
    Load(e, c.keys, c.batch, RandomKey);
    e.Close();
    Remove(e, path);
    return c.keys;
  });
}

struct Goal {
  const char* workload;
  double vs_lmdb;    // at least this ratio to LMDB (0: none)
  double vs_sqlite;  // at least this ratio to SQLite (0: none)
};

constexpr Goal kGoals[] = {
    {kCommits, 0.9, 0},    {kSeqPuts, 0.7, 0}, {kRandPuts, 0.7, 0},   {kGetsOneTx, 0.8, 2},
    {kGetsTxEach, 0.8, 2}, {kScan, 0.8, 2},    {kConcurrent, 0.5, 0}, {kWriterCommits, 0, 0},
};

std::string Ratio(double ours, double peer, double goal) {
  if (peer <= 0) return "-";
  double r = ours / peer;
  if (goal <= 0) return fmt::format("{:.2f}", r);
  return fmt::format("{:.2f}{}", r, r >= goal ? "" : fmt::format(" (<{})", goal));
}

void PrintTable(const std::vector<std::pair<std::string, EngineResult>>& results, const Counts& c) {
  // Every variant of ours gets a ratio column against each peer.
  std::vector<const std::pair<std::string, EngineResult>*> ours;
  const EngineResult* lmdb = nullptr;
  const EngineResult* sqlite = nullptr;
  for (const auto& entry : results) {
    if (entry.first.starts_with("Tarnwick")) ours.push_back(&entry);
    if (entry.first == "LMDB") lmdb = &entry.second;
    if (entry.first == "SQLite") sqlite = &entry.second;
  }
  fmt::print("{} keys, {} commits, {} gets, {} reader threads for {} ms; 16-byte keys, 100-byte values\n",
             c.keys, c.commits, c.gets, c.threads, c.concurrent.count());
  fmt::print("{:<36}", "workload (operations/s)");
  for (const auto& [name, r] : results) fmt::print("{:>15}", name);
  for (const auto* o : ours) {
    if (lmdb) fmt::print("{:>22}", o->first + "/LMDB");
    if (sqlite) fmt::print("{:>22}", o->first + "/SQLite");
  }
  fmt::print("\n");
  for (const Goal& goal : kGoals) {
    std::string label = goal.workload;
    if (label == kConcurrent) label = fmt::format("gets over {} threads + 1 writer", c.threads);
    fmt::print("{:<36}", label);
    for (const auto& [name, r] : results) fmt::print("{:>15.0f}", r.ops.at(goal.workload));
    for (const auto* o : ours) {
      const double mine = o->second.ops.at(goal.workload);
      if (lmdb) fmt::print("{:>22}", Ratio(mine, lmdb->ops.at(goal.workload), goal.vs_lmdb));
      if (sqlite) fmt::print("{:>22}", Ratio(mine, sqlite->ops.at(goal.workload), goal.vs_sqlite));
    }
    fmt::print("\n");
  }
  auto mib = [](std::uint64_t b) { return fmt::format("{:.1f} MiB", static_cast<double>(b) / (1 << 20)); };
  for (auto [label, field] : {std::pair{"file length after sequential load", &EngineResult::file_bytes},
                              std::pair{"bytes in use after sequential load", &EngineResult::used_bytes},
                              std::pair{"space on disk after sequential load", &EngineResult::disk_bytes}}) {
    fmt::print("{:<36}", label);
    for (const auto& [name, r] : results) fmt::print("{:>15}", mib(r.*field));
    for (const auto* o : ours) {
      if (lmdb) {
        double ratio = static_cast<double>(o->second.*field) / static_cast<double>(lmdb->*field);
        fmt::print("{:>22}", fmt::format("{:.2f}{}", ratio, ratio <= 1.5 ? "" : " (>1.5)"));
      }
      if (sqlite) fmt::print("{:>22}", "");
    }
    fmt::print("\n");
  }
  fmt::print(
      "ratios are ours / peer; \"(<goal)\" marks a ratio below its goal, \"(>1.5)\" a size above it\n");
}

int Main(int argc, char** argv) {
  Counts counts;
  std::vector<std::string> names = {"tarnwick", "tarnwick-fill1", "lmdb", "sqlite"};
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      counts = QuickCounts();
    } else if (arg.starts_with("--engines=")) {
      names.clear();
      std::string list(arg.substr(10));
      for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t comma = std::min(list.find(',', pos), list.size());
        if (comma > pos) names.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
      }
    } else if (arg.starts_with("--dir=")) {
      parent = std::string(arg.substr(6));
    } else {
      fmt::print(
          stderr,
          "usage: pagestore_bench [--quick] [--engines=tarnwick,tarnwick-fill1,lmdb,sqlite] [--dir=DIR]\n");
      return 2;
    }
  }

  std::string templ = parent + "/tarnwick-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("bench", "mkdtemp", std::strerror(errno));
  g_work_dir = templ;
  std::atexit(RemoveWorkDir);

  std::vector<std::unique_ptr<Engine>> owned;
  std::vector<Engine*> engines;
  for (const auto& name : names) {
    if (name == "tarnwick")
      owned.push_back(NewTarnwickEngine());
    else if (name == "tarnwick-fill1")
      owned.push_back(NewTarnwickEngine(1.0));
    else if (name == "lmdb")
      owned.push_back(NewLmdbEngine());
    else if (name == "sqlite")
      owned.push_back(NewSqliteEngine());
    else
      Die("bench", "unknown engine", name);
    engines.push_back(owned.back().get());
  }
  std::vector<EngineResult> measured(engines.size());
  RunAll(engines, measured, counts, g_work_dir);
  std::vector<std::pair<std::string, EngineResult>> results;
  for (std::size_t i = 0; i < engines.size(); ++i)
    results.emplace_back(std::string(engines[i]->Name()), std::move(measured[i]));
  PrintTable(results, counts);
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  return tarnwick::bench::Main(argc, argv);
}
