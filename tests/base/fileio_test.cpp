#include "base/fileio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnwick {
namespace {

TEST(FileIO, WritesAndReadsWholeFiles) {
  char name[] = "/tmp/tw-fileio-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string big(300000, 'x');
  ASSERT_TRUE(WriteAll(fd, big));
  ASSERT_TRUE(PwriteAll(fd, "ab", 1));
  auto whole = ReadWholeFile(name);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), big.size());
  EXPECT_EQ(whole->substr(0, 4), "xabx");
  ::close(fd);
  ::unlink(name);
  auto gone = ReadWholeFile(name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(gone.error().Text(), std::string("open ") + name + ": No such file or directory");
  EXPECT_FALSE(WriteAll(-1, "x", "write nowhere"));
}

TEST(FileIO, SyncsFoldersAndNamesTheOneThatFails) {
  EXPECT_TRUE(SyncFolder("/tmp"));
  EXPECT_TRUE(SyncFolder("")) << "the current folder";
  auto missing = SyncFolder("/tmp/tw-fileio-no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /tmp/tw-fileio-no-such-folder: No such file or directory");
  char name[] = "/tmp/tw-fileio-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto notFolder = SyncFolder(name);
  ::unlink(name);
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().Text(), std::string("open ") + name + ": Not a directory");
}

}  // namespace
}  // namespace tarnwick
