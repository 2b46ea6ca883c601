// The home application's archive carried in the program: start-up writes it into the folder of
// available applications where it is missing, app.json first, and never replaces one that exists.
#include "e2e/harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarnwick::e2e {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HomeArchive, WrittenWhereMissingAndNeverReplaced) {
  Instance server;
  ASSERT_NO_THROW(server.startServing()) << server.err();
  const std::string path = server.data() + "/application/available/home.zip";
  const std::string shipped = readAll(path);
  // A zip's first local header, whose entry name starts at byte 30: app.json leads the archive.
  ASSERT_GE(shipped.size(), 38u) << server.err();
  EXPECT_EQ(shipped.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(shipped.substr(30, 8), "app.json");

  server.signal(SIGTERM);
  ASSERT_GE(server.wait(), 0) << server.err();  // ended by itself, its datastores closed
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "an archive the owner changed"; }
  ASSERT_NO_THROW(server.startServing()) << server.err();
  EXPECT_EQ(readAll(path), "an archive the owner changed");
}

}  // namespace
}  // namespace tarnwick::e2e
