// Request bodies collected by the connection: memory up to a limit and a shared budget, the rest in
// a temporary file that goes with the body unless taken over.
#include "http/body.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace tarnwick::http {
namespace {

// Each test works in an empty folder of its own. The process id keeps parallel runs apart; the
// counter, static because every test builds a new fixture object, keeps apart the tests within one
// process.
class BodySpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tw-body-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::size_t Files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::filesystem::path dir_;
  static inline int counter_ = 0;
};

// Each body is six pieces of six bytes, 36 in all: more than a limit or budget of 10, which forces
// a file, and less than 100, which keeps it in memory.
TEST_F(BodySpoolTest, MemoryUpToTheLimitAndTheBudgetThenAFile) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::int64_t budget;  // -1: none
    bool in_file;
  } cases[] = {
      {"fits", 100, -1, false},
      {"over the limit", 10, -1, true},
      {"over the budget", 100, 10, true},
      {"within both", 100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that it outlives the spool and the body that draw on it,
    // and can be checked once both are gone.
    std::optional<MemoryBudget> budget;
    if (c.budget >= 0) budget.emplace(c.budget);
    std::string body;
    {
      BodySpool spool(dir_.string(), c.limit, budget ? &*budget : nullptr);
      for (int i = 0; i < 6; ++i) {
        std::string piece = fmt::format("part{};", i);
        ASSERT_TRUE(spool.Append(piece.data(), piece.size()));
        body += piece;
      }
      EXPECT_EQ(spool.Size(), body.size());
      Body read(spool.Finish());
      EXPECT_EQ(read.SpoolPath().empty(), !c.in_file);
      EXPECT_EQ(Files(), c.in_file ? 1u : 0u);
      auto all = read.ReadAll();
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, body);
    }
    EXPECT_EQ(Files(), 0u);  // the file went with the body
    if (budget) {
      EXPECT_TRUE(budget->TryTake(c.budget));  // everything taken was given back
    }
  }
}

// A limit of 0 sends even three bytes to a file. Once the path is taken, the body can still read
// the file but no longer deletes it; that falls to the taker, here through TearDown.
TEST_F(BodySpoolTest, ATakenFileStays) {
  std::string path;
  {
    BodySpool spool(dir_.string(), 0);
    ASSERT_TRUE(spool.Append("abc", 3));
    Body body(spool.Finish());
    path = body.TakeSpoolPath();
    EXPECT_TRUE(body.SpoolPath().empty());
    EXPECT_EQ(*body.ReadAll(), "abc");
  }
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(kTempFilePrefix, 0), 0u);
}

// The missing folder shows up as the error of the first Append that needs a file, so callers have
// to check each Append.
TEST_F(BodySpoolTest, AMissingFolderIsAnError) {
  BodySpool spool((dir_ / "missing").string(), 0);
  auto s = spool.Append("abc", 3);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("create temporary file in"), std::string::npos) << s.error().Text();
}

}  // namespace
}  // namespace tarnwick::http
