// The file work behind the file API: folders and new files with their owner's record, files placed
// from a temporary file, removal with the record, and checksums kept per file version.
#include "resource/files.h"

#include "base/fileio.h"
#include "data/datastore.h"
#include "setting/data_dir_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::resource {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories("file/f");
    fs::create_directories("tmp");
    auto users = data::OpenCoreDS(data::kUserDS);
    ASSERT_TRUE(users.has_value());
    ASSERT_TRUE(users->Put("ann", boost::json::object{{"name", "ann"}}).has_value());
  }
  static File file(std::string_view url) { return *NewFile(url); }
  static Upload text(std::string_view content) {
    auto rest = std::make_shared<std::string>(content);
    return {"", [rest](char* data, std::size_t size) -> Result<std::size_t> {
              std::size_t n = std::min(size, rest->size());
              rest->copy(data, n);
              rest->erase(0, n);
              return n;
            }};
  }
  static std::string tempFile(std::string_view content) {
    std::string path = "tmp/.tarnwick-body-test" + std::to_string(counter++);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  static std::string slurp(const std::string& path) {
    auto read = ReadWholeFile(path);
    return read ? *read : "<unreadable>";
  }
  static inline int counter = 0;
};

TEST_F(FilesTest, NamesThatNameOneEntry) {
  for (const char* name : {"a.txt", ".profile", "..x", "a b"}) EXPECT_TRUE(IsBareName(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "/a", "a/"}) EXPECT_FALSE(IsBareName(name)) << name;
}

TEST_F(FilesTest, FoldersAndNewFilesBelongToTheirMaker) {
  ASSERT_TRUE(CreateFolder(file("/v1/file/f/new"), "ann").has_value());
  EXPECT_EQ(file("/v1/file/f/new").Permission()->Owner, "ann");
  EXPECT_EQ(CreateFolder(file("/v1/file/f/new"), "ann").error().Text(), "Folder already exists!");
  Status missing = CreateFolder(file("/v1/file/f/no/such"), "ann");
  EXPECT_EQ(missing.error().Text(), "Invalid Folder path specified!");
  EXPECT_EQ(missing.error().Data(), "/v1/file/f/no/such");

  ASSERT_TRUE(AddFile(text("hello"), file("/v1/file/f/a.txt"), "ann", TimePoint()).has_value());
  EXPECT_EQ(slurp("file/f/a.txt"), "hello");
  EXPECT_EQ(file("/v1/file/f/a.txt").Permission()->Private, "rw");
  Status again = AddFile(text("other"), file("/v1/file/f/a.txt"), "ann", TimePoint());
  EXPECT_EQ(again.error().Text(), "File already exists");
  EXPECT_EQ(again.error().Data(), "/v1/file/f/a.txt");
  EXPECT_EQ(slurp("file/f/a.txt"), "hello");

  File folder = file("/v1/file/f/new");
  ASSERT_TRUE(RemoveAll(folder).has_value());
  EXPECT_FALSE(fs::exists("file/f/new"));
  EXPECT_EQ(file("/v1/file/f/new").Permission()->Owner, "");
  File gone = file("/v1/file/f/gone");
  EXPECT_TRUE(RemoveAll(gone).has_value());
}

TEST_F(FilesTest, ATemporaryFileIsPlacedWholeWithTheModeOfANewFileOrTheOldOne) {
  std::string tmp = tempFile("placed");
  ASSERT_TRUE(
      AddFile({tmp, nullptr}, file("/v1/file/f/p.txt"), "ann", TimePoint(std::chrono::seconds(1425205230)))
          .has_value());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(slurp("file/f/p.txt"), "placed");
  struct stat st;
  ASSERT_EQ(::stat("file/f/p.txt", &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(st.st_mtime, 1425205230);

  ::chmod("file/f/p.txt", 0640);
  std::string second = tempFile("again");
  EXPECT_EQ(AddFile({second, nullptr}, file("/v1/file/f/p.txt"), "ann", TimePoint()).error().Text(),
            "File already exists");
  EXPECT_TRUE(fs::exists(second));  // left for its owner to remove
  ASSERT_TRUE(ReplaceFile({second, nullptr}, file("/v1/file/f/p.txt")).has_value());
  EXPECT_EQ(slurp("file/f/p.txt"), "again");
  ASSERT_EQ(::stat("file/f/p.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, TwoUploadsOfOneNewNameHaveOneWinner) {
  constexpr int kWriters = 8;
  std::latch start(kWriters);
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::string content = "writer " + std::to_string(i);
      start.arrive_and_wait();
      Status s = AddFile(text(content), file("/v1/file/f/race.txt"), "ann", TimePoint());
      if (s) {
        ++won;
      } else if (s.error().Text() == "File already exists") {
        ++lost;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kWriters - 1);
  EXPECT_EQ(slurp("file/f/race.txt").rfind("writer ", 0), 0u);
}

// Sets the modification time of `path` an hour back, as a file written long ago has it.
void age(const char* path) {
  struct stat st;
  ASSERT_EQ(::stat(path, &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

TEST_F(FilesTest, ChecksumsAndSmallContentsFollowEachVersionOfAFile) {
  const char* path = "file/f/c.txt";
  auto tag = [&](std::int64_t max) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    auto v = ContentValidator(fd, max);
    ::close(fd);
    return v ? v->etag : "<error>";
  };
  auto known = [&] {
    auto content = KnownContent(file("/v1/file/f/c.txt"), 1024);
    return content ? content->validator.etag + " " + *content->content : "none";
  };
  // Written just now: read for each serving, so that a second write within the same clock tick of
  // the file system (same size, same time) is never hidden behind the first one's sum.
  std::ofstream(path) << "one";
  EXPECT_EQ(tag(1024), Checksum("one"));
  EXPECT_EQ(Checksum("one"), "f97c5d29941bfb1b2fdab0874906ab82");
  EXPECT_EQ(known(), "none");
  std::ofstream(path) << "two";
  EXPECT_EQ(tag(1024), Checksum("two"));

  // Settled: kept with its bytes after one read, so a serving needs neither a read nor an open.
  age(path);
  EXPECT_EQ(known(), "none");
  EXPECT_EQ(tag(1024), Checksum("two"));
  EXPECT_EQ(known(), Checksum("two") + " two");
  std::ofstream(path) << "six";  // same size, written in place: a new time, so a new version
  EXPECT_EQ(known(), "none");
  EXPECT_EQ(tag(1024), Checksum("six"));
  EXPECT_EQ(tag(2), "");   // over the limit: validated by date
  EXPECT_EQ(tag(-1), "");  // never by checksum

  // A file above the size kept whole has its sum kept, never its bytes.
  std::ofstream(path) << std::string(kKeptContentSize + 1, 'x');
  age(path);
  EXPECT_EQ(tag(1 << 20), Checksum(std::string(kKeptContentSize + 1, 'x')));
  EXPECT_FALSE(KnownContent(file("/v1/file/f/c.txt"), 1 << 20).has_value());
  EXPECT_TRUE(KnownValidator(file("/v1/file/f/c.txt"), 1 << 20).has_value());
}

}  // namespace
}  // namespace tarnwick::resource
