// Runs the server tests inside a fresh temporary folder, as the server runs inside its data directory:
// whatever the replies store (settings, log entries) lands there and is removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

class TempDataDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child ends with _exit and never tears down: it works in its parent's folder.
    if (const char* parent = std::getenv(kVariable); parent != nullptr && isDeathTestChild()) {
      ASSERT_EQ(::chdir(parent), 0);
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::setenv(kVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  static constexpr const char* kVariable = "TARNWICK_TEST_DATA_DIR";
  static bool isDeathTestChild() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find("gtest_internal_run_death_test") != std::string::npos;
  }
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kTempDataDir =
    ::testing::AddGlobalTestEnvironment(new TempDataDir);

}  // namespace
