/*
 * Keeps unfinished uploads on disk, each as a JSON record and a data file in one folder, with the
 * records also held in memory. Create makes the pair, Append adds bytes at the recorded offset,
 * Land hands a complete file to the resource code, and Open rebuilds the memory state from the
 * folder. mu_ guards the records and the set of busy ids; Append and Land do their long file work
 * without the lock, and the busy mark keeps other calls off that upload meanwhile. Data is flushed
 * before the record's offset is raised, so after a crash the offset covers bytes that reached the
 * disk.
 */
#include "upload/upload.h"

#include "base/encoding.h"
#include "base/fileio.h"
#include "resource/files.h"
#include "setting/setting.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace tarnwick::upload {

// Also the answer for another owner's upload, so the reply does not tell it apart from an id that
// does not exist.
const Error ErrNotFound = Fail("Upload not found");
const Error ErrExpired = Fail("Upload expired");
const Error ErrOffset = Fail("Upload-Offset does not match the upload's offset");
const Error ErrTooLarge = Fail("Upload too large");
const Error ErrTooMany = Fail("Too many open uploads");
const Error ErrChecksum = Fail("Checksum mismatch");
const Error ErrBusy = Fail("Upload busy");

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kDataSuffix = ".bin";
constexpr std::string_view kPartSuffix = ".part";  // a record being written

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> newID() {
  std::array<std::uint8_t, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("upload: no random bytes");
  return HexEncode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

bool expired(const Record& r, TimePoint now) {
  // An expiry time that cannot be parsed counts as past, and so does one equal to now.
  auto at = ParseRFC3339(r.Expires);
  return !at || *at <= now;
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<DigestCtx> newDigest(std::string_view algorithm) {
  // IsChecksumAlgorithm lists the same names; a new algorithm has to be added in both.
  const EVP_MD* md = algorithm == "md5" ? EVP_md5() : algorithm == "sha1" ? EVP_sha1() : nullptr;
  if (md == nullptr) return Fail("Unsupported checksum algorithm", boost::json::string(algorithm));
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Error("upload: digest unavailable");
  return ctx;
}

std::string finishDigest(EVP_MD_CTX* ctx) {
  // The result is raw bytes, 16 for md5 and 20 for sha1, so the digest that Append compares with
  // it has to be raw too, not hexadecimal.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Copies the whole file `source` to `fd` at `offset` inside the kernel; gives the bytes copied.
Result<std::int64_t> copyIn(const std::string& source, int fd, std::int64_t offset) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Error::System("open " + source, errno);
  loff_t out = offset;
  std::int64_t total = 0;
  for (;;) {
    // With a null input offset the kernel reads on from the source's own position, while out is
    // advanced by each call. One call copies at most 1 GiB and may copy less, so the loop runs
    // until 0 marks the end of the source.
    ssize_t n = ::copy_file_range(in.fd, nullptr, fd, &out, std::size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("copy_file_range", errno);
    if (n == 0) return total;
    total += n;
  }
}

}  // namespace

Limits LimitsFromSettings() {
  Limits l;
  l.maxOpen = setting::Int64("UploadMaxOpen");
  l.maxBytes = setting::Int64("UploadMaxBytes");
  // A setting of 1.5 hours gives 5400 seconds; a fraction of a second is cut off.
  l.expireAfter = std::chrono::seconds(static_cast<std::int64_t>(setting::Float("UploadExpireHours") * 3600));
  return l;
}

bool IsChecksumAlgorithm(std::string_view name) {
  return name == "md5" || name == "sha1";
}

std::string Store::recordPath(std::string_view id) const {
  return dir_ + "/" + std::string(id) + std::string(kRecordSuffix);
}

std::string Store::DataPath(std::string_view id) const {
  return dir_ + "/" + std::string(id) + std::string(kDataSuffix);
}

// A record is replaced whole (written aside, flushed, renamed), so a crash leaves the old or the new.
Status Store::writeRecord(const Record& r) const {
  std::string path = recordPath(r.ID);
  std::string part = path + std::string(kPartSuffix);
  {
    Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.fd < 0) return Error::System("open " + part, errno);
    TW_TRY(WriteAll(f.fd, WriteJson(r), "write " + part));
    // Has to come before the rename: otherwise a crash could leave the record's name on contents
    // that never reached the disk.
    if (::fdatasync(f.fd) != 0) return Error::System("fdatasync " + part, errno);
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return Error::System("rename " + part, err);
  }
  return Ok();
}

// The record goes first: if the process stops between the two calls, what remains is a data file
// without a record, which Open clears away.
void Store::removeFiles(std::string_view id) const {
  ::unlink(recordPath(id).c_str());
  ::unlink(DataPath(id).c_str());
}

Result<std::unique_ptr<Store>> Store::Open(std::string dir, TimePoint now) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::System("mkdir " + dir, ec.value());
  std::unique_ptr<Store> store(new Store(dir));
  std::vector<fs::path> strays;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    std::string id = p.stem().string();
    if (p.extension() == kDataSuffix && isID(id) && fs::exists(store->recordPath(id))) continue;
    // Names that fit neither kind of file are collected for removal, so the folder must not be
    // used for anything else.
    if (p.extension() != kRecordSuffix || !isID(id)) {
      strays.push_back(p);  // a record half written, a data file without a record
      continue;
    }
    Record r;
    auto text = ReadWholeFile(p.string());
    if (!text || !ReadJson(*text, r) || r.ID != id || r.Offset < 0 || r.Offset > r.Length ||
        expired(r, now)) {
      store->removeFiles(id);
      continue;
    }
    // Bytes past the recorded offset were written but perhaps not flushed: they are cut off. A data
    // file shorter than its offset lost flushed bytes, which the record cannot vouch for: gone.
    struct stat st;
    // With a recorded offset of 1000, a file of 1500 bytes is cut to 1000, while one of 800 bytes
    // makes the upload go, record and data.
    if (::stat(store->DataPath(id).c_str(), &st) != 0 || st.st_size < r.Offset ||
        (st.st_size > r.Offset && ::truncate(store->DataPath(id).c_str(), r.Offset) != 0)) {
      store->removeFiles(id);
      continue;
    }
    store->records_.emplace(id, std::move(r));
  }
  if (ec) return Error::System("read " + dir, ec.value());
  for (const fs::path& p : strays) fs::remove(p, ec);
  return store;
}

