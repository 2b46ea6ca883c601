// The real binary started on a data directory whose settings or log datastore is damaged: it serves
// on defaults, answers every request as it would with a sound file, and says which file is damaged.
#include "e2e/harness.h"
#include "setting/damaged_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::Bytes;
using tarnwick::testing::Damage;

// Pairs as the server stores them; `large` ones fill several leaf pages under a branch.
std::vector<std::pair<std::string, std::string>> settingsPairs(bool large) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {R"("LogErrors")", R"({"description":"d","value":true})"}};
  for (int i = 0; large && i < 40; ++i)
    pairs.emplace_back(fmt::format(R"("Filler{:02}")", i),
                       fmt::format(R"({{"description":"{}","value":1}})", std::string(300, 'x')));
  return pairs;
}

std::vector<std::pair<std::string, std::string>> logPairs(bool large) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < (large ? 60 : 1); ++i)
    pairs.emplace_back(fmt::format(R"("2015-03-01T10:20:{:02}Z_error")", i),
                       fmt::format(R"({{"when":"2015-03-01T10:20:{:02}Z","type":"error","log":"{}"}})", i,
                                   std::string(200, 'x')));
  return pairs;
}

class DamagedCoreFile : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(DamagedCoreFile, ServesOnAndKeepsTheFile) {
  const std::string file = std::get<0>(GetParam());
  const Damage& damage = tarnwick::testing::CoreFileDamages().at(std::get<1>(GetParam()));
  SCOPED_TRACE(file + ": " + damage.name);

  Instance server;
  std::filesystem::create_directories(server.data() + "/core");
  const std::string path = server.data() + "/" + file;
  auto pairs = file == "core/settings.ds" ? settingsPairs(damage.large) : logPairs(damage.large);
  tarnwick::testing::WriteDamagedStore(path, file, pairs, damage);
  const Bytes before = tarnwick::testing::ReadBytes(path);

  ASSERT_NO_THROW(server.startServing()) << server.err();
  // A script's not-found reply, a browser's (which logs an error: the 404 page is not there yet) and
  // a redirect, each twice: the second round reads every setting and writes every entry again.
  for (int round = 0; round < 2; ++round) {
    Reply json = server.request("/v1/nosuch/");
    EXPECT_EQ(json.code, 404) << json.error << server.err();
    EXPECT_EQ(json.body, R"({"status":"fail","data":"/v1/nosuch/","message":"Resource not found"})");
    RequestOptions browser;
    browser.headers = {"Accept: text/html"};
    Reply page = server.request("/nosuch.html", browser);
    EXPECT_EQ(page.code, 404) << page.error << server.err();
    EXPECT_EQ(server.request("/v1/log").code, 301);
  }
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 1);

  // Standard error names the damaged file, and says a failing settings read once, not per read.
  std::string said = server.err();
  if (file == "core/settings.ds") {
    std::size_t reports = 0;
    for (std::size_t at = said.find("Error getting setting"); at != std::string::npos;
         at = said.find("Error getting setting", at + 1))
      ++reports;
    const std::string_view name = damage.name;
    if (name == "bucket root is its parent's page (a cycle)") {
      EXPECT_EQ(reports, 0u) << said;  // the reads find no stored setting there
    } else if (name == "no bytes at all") {
      EXPECT_LE(reports, 1u) << said;  // 0 while the page store makes a 0-byte file a new store
    } else {
      EXPECT_EQ(reports, 1u) << said;
    }
    if (reports > 0) {
      EXPECT_NE(said.find("core/settings.ds"), std::string::npos) << said;
    }
  } else {
    // Each entry that cannot be stored goes to standard error (the browser's 404 logs one), naming the
    // file; a bucket whose root is its parent's page takes the entries, and this branch still makes a
    // 0-byte file a new store.
    const std::string_view name = damage.name;
    if (name != "bucket root is its parent's page (a cycle)" && name != "no bytes at all") {
      EXPECT_NE(said.find("Error can't log entry to tarnwick instance. Entry: "), std::string::npos) << said;
    }
    if (said.find("Error can't log entry") != std::string::npos) {
      EXPECT_NE(said.find("core/log.ds"), std::string::npos) << said;
    }
  }

  // Neither a failed open nor a read writes to a damaged file.
  EXPECT_TRUE(tarnwick::testing::ReadBytes(path) == before) << "the server changed the damaged file";
}

std::string caseName(const ::testing::TestParamInfo<DamagedCoreFile::ParamType>& info) {
  std::string name =
      std::get<0>(info.param) + "_" + tarnwick::testing::CoreFileDamages().at(std::get<1>(info.param)).name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedCoreFile,
    ::testing::Combine(::testing::Values(std::string("core/settings.ds"), std::string("core/log.ds")),
                       ::testing::Range<std::size_t>(0, tarnwick::testing::CoreFileDamages().size())),
    caseName);

}  // namespace
}  // namespace tarnwick::e2e
