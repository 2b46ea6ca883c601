#include "config/cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A temporary folder with HOME and XDG_CONFIG_HOME pointed into it, restored afterwards.
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Four() const {
    return {Path("a/tarnwick/settings.json"), Path("b/tarnwick/settings.json"),
            Path("c/tarnwick/settings.json"), Path("prog/settings.json")};
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  mode_t oldMask_ = 0;
};

TEST_F(CfgTest, StandardLocationsFollowXdgHomeEtcAndProgramDir) {
  EXPECT_EQ(StandardFileLocations("tarnwick/settings.json", "/opt/tw/bin"),
            (std::vector<std::string>{Path("xdg/tarnwick/settings.json"), Path("home/tarnwick/settings.json"),
                                      "/etc/tarnwick/settings.json", "/opt/tw/bin/settings.json"}));
  unsetenv("XDG_CONFIG_HOME");
  auto paths = StandardFileLocations("tarnwick/settings.json", "");
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], Path("home/.config/tarnwick/settings.json"));
  EXPECT_EQ(paths[3], "settings.json");
  for (const auto& p : paths) EXPECT_FALSE(p.empty());
}

TEST_F(CfgTest, NoFileAnywhereCreatesTheFirstWithItsFolder) {
  auto none = Load(Four());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), ErrorKind::NotExist);

  auto cfg = LoadOrCreate(Four());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->AutoWrite());
  EXPECT_EQ(cfg->FileName(), Four()[0]);
  EXPECT_EQ(Get("a/tarnwick/settings.json"), "{}");
  struct stat st {};
  ASSERT_EQ(stat(Path("a/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(Four()[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(cfg->String("dataDir", "./"), "./");
  EXPECT_EQ(Get("a/tarnwick/settings.json"), "{\n    \"dataDir\": \"./\"\n}");
  EXPECT_FALSE(fs::exists(Path("b")));

  // The next start finds the file and does not write it back.
  auto again = LoadOrCreate(Four());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->AutoWrite());
  EXPECT_EQ(again->String("dataDir", "x"), "./");
}

TEST_F(CfgTest, SearchUsesTheFirstExistingFileAndStopsAtABadOne) {
  Put("prog/settings.json", R"({"port":"4"})");
  auto fourth = Load(Four());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->FileName(), Four()[3]);
  EXPECT_EQ(fourth->String("port", ""), "4");

  Put("c/tarnwick/settings.json", R"({"port":"3"})");
  auto third = LoadOrCreate(Four());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->String("port", ""), "3");
  EXPECT_FALSE(fs::exists(Four()[0]));

  Put("a/tarnwick/settings.json", "{\"port\": oops}");
  auto bad = LoadOrCreate(Four());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::JsonSyntax);
  EXPECT_THAT(bad.error().Text(), StartsWith("Error processing config file " + Four()[0] + ": invalid JSON"));

  Put("a/tarnwick/settings.json", "[1]");
  auto list = Load(Four());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Text(), StartsWith("Error processing config file " + Four()[0] + ": "));

  // An empty entry ends the search.
  auto empty = Load({"", Four()[3]});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "No Filename set for Cfg object");
}

TEST_F(CfgTest, TypedReadsOfALoadedFileGiveDefaultsWithoutWriting) {
  const std::string text =
      R"({"port":8080,"up":2.9,"down":-2.9,"big":1e30,"f":0.1,"on":true,"s":"x","n":null,"str":"5"})";
  Put("s.json", text);
  Cfg cfg(Path("s.json"));
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.String("port", ""), "");
  EXPECT_EQ(cfg.Int("port", 0), 8080);
  EXPECT_EQ(cfg.Int("up", 0), 2);
  EXPECT_EQ(cfg.Int("down", 0), -2);
  EXPECT_EQ(cfg.Int("big", 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cfg.Int("str", 7), 7);
  EXPECT_FLOAT_EQ(cfg.Float("f", 0), 0.1f);
  EXPECT_FLOAT_EQ(cfg.Float("port", 0), 8080.0f);
  EXPECT_TRUE(cfg.Bool("on", false));
  EXPECT_TRUE(cfg.Bool("s", true));
  EXPECT_EQ(cfg.String("n", "d"), "d");
  EXPECT_TRUE(cfg.Value("n", 5).is_null());
  EXPECT_EQ(cfg.Value("missing", 5), json::value(5));
  EXPECT_EQ(Get("s.json"), text);
}

