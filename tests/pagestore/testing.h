// Shared helpers of the page-store tests: a temporary file per test and small accessors.
#pragma once

#include "pagestore/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::pagestore::testing {

// The folder lives as long as the object. Declare it before the database handles that use it, so
// they are destroyed before the folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a string
    // that can be changed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagestore-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Options with the consistency check at every commit.
inline Options Strict(Options options = DefaultOptions) {
  options.StrictMode = true;
  return options;
}

// Takes and returns options by value, so helpers can be combined, as in NoSync(Strict()).
inline Options NoSync(Options options = DefaultOptions) {
  options.NoSync = true;
  return options;
}

// A failed open marks the test as failed but does not stop it; the caller then gets null and must
// test for it before use.
inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options& options = DefaultOptions) {
  auto db = DB::Open(path, 0600, options);
  if (!db) ADD_FAILURE() << "open " << path << ": " << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The texts of a check's problems.
inline std::vector<std::string> CheckTexts(DB& db) {
  std::vector<std::string> texts;
  auto viewed = db.View([&](Tx& tx) -> Status {
    for (const Error& e : tx.Check()) texts.push_back(e.Text());
    return Ok();
  });
  // A View that fails adds its own text, so an empty list means that the check ran and found
  // nothing.
  if (!viewed) texts.push_back(viewed.error().Text());
  return texts;
}

}  // namespace tarnwick::pagestore::testing
