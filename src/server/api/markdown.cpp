/*
 * Turns a Markdown document, already open as a descriptor, into a complete HTML page and keeps the
 * result in memory for later requests. A call stats the descriptor to build a key, looks the key
 * up, and on a miss reads, converts and wraps the text, then tags the page with the checksum of
 * its finished HTML. The cache is shared by the whole process behind one mutex, which is not held
 * during rendering.
 */
#include "server/api/markdown.h"

#include "base/fileio.h"
#include "base/text.h"
#include "resource/files.h"
#include "server/api/handlers.h"

#include <cmark.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace tarnwick::server {
namespace {

std::string withoutExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// An index document takes its folder's name, so "guide/index.md" is titled "guide"; "notes.v2.md"
// becomes "notes.v2", as only the last extension goes.
std::string titleOf(const resource::File& file) {
  std::string name = file.Name();
  if (!isIndex(name)) return withoutExtension(name);
  auto parent = file.Parent();
  return parent ? parent->Name() : withoutExtension(name);
}

Result<std::string> render(int fd, const resource::File& file, const std::string& cssURL) {
  TW_TRY_ASSIGN(std::string text, ReadAll(fd, "read " + file.Filepath()));
  if (text.empty() || text.back() != '\n') text += '\n';
  char* converted = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
  if (converted == nullptr) return Error("markdown: out of memory");
  // The title and style sheet come from file names and settings: escaped, so a name cannot add markup.
  std::string page = "<html><head><title>" + HtmlEscape(titleOf(file)) + "</title><link href='" +
                     HtmlEscape(cssURL) + "' rel='stylesheet' media='screen'></head><body>";
  page += converted;
  // cmark allocates the result with malloc and leaves it to the caller, so it is freed once copied
  // into the page.
  std::free(converted);
  page += "</body></html>";
  return page;
}

// (device, inode, size, modification time in ns, URL, style sheet): one page.
using PageKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::string, std::string>;

// Bounded by the bytes of its pages: when full it starts afresh, which costs one rendering per page.
class PageCache {
 public:
  static constexpr std::size_t kMaxBytes = 64 << 20;
  std::shared_ptr<const MarkdownPage> find(const PageKey& key) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(key);
    return it == pages_.end() ? nullptr : it->second;
  }
  void put(PageKey key, std::shared_ptr<const MarkdownPage> page) {
    std::size_t size = page->html.size();
    // A page over 8 MiB, an eighth of the bound, is not kept, so one document cannot push out many
    // others.
    if (size > kMaxBytes / 8) return;
    std::lock_guard lock(mu_);
    // With 60 MiB kept, a 5 MiB page empties the map and the count restarts at 5 MiB. Pages still
    // being served survive through their shared pointers.
    if (bytes_ + size > kMaxBytes) {
      pages_.clear();
      bytes_ = 0;
    }
    // Two threads may render the same version at once; the first page stays, and its bytes are
    // counted once.
    auto [it, added] = pages_.try_emplace(std::move(key), std::move(page));
    if (added) bytes_ += size;
  }

 private:
  std::mutex mu_;
  std::map<PageKey, std::shared_ptr<const MarkdownPage>> pages_;
  std::size_t bytes_ = 0;
};

PageCache& pages() {
  static PageCache* cache = new PageCache;  // never destroyed: pages are served from any thread at exit
  return *cache;
}

}  // namespace

bool isMarkDown(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".md" || ext == ".markdown";
}

Result<std::shared_ptr<const MarkdownPage>> markdownPage(int fd, const resource::File& file,
                                                         const std::string& cssURL) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::System("stat " + file.Filepath(), errno);
  // The URL is part of the key because hard links share an inode but may differ in title.
  PageKey key{st.st_dev,  st.st_ino,
              st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
              file.URL(), cssURL};
  if (auto page = pages().find(key)) return page;
  TW_TRY_ASSIGN(std::string html, render(fd, file, cssURL));
  auto page = std::make_shared<MarkdownPage>();
  page->etag = resource::Checksum(html);
  page->html = std::move(html);
  struct stat after;
  // If the document changed while being read, the page may not match the key taken beforehand, so
  // it is returned but not kept.
  if (::fstat(fd, &after) == 0 && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == st.st_mtim.tv_nsec && after.st_size == st.st_size)
    pages().put(std::move(key), page);
  return std::shared_ptr<const MarkdownPage>(std::move(page));
}

}  // namespace tarnwick::server