TEST_F(CfgTest, ReadsOfACreatedFileStoreDefaultsReplacingOtherTypes) {
  auto cfg = LoadOrCreate({Path("new/settings.json")});
  ASSERT_TRUE(cfg);
  cfg->SetValue("port", 8080);
  EXPECT_EQ(cfg->String("port", ""), "");
  EXPECT_EQ(cfg->Int("timeout", 30), 30);
  EXPECT_FALSE(cfg->Bool("tls", false));
  EXPECT_FLOAT_EQ(cfg->Float("ratio", 0.1f), 0.1f);
  EXPECT_TRUE(cfg->Value("nothing", nullptr).is_null());
  EXPECT_EQ(Get("new/settings.json"),
            "{\n    \"nothing\": null,\n    \"port\": \"\",\n    \"ratio\": 0.1,\n    \"timeout\": 30,\n"
            "    \"tls\": false\n}");
}

struct Listen {
  std::string Address;
  int Port = 0;
};
TW_JSON_RECORD(Listen, Member("address", &Listen::Address), Member("port", &Listen::Port));

TEST_F(CfgTest, ValueToTypeDecodesStoresMissingAndWrapsErrors) {
  Put("v.json", R"({"listen":{"ADDRESS":"::1","port":81},"bad":{"port":"x"}})");
  Cfg cfg(Path("v.json"));
  ASSERT_TRUE(cfg.Load());
  Listen listen;
  ASSERT_TRUE(cfg.ValueToType("listen", listen));
  EXPECT_EQ(listen.Address, "::1");
  EXPECT_EQ(listen.Port, 81);

  auto bad = cfg.ValueToType("bad", listen);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::JsonType);
  EXPECT_EQ(bad.error().Text(), "Error processing config file " + Path("v.json") +
                                    ": member \"port\": expected an integer, got a string");

  Listen untouched{"a", 1};
  ASSERT_TRUE(cfg.ValueToType("missing", untouched));
  EXPECT_EQ(untouched.Address, "a");
  EXPECT_FALSE(cfg.Values().contains("missing"));

  auto created = LoadOrCreate({Path("w.json")});
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->ValueToType("listen", untouched));
  EXPECT_EQ(Get("w.json"),
            "{\n    \"listen\": {\n        \"address\": \"a\",\n        \"port\": 1\n    }\n}");
}

TEST_F(CfgTest, WriteFormatAndErrors) {
  Cfg cfg(Path("out.json"));
  cfg.SetValue("port", "");
  cfg.SetValue("address", "");
  cfg.SetValue("MaxHeaderBytes", 0);
  ASSERT_TRUE(cfg.Write());
  EXPECT_EQ(Get("out.json"), "{\n    \"MaxHeaderBytes\": 0,\n    \"address\": \"\",\n    \"port\": \"\"\n}");

  EXPECT_EQ(Cfg().Write().error().Text(), "No FileName set for this config");
  EXPECT_EQ(Cfg().Load().error().Text(), "No Filename set for Cfg object");
  auto missing = Cfg(Path("nope.json")).Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrorKind::NotExist);

  auto noFolder = Cfg(Path("no/such/dir/x.json")).Write();
  ASSERT_FALSE(noFolder);
  EXPECT_THAT(noFolder.error().Text(), HasSubstr("x.json"));
}

TEST_F(CfgTest, RewriteKeepsModeAndLeavesNoTemporaryFile) {
  Put("keep.json", R"({"a":1})");
  ASSERT_EQ(chmod(Path("keep.json").c_str(), 0600), 0);
  Cfg cfg(Path("keep.json"));
  ASSERT_TRUE(cfg.Load());
  cfg.SetValue("b", true);
  ASSERT_TRUE(cfg.Write());
  EXPECT_EQ(Get("keep.json"), "{\n    \"a\": 1,\n    \"b\": true\n}");
  struct stat st {};
  ASSERT_EQ(stat(Path("keep.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(CfgTest, FileHoldingNullLoadsAsEmpty) {
  Put("null.json", " null ");
  Cfg cfg(Path("null.json"));
  ASSERT_TRUE(cfg.Load());
  EXPECT_TRUE(cfg.Values().empty());
  EXPECT_EQ(cfg.Int("port", 9), 9);
  cfg.SetValue("port", 10);
  ASSERT_TRUE(cfg.Write());
  EXPECT_EQ(Get("null.json"), "{\n    \"port\": 10\n}");
}

}  // namespace
}  // namespace tarnwick::config