// The caller holds mu_. A busy upload stays even when it has expired, because Append or Land is
// working on its files without the lock.
int Store::sweepLocked(TimePoint now) {
  int swept = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    if (expired(it->second, now) && !busy_.contains(it->first)) {
      removeFiles(it->first);
      it = records_.erase(it);
      ++swept;
    } else {
      ++it;
    }
  }
  return swept;
}

int Store::Sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  return sweepLocked(now);
}

// The caller holds mu_, and the pointer leads into records_, so callers copy the record before
// they let go of the lock. An expired upload that is busy is still returned; Append, Land and
// Remove then answer ErrBusy.
Result<Record*> Store::find(std::string_view id, std::string_view owner, TimePoint now) {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.Owner != owner) return ErrNotFound;
  if (expired(it->second, now) && !busy_.contains(it->first)) {
    removeFiles(it->first);
    records_.erase(it);
    return ErrExpired;
  }
  return &it->second;
}

Result<Record> Store::Create(Record r, const Limits& limits, TimePoint now) {
  if (r.Length < 0) return Fail("Invalid Upload-Length", r.Length);
  std::lock_guard lock(mu_);
  sweepLocked(now);
  std::int64_t open = 0;
  // Declared lengths are summed, not bytes received, so the space is reserved in advance: with a
  // limit of 100 and 60 already declared, a new upload of 50 makes 110 and is refused. Sweeping
  // first keeps expired uploads out of the sum.
  std::int64_t bytes = r.Length;
  for (const auto& [id, other] : records_) {
    if (other.Owner != r.Owner) continue;
    ++open;
    bytes += other.Length;
  }
  if (open >= limits.maxOpen) return NewFromErr(ErrTooMany, limits.maxOpen);
  if (r.Length > limits.maxBytes || bytes > limits.maxBytes) return NewFromErr(ErrTooLarge, limits.maxBytes);
  TW_TRY_ASSIGN(r.ID, newID());
  r.Offset = 0;
  r.Expires = FormatRFC3339(now + limits.expireAfter);
  {
    std::string data = DataPath(r.ID);
    // The data file is made before the record, because Open discards a record whose data file is
    // missing.
    Fd f(::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.fd < 0) return Error::System("create " + data, errno);
  }
  if (Status s = writeRecord(r); !s) {
    removeFiles(r.ID);
    return s.error();
  }
  TW_TRY(SyncFolder(dir_));
  records_.emplace(r.ID, r);
  return r;
}

