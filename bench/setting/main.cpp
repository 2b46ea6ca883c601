// How much one settings read costs: `Bool` of a setting at its default (the key is absent) and of a
// changed one, both served from the thread's copy of the stored values, beside the byte-level `Get` of
// the file cache for the same key, which is what every read cost before the copy (and what a read
// right after a write still costs, once per thread). Goal: under 2 microseconds per read.
#include "data/datastore.h"
#include "data/store/store.h"
#include "setting/setting.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median nanoseconds per call over several rounds of `iterations` calls.
double nsPerCall(int iterations, const std::function<void()>& call) {
  for (int i = 0; i < iterations / 10; ++i) call();
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) call();
    std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    rounds.push_back(spent.count() / iterations);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace setting = tarnwick::setting;
  namespace data = tarnwick::data;
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int iterations = quick ? 2000 : 200000;

  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  std::filesystem::path dir = pattern;
  std::filesystem::current_path(dir);

  if (!setting::Set("LogFailures", boost::json::value(true))) return 1;
  volatile bool sink = false;

  double atDefault = nsPerCall(iterations, [&] { sink = setting::Bool("LogErrors"); });
  double stored = nsPerCall(iterations, [&] { sink = setting::Bool("LogFailures"); });
  auto file = data::store::Open(data::kSettingsDS);
  if (!file) return 1;
  double raw = nsPerCall(iterations, [&] { sink = (*file)->Get("\"LogFailures\"").has_value(); });
  (void)sink;

  fmt::print("settings read (Bool), ns per call (median of 7 rounds)\n");
  fmt::print("{:<34} {:>10}\n", "case", "ns/call");
  fmt::print("{:<34} {:>10.0f}\n", "Bool, setting at its default", atDefault);
  fmt::print("{:<34} {:>10.0f}\n", "Bool, changed setting", stored);
  fmt::print("{:<34} {:>10.0f}\n", "file cache Get of the same key", raw);
  fmt::print("ratio Bool (changed) / raw Get: {:.2f}\n", stored / raw);
  fmt::print("ratio Bool (worst case) / goal of 2000 ns: {:.2f} ({})\n", std::max(atDefault, stored) / 2000,
             std::max(atDefault, stored) < 2000 ? "goal met" : "goal missed");

  data::store::Halt();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
