#include "resource/files.h"

#include "base/encoding.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace tarnwick::resource {
namespace {

permission::Permission ownedBy(std::string_view owner) {
  permission::Permission prm;
  prm.Owner = std::string(owner);
  prm.Private = "rw";
  return prm;
}

// One version of one file: a rename into place gives a new inode, a write in place a new time.
struct Version {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtimeNs;
  bool operator==(const Version&) const = default;
};

struct VersionHash {
  std::size_t operator()(const Version& v) const noexcept {
    std::size_t h = std::hash<std::uint64_t>()(v.ino);
    h ^= std::hash<std::uint64_t>()(v.dev) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(v.mtimeNs) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(v.size) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    return h;
  }
};

Version versionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What is kept of one file version: its checksum and, for a small file, its bytes.
struct Kept {
  std::string etag;
  std::shared_ptr<const std::string> content;
};

// Checksums (and small contents) of the file versions served lately. Bounded: when full it starts
// afresh, which costs one read per file and never a wrong answer, since a key names one content.
class ChecksumCache {
 public:
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::size_t kMaxContentBytes = 32u << 20;
  bool find(const Version& v, Kept& out) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(v);
    if (it == kept_.end()) return false;
    out = it->second;
    return true;
  }
  void put(const Version& v, Kept kept) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxEntries) {
      kept_.clear();
      contentBytes_ = 0;
    }
    if (kept.content && contentBytes_ + kept.content->size() > kMaxContentBytes) kept.content.reset();
    if (kept.content) contentBytes_ += kept.content->size();
    auto [it, added] = kept_.try_emplace(v);
    if (!added && it->second.content) contentBytes_ -= it->second.content->size();
    it->second = std::move(kept);
  }

 private:
  std::mutex mu_;
  std::unordered_map<Version, Kept, VersionHash> kept_;
  std::size_t contentBytes_ = 0;
};

ChecksumCache& checksums() {
  static ChecksumCache* cache = new ChecksumCache;  // never destroyed: served from any thread at exit
  return *cache;
}

// A file system stamps modification times from a clock that moves in ticks of some milliseconds, so a
// write within the tick of the last one may leave the time as it was. A version is kept only once
// its time is this far behind: any later write then stamps a later time, and so a new version.
constexpr auto kSettled = std::chrono::seconds(1);

bool settled(const struct stat& st) {
  auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::now().time_since_epoch() - modified >= kSettled;
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<DigestCtx> newMD5() {
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return Error("checksum: MD5 unavailable");
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return HexEncode(std::span<const std::uint8_t>(digest, len));
}

// The checksum of the open file `fd`, and its whole content when `keep` is set (a small file).
Result<Kept> checksumOf(int fd, bool keep) {
  TW_TRY_ASSIGN(DigestCtx ctx, newMD5());
  std::string content;
  char buf[64 * 1024];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("checksum: read", errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    if (keep) content.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  Kept kept{finish(ctx.get()), nullptr};
  if (keep) kept.content = std::make_shared<const std::string>(std::move(content));
  return kept;
}

Status write(const Upload& content, const File& target, bool overwrite, TimePoint modTime) {
  Status written = content.tempPath.empty()
                       ? WriteFile(content.read, target.Filepath(), overwrite, modTime)
                       : PlaceFile(content.tempPath, target.Filepath(), overwrite, modTime);
  // The URL names the file to the caller better than the relative path does.
  if (!written && IsFail(written.error()))
    return Fail(written.error().Text(), boost::json::string(target.URL()));
  return written;
}

}  // namespace

bool IsBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Status CreateFolder(const File& folder, std::string_view owner) {
  if (::mkdir(folder.Filepath().c_str(), 0777) != 0) {
    int err = errno;
    if (err == EEXIST) return Fail("Folder already exists!", boost::json::string(folder.URL()));
    if (err == ENOENT || err == ENOTDIR)
      return Fail("Invalid Folder path specified!", boost::json::string(folder.URL()));
    return Error::System("mkdir " + folder.Filepath(), err);
  }
  return permission::Set(folder, ownedBy(owner));
}

Status AddFile(const Upload& content, const File& target, std::string_view owner, TimePoint modTime) {
  TW_TRY(write(content, target, false, modTime));
  return permission::Set(target, ownedBy(owner));
}

Status ReplaceFile(const Upload& content, const File& target) {
  return write(content, target, true, TimePoint());
}

Status RemoveAll(File& file) {
  std::error_code ec;
  std::filesystem::remove_all(file.Filepath(), ec);
  if (ec) return Error::System("remove " + file.Filepath(), ec.value());
  return permission::Delete(file);
}

Result<Validator> ContentValidator(int fd, std::int64_t maxTagSize) {
  struct stat before;
  if (::fstat(fd, &before) != 0) return Error::System("stat", errno);
  Validator v;
  v.size = before.st_size;
  v.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(before.st_mtim.tv_sec) + std::chrono::nanoseconds(before.st_mtim.tv_nsec)));
  if (maxTagSize < 0 || before.st_size > maxTagSize) return v;
  Version version = versionOf(before);
  const bool keepContent = before.st_size <= kKeptContentSize;
  Kept kept;
  if (checksums().find(version, kept) && (kept.content || !keepContent)) {
    v.etag = std::move(kept.etag);
    return v;
  }
  TW_TRY_ASSIGN(kept, checksumOf(fd, keepContent));
  v.etag = kept.etag;
  // A file written in place while it was read is not kept: its sum may mix two contents.
  struct stat after;
  if (settled(before) && ::fstat(fd, &after) == 0 && versionOf(after) == version)
    checksums().put(version, std::move(kept));
  return v;
}

namespace {

// The version `file`'s entry information names, or none for a missing file or a folder.
std::optional<Version> versionOf(const File& file) {
  const auto& info = file.FileInfo();
  if (!info || info->isDir) return std::nullopt;
  return Version{static_cast<dev_t>(info->device), static_cast<ino_t>(info->inode),
                 static_cast<off_t>(info->size), info->modifiedNs};
}

}  // namespace

std::optional<Validator> KnownValidator(const File& file, std::int64_t maxTagSize) {
  auto version = versionOf(file);
  if (!version) return std::nullopt;
  const auto& info = *file.FileInfo();
  Validator v;
  v.size = info.size;
  v.modified = info.modified;
  if (maxTagSize < 0 || info.size > maxTagSize) return v;
  Kept kept;
  if (!checksums().find(*version, kept)) return std::nullopt;
  v.etag = std::move(kept.etag);
  return v;
}

std::optional<KnownFile> KnownContent(const File& file, std::int64_t maxTagSize) {
  auto version = versionOf(file);
  if (!version || maxTagSize < 0 || version->size > maxTagSize || version->size > kKeptContentSize)
    return std::nullopt;
  Kept kept;
  if (!checksums().find(*version, kept) || !kept.content) return std::nullopt;
  const auto& info = *file.FileInfo();
  return KnownFile{Validator{std::move(kept.etag), info.modified, info.size}, std::move(kept.content)};
}

std::string Checksum(std::string_view bytes) {
  auto ctx = newMD5();
  if (!ctx) return {};
  EVP_DigestUpdate(ctx->get(), bytes.data(), bytes.size());
  return finish(ctx->get());
}

}  // namespace tarnwick::resource