Result<Record> Store::Get(std::string_view id, std::string_view owner, TimePoint now) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(Record * r, find(id, owner, now));
  return *r;
}

Result<Appended> Store::Append(std::string_view id, std::string_view owner, const Piece& piece,
                               TimePoint now) {
  Record r;
  {
    std::lock_guard lock(mu_);
    TW_TRY_ASSIGN(Record * found, find(id, owner, now));
    if (busy_.contains(id)) return ErrBusy;
    if (piece.offset != found->Offset) return NewFromErr(ErrOffset, found->Offset);
    // For a length of 100 and an offset of 60, a piece declared as 50 is refused before a byte is
    // read. The real size is tested again below.
    if (piece.declaredSize > found->Length - found->Offset) return NewFromErr(ErrTooLarge, found->Length);
    // Set under the same lock as the tests above, so two calls cannot both pass them. From here on
    // each return has to go through release or undo, or the id would stay busy.
    busy_.emplace(id);
    r = *found;
  }
  // The bytes go to the data file without the lock; only this call touches it meanwhile.
  auto release = [&](std::optional<std::int64_t> newOffset) -> Status {
    std::lock_guard lock(mu_);
    busy_.erase(busy_.find(id));
    if (!newOffset) return Ok();
    auto it = records_.find(id);
    if (it == records_.end()) return ErrNotFound;
    // The record is changed in a copy and written to disk first, so if the write fails the record
    // in memory keeps the old offset.
    Record next = it->second;
    next.Offset = *newOffset;
    TW_TRY(writeRecord(next));
    it->second = next;
    r = next;
    return Ok();
  };

  std::string data = DataPath(id);
  Fd f(::open(data.c_str(), O_WRONLY | O_CLOEXEC));
  if (f.fd < 0) {
    int err = errno;
    (void)release(std::nullopt);
    return Error::System("open " + data, err);
  }
  // Bytes past the offset are left over from a piece that failed: they must not reach the file.
  if (::ftruncate(f.fd, r.Offset) != 0) {
    int err = errno;
    (void)release(std::nullopt);
    return Error::System("truncate " + data, err);
  }
  // Cuts the file back while the id is still busy, so no other Append can be writing to it.
  // r.Offset is still the old offset here, as release changes r only on success.
  auto undo = [&](const Error& err) -> Error {
    (void)!::ftruncate(f.fd, r.Offset);
    (void)release(std::nullopt);
    return err;
  };
  const std::int64_t room = r.Length - r.Offset;
  std::int64_t written = 0;
  std::optional<Error> cut;
  struct stat whole;
  // The rename comes last because it already takes effect. If it fails, as it does between two
  // file systems, the next branch copies the bytes instead.
  if (!piece.wholeFile.empty() && piece.checksumAlgorithm.empty() && r.Offset == 0 &&
      ::stat(piece.wholeFile.c_str(), &whole) == 0 && whole.st_size <= room &&
      ::rename(piece.wholeFile.c_str(), data.c_str()) == 0) {
    // The first piece's spooled file becomes the data file: its bytes are not written again.
    ::close(std::exchange(f.fd, ::open(data.c_str(), O_WRONLY | O_CLOEXEC)));
    // The old descriptor pointed at the file that the rename replaced; the flush and any
    // truncation below need the new one.
    if (f.fd < 0) return undo(Error::System("open " + data, errno));
    // The new name must be on disk before the offset vouches for its bytes.
    if (Status s = SyncFolder(dir_); !s) return undo(s.error());
    written = whole.st_size;
  } else if (!piece.wholeFile.empty() && piece.checksumAlgorithm.empty()) {
    auto copied = copyIn(piece.wholeFile, f.fd, r.Offset);
    ::unlink(piece.wholeFile.c_str());
    if (!copied) return undo(copied.error());
    written = *copied;
    if (written > room) return undo(NewFromErr(ErrTooLarge, r.Length));
  } else {
    DigestCtx digest(nullptr, EVP_MD_CTX_free);
    if (!piece.checksumAlgorithm.empty()) {
      auto made = newDigest(piece.checksumAlgorithm);
      if (!made) return undo(made.error());
      digest = std::move(*made);
    }
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
      auto n = piece.read(buf.data(), buf.size());
      // A read error ends the loop without undoing it: without a checksum, the bytes that arrived
      // are kept and the caller gets both the new offset and the error in Appended.
      if (!n) {
        cut = n.error();
        break;
      }
      if (*n == 0) break;
      // Tested before the write, so bytes beyond the upload's length are not stored even if the
      // declared size was too small.
      if (written + static_cast<std::int64_t>(*n) > room) return undo(NewFromErr(ErrTooLarge, r.Length));
      if (Status s = PwriteAll(f.fd, std::string_view(buf.data(), *n),
                               static_cast<std::uint64_t>(r.Offset + written), "write " + data);
          !s)
        return undo(s.error());
      if (digest) EVP_DigestUpdate(digest.get(), buf.data(), *n);
      written += static_cast<std::int64_t>(*n);
    }
    // A piece that is checked counts only whole: a cut one cannot be verified.
    if (digest && (cut || finishDigest(digest.get()) != piece.checksumDigest))
      return undo(cut ? *cut : ErrChecksum);
  }
  // Open takes the recorded offset as proof that the bytes are on disk, so the flush has to come
  // before release writes it.
  if (written > 0 && ::fdatasync(f.fd) != 0) return undo(Error::System("fdatasync " + data, errno));
  if (Status s = release(written > 0 ? std::optional(r.Offset + written) : std::nullopt); !s) {
    (void)!::ftruncate(f.fd, r.Offset);
    return s.error();
  }
  return Appended{r, cut};
}

