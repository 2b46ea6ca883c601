// app_bench archive OUT FILES BYTES  writes an application archive of FILES files and BYTES bytes in all
//                                    (text-like content, deflated) with "app.json" of the id "bench"
// app_bench install DATADIR ARCHIVE  installs ARCHIVE into a fresh data directory DATADIR and prints the
//                                    seconds the install took
// app_bench seed DATADIR             a data directory with the applications "small" (a 1 KiB start page)
//                                    and "large" (64 KiB), their start pages public, for the serving run
#include "app/app.h"
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "user/user.h"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// Ends the process at once with status 1 and does not unwind the caller, so an archive handle
// still open in writeArchive is never closed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "app_bench: %s\n", what.c_str());
  std::exit(1);
}

// Appends whole words until the text is at least `size` long, then cuts it to the exact length:
// for size 7, "alpha " and "beta " make 11 characters, cut to "alpha b". Size 0 gives an empty
// text. The caller's generator moves on with each call, so successive texts differ.
std::string textOf(std::size_t size, std::mt19937_64& random) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "tarnwick ", "page ", "store ", "\n"};
  std::string out;
  while (out.size() < size) out += words[random() % 8];
  out.resize(size);
  return out;
}

// Replaces whatever archive is already at `path`. The strings in `files` must stay alive and
// unchanged until zip_close returns.
void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) die("zip_open " + path);
  for (const auto& [name, content] : files) {
    // The final 0 leaves the buffer with the caller: libzip keeps only the pointer and reads the
    // bytes during zip_close.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("zip add " + name);
  }
  // Compression and writing happen here, so a full disk or an unwritable path may show up only
  // now.
  if (zip_close(za) != 0) die("zip_close " + path);
}

// Moves the whole process into `dataDir`; relative paths used afterwards resolve there.
void enter(const std::string& dataDir) {
  fs::create_directories(dataDir);
  fs::current_path(dataDir);
  // 4 is the lowest cost bcrypt accepts. It is set before the user is made so that it is in place
  // when the password is stored.
  if (!setting::Set("PasswordBcryptWorkFactor", 4)) die("setting");
  user::User u;
  u.Password = "bench password";
  if (auto made = user::New("bench", u); !made) die(made.error().Text());
  fs::create_directories("application/available");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "archive") {
    std::size_t count = std::stoul(args[2]), total = std::stoul(args[3]);
    std::mt19937_64 random(42);
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("app.json", R"({"id":"bench","root":"v1/file/index.html"})");
    // app.json takes one of the FILES places, so FILES 4 and BYTES 1000 give three texts of 250
    // bytes. Writing `i + 1 < count` keeps a count of 0 from wrapping around, and the division is
    // then never reached. Entry 123 becomes file/d23/f0123.txt.
    for (std::size_t i = 0; i + 1 < count; ++i)
      files.emplace_back(fmt::format("file/d{:02}/f{:04}.txt", i % 50, i), textOf(total / count, random));
    writeArchive(args[1], files);
    return 0;
  }
  if (args.size() == 3 && args[0] == "install") {
    // Must come before enter, which changes the directory a relative ARCHIVE is resolved against.
    std::string archive = fs::absolute(args[2]).string();
    enter(args[1]);
    // Throws if the target already exists, so a DATADIR can't be used for a second install run.
    fs::copy_file(archive, "application/available/bench.zip");
    // Only the Install call is timed; the copy, the user's creation and Halt stay outside.
    auto start = std::chrono::steady_clock::now();
    auto installed = app::Install("bench.zip", "bench");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!installed) die(installed.error().Text());
    data::store::Halt();
    std::printf("%.4f\n", seconds);
    return 0;
  }
  if (args.size() == 2 && args[0] == "seed") {
    enter(args[1]);
    std::mt19937_64 random(7);
    // The list's element type is deduced from the first pair, which is why only that one spells it
    // out.
    for (auto [id, size] : {std::pair<std::string, std::size_t>{"small", 1024}, {"large", 64 * 1024}}) {
      // The temporary list lives until the end of this statement, past the zip_close that reads
      // it.
      writeArchive("application/available/" + id + ".zip",
                   {{"app.json", R"({"id":")" + id + R"(","root":"v1/file/index.html"})"},
                    {"file/index.html", textOf(size, random)}});
      if (auto installed = app::Install(id + ".zip", "bench"); !installed) die(installed.error().Text());
      // The path is the application's id followed by the "root" value written into its app.json.
      auto page = resource::NewFile("/" + id + "/v1/file/index.html");
      if (!page) die(page.error().Text());
      permission::Permission prm{.Owner = "bench", .Public = "r", .Friend = "r", .Private = "rw"};
      if (auto set = permission::Set(*page, prm); !set) die(set.error().Text());
    }
    data::store::Halt();
    return 0;
  }
  // Also reached when a known command has the wrong number of arguments; status 2 sets this apart
  // from the 1 of a failed run.
  std::fprintf(stderr, "usage: app_bench archive OUT FILES BYTES | install DATADIR ARCHIVE | seed DATADIR\n");
  return 2;
}
