// The content methods: GET and HEAD, PUT, DELETE and MKCOL, through the file API's write path.
#include "base/encoding.h"
#include "http/serve.h"
#include "resource/files.h"
#include "server/dav/common.h"
#include "server/reply.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <span>

namespace tarnwick::server::dav {

namespace {

// The MD5 of content as it streams past, as the file API's ETag writes it.
class ContentDigest {
 public:
  ContentDigest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) ctx_.reset();
  }
  void Add(std::string_view bytes) {
    size_ += bytes.size();
    if (ctx_ && !bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // The ETag of the content: empty when it is larger than `maxTagSize` (a negative limit: always)
  // or the digest could not be taken.
  std::string Finish(std::int64_t maxTagSize) {
    if (!ctx_ || maxTagSize < 0 || size_ > static_cast<std::uint64_t>(maxTagSize)) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return {};
    return HexEncode(std::span<const std::uint8_t>(out, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::uint64_t size_ = 0;
};

// The folder a new member lands in must exist.
int parentState(DavCall& c, std::optional<Target>& parent) {
  if (c.target.path.empty()) return 405;
  auto p = TargetOf(c.target.ParentPath());
  if (!p) return 500;
  parent.emplace(std::move(*p));
  return 0;
}

}  // namespace

void Get(DavCall& c) {
  if (Status may = MayRead(c.auth, c.target.file); !may) return ReplyRefusal(c, may.error());
  resource::File& file = c.target.file;
  if (!file.Exists()) return Reply(c, 404, "Not Found");
  if (file.IsDir()) {
    // A folder has no content of its own; its members are listed by PROPFIND.
    c.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)c.w.Write("This is a WebDAV folder.\n");
    return;
  }
  auto content = http::OpenFileContent(file.Filepath());
  if (!content) return ReplyError(c, content.error());
  auto validator = resource::ContentValidator((*content)->FileDescriptor(), TagLimit());
  if (!validator) return ReplyError(c, validator.error());
  std::chrono::system_clock::time_point modtime{};
  if (validator->etag.empty()) {
    modtime = validator->modified;
  } else {
    c.w.Header().Set("ETag", validator->etag);
  }
  http::ServeContent(c.w, c.r, file.Filepath(), modtime, **content);
}

void Put(DavCall& c) {
  resource::File& file = c.target.file;
  if (file.IsDir()) return Reply(c, 405, "A folder has no content to replace");
  const bool exists = file.Exists();
  // Only a new member needs its folder looked up: its right, its existence and its locks.
  std::optional<Target> parent;
  if (!exists) {
    if (int code = parentState(c, parent); code != 0) return Reply(c, code);
    if (!parent->file.Exists()) {
      if (int code = MissingParent(c, *parent); code > 0) Reply(c, code, "The parent folder does not exist");
      return;
    }
  }
  if (Status may = MayWrite(c.auth, exists ? file : parent->file); !may) return ReplyRefusal(c, may.error());
  if (!exists && !parent->file.IsDir()) return Reply(c, 409, "The parent folder does not exist");
  if (!c.r.Header.Get("Content-Range").empty()) return Reply(c, 400, "Partial PUT is not supported");
  std::vector<std::string> changed = {c.target.path};
  if (!exists) changed.push_back(parent->path);
  if (int code = CheckConditions(c, changed, {}); code != 0) return Reply(c, code);

  // A spooled body is renamed into place; one in memory is written through a temporary file, its
  // checksum taken on the way (the ETag the file API will give it), so the new file is not read back.
  resource::Upload upload;
  upload.tempPath = c.r.Body().TakeSpoolPath();
  ContentDigest digest;
  if (upload.tempPath.empty()) {
    upload.read = [&c, &digest](char* data, std::size_t size) -> Result<std::size_t> {
      TW_TRY_ASSIGN(std::size_t n, c.r.Body().Read(data, size));
      digest.Add(std::string_view(data, n));
      return n;
    };
  }
  Status written = exists ? resource::ReplaceFile(upload, file)
                          : resource::AddFile(upload, file, OwnerOf(c.auth), TimePoint());
  if (!upload.tempPath.empty() && !written) ::unlink(upload.tempPath.c_str());
  if (written && !exists) ForgetStaleProperties(file);
  if (!written) {
    if (written.error().Text() == "File already exists") return Reply(c, 409, "Created by another request");
    return ReplyError(c, written.error());
  }
  if (upload.tempPath.empty()) {
    if (std::string etag = digest.Finish(TagLimit()); !etag.empty()) c.w.Header().Set("ETag", etag);
  } else if (auto state = StateOfFile(file.Filepath()); state && !state->etag.empty()) {
    c.w.Header().Set("ETag", state->etag);
  }
  Reply(c, exists ? 204 : 201, exists ? "" : "Created");
}

void Delete(DavCall& c) {
  if (c.target.path.empty()) return Reply(c, 403, "The drive's root cannot be deleted");
  std::optional<Target> parent;
  if (int code = parentState(c, parent); code != 0) return Reply(c, code);
  if (Status may = MayWrite(c.auth, parent->file); !may) {
    // A member the caller cannot see is missing to them.
    if (Status seen = MayRead(c.auth, c.target.file); !seen) return ReplyRefusal(c, seen.error());
    return ReplyRefusal(c, may.error());
  }
  if (!c.target.file.Exists()) return Reply(c, 404, "Not Found");
  if (int code = CheckConditions(c, {parent->path}, {c.target.path}); code != 0) return Reply(c, code);
  if (Status st = RemoveResource(c.target); !st) return ReplyError(c, st.error());
  Reply(c, 204);
}

void Mkcol(DavCall& c) {
  std::optional<Target> parent;
  if (int code = parentState(c, parent); code != 0) return Reply(c, code, "The folder exists");
  if (!parent->file.Exists()) {
    if (int code = MissingParent(c, *parent); code > 0) Reply(c, code, "The parent folder does not exist");
    return;
  }
  if (Status may = MayWrite(c.auth, parent->file); !may) return ReplyRefusal(c, may.error());
  if (c.r.ContentLength != 0) return Reply(c, 415, "MKCOL takes no body");
  if (c.target.file.Exists()) return Reply(c, 405, "The resource exists");
  if (!parent->file.IsDir()) return Reply(c, 409, "The parent folder does not exist");
  if (int code = CheckConditions(c, {parent->path}, {}); code != 0) return Reply(c, code);
  Status made = Ok();
  {
    std::unique_lock inFlight(RecordsInFlight());
    made = resource::CreateFolder(c.target.file, OwnerOf(c.auth));
  }
  if (Status st = made; !st) {
    if (IsFail(st.error())) return Reply(c, 409, st.error().Text());
    return ReplyError(c, st.error());
  }
  ForgetStaleProperties(c.target.file);
  Reply(c, 201, "Created");
}

}  // namespace tarnwick::server::dav