Status Store::Remove(std::string_view id, std::string_view owner, TimePoint now) {
  std::lock_guard lock(mu_);
  TW_TRY(find(id, owner, now));
  // Removing the files now would take them away from a running Append or Land.
  if (busy_.contains(id)) return ErrBusy;
  removeFiles(id);
  records_.erase(records_.find(id));
  return Ok();
}

Result<resource::File> Store::Target(const Record& r) {
  std::string folder = r.Folder;
  // Both docs and docs/ with the name a.txt give docs/a.txt.
  if (!folder.ends_with('/')) folder += '/';
  return resource::NewFile(folder + r.Name);
}

Status Store::Land(std::string_view id, std::string_view owner, TimePoint now) {
  Record r;
  {
    std::lock_guard lock(mu_);
    TW_TRY_ASSIGN(Record * found, find(id, owner, now));
    if (busy_.contains(id)) return ErrBusy;
    if (found->Offset != found->Length) return Fail("Upload is not finished", found->Offset);
    busy_.emplace(id);
    r = *found;
  }
  // Run as a lambda so that an early return on an error ends only this step, and the busy mark is
  // still taken off below.
  Status landed = [&]() -> Status {
    TW_TRY_ASSIGN(resource::File target, Target(r));
    resource::Upload content{DataPath(id), nullptr};
    if (r.Replace && target.Exists()) return resource::ReplaceFile(content, target);
    return resource::AddFile(content, target, r.Owner, resource::ModTimeFromHeader(r.Modified));
  }();
  std::lock_guard lock(mu_);
  busy_.erase(busy_.find(id));
  // Once the data file is in place the upload is done, even when storing the file's record failed.
  bool placed = ::access(DataPath(id).c_str(), F_OK) != 0;
  // A failure marked by Fail ends the upload like a success does. After another error, with the
  // data file still in its place, the upload is kept and Land can be called again.
  if (landed || placed || IsFail(landed.error())) {
    removeFiles(id);
    records_.erase(records_.find(id));
  }
  return landed;
}

Result<Store*> Uploads() {
  static std::mutex mu;
  static std::unique_ptr<Store> store;
  static fs::path openedIn;
  std::error_code ec;
  fs::path dataDir = fs::current_path(ec);
  std::lock_guard lock(mu);
  // The data directory is fixed once serving starts; a test that moves to a fresh one gets its own.
  if (!store || dataDir != openedIn) {
    // Replacing the store destroys the previous one, so pointers returned earlier are no longer
    // valid. openedIn is set after success, so a failed Open is tried again on the next call.
    TW_TRY_ASSIGN(store, Store::Open((dataDir / "tmp/uploads").string()));
    openedIn = dataDir;
  }
  // Expired uploads go at least once a minute while the API is used, not only when an owner asks.
  static std::chrono::steady_clock::time_point lastSweep;
  // The steady clock is used because a change of the system time does not affect the interval.
  if (auto now = std::chrono::steady_clock::now(); now - lastSweep >= std::chrono::minutes(1)) {
    lastSweep = now;
    store->Sweep();
  }
  return store.get();
}

}  // namespace tarnwick::upload
