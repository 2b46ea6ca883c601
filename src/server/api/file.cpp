// The file API: serving files and folders' index pages, uploads, folder creation, replaced content,
// moves and removal. The file work lives in resource/files.h; these handlers check rights and reply.
#include "server/api/handlers.h"

#include "base/json.h"
#include "http/conditional.h"
#include "http/serve.h"
#include "log/log.h"
#include "resource/files.h"
#include "resource/resource.h"
#include "server/api/markdown.h"
#include "server/reply.h"
#include "setting/setting.h"

#include <boost/json.hpp>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::server {

struct FileInput {
  std::string Move;
};
TW_JSON_RECORD(FileInput, Member("move", &FileInput::Move, OmitEmpty));

namespace {

using resource::File;

// An open file whose size the validator's look at the same descriptor has just given: serving it
// needs no second stat, and the size it sends is the one its validator describes.
class KnownSizeFile : public http::Content {
 public:
  KnownSizeFile(std::unique_ptr<http::Content> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}
  Result<std::uint64_t> Size() override { return size_; }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    return file_->ReadAt(data, size, offset);
  }
  int FileDescriptor() const override { return file_->FileDescriptor(); }
  std::uint64_t FileFrom() const override { return file_->FileFrom(); }
  std::shared_ptr<const void> Keeper() const override { return file_->Keeper(); }

 private:
  std::unique_ptr<http::Content> file_;
  std::uint64_t size_;
};

boost::json::object properties(const File& file) {
  return {{"name", file.Name()}, {"url", file.URL()}};
}

boost::json::array propertiesList(const std::vector<File>& files) {
  boost::json::array list;
  for (const File& f : files) list.push_back(properties(f));
  return list;
}

// The user a new entry belongs to: the signed-in user, or the issuer of a limited token.
std::string ownerOf(const Auth& auth) {
  if (!auth.UserName.empty()) return auth.UserName;
  if (auth.Token && auth.Token->requester) return auth.Token->requester->Name;
  return {};
}

std::int64_t maxFileMemory() {
  return setting::Int64("MaxFileMemory");
}

// One file part of a form, in the order the form keeps them.
template <class Fn>
void forEachFilePart(http::MultipartForm* form, Fn&& fn) {
  if (form == nullptr) return;
  for (auto& [field, parts] : form->File)
    for (const http::FileHeader& part : parts) fn(part);
}

// The File a part names inside `parent`; a name that is not bare is a failure naming it.
Result<File> partTarget(const File& parent, const http::FileHeader& part) {
  if (!resource::IsBareName(part.Filename))
    return Fail("File name must not contain a path.", boost::json::string(part.Filename));
  return resource::NewFile(parent.URL() + "/" + part.Filename);
}

// A part's content: its temporary file is taken over whole; one held in memory is read.
struct OpenPart {
  std::unique_ptr<http::BodySource> source;
  resource::Upload upload;
};

Result<OpenPart> openPart(const http::FileHeader& part, const File& target) {
  OpenPart open;
  if (!part.TempPath().empty()) {
    open.upload.tempPath = part.TempPath();
    return open;
  }
  auto source = part.Open();
  if (!source) {
    log::Error(source.error().Wrap("opening an uploaded part: "));
    return Fail("Error opening file for writing.", boost::json::string(target.URL()));
  }
  open.source = std::move(*source);
  open.upload.read = [src = open.source.get()](char* data, std::size_t size) {
    return src->Read(data, size);
  };
  return open;
}

// A failure as the replies list it: client failures as they are, any other error by its text.
Error asFailure(const Error& err, const File& target) {
  return IsFail(err) ? err : Fail(err.Text(), boost::json::string(target.URL()));
}

Status notFound(Call& c) {
  four04(c.w, c.r);
  return Ok();
}

Status replaceContent(Call& c) {
  TW_TRY_ASSIGN(File parent, resource::NewFile(c.r.URL.Path));
  TW_TRY(c.r.ParseMultipartForm(maxFileMemory()));
  std::vector<File> replaced;
  std::vector<Error> failures;
  Status stop = Ok();
  forEachFilePart(c.r.MultipartForm(), [&](const http::FileHeader& part) {
    if (!stop) return;
    auto target = partTarget(parent, part);
    if (!target) return failures.push_back(target.error());
    if (Status may = tryWrite(c.auth, *target); !may) {
      if (!IsFail(may.error())) stop = may;
      return failures.push_back(may.error());
    }
    auto content = openPart(part, *target);
    if (!content) return failures.push_back(content.error());
    Status written = resource::ReplaceFile(content->upload, *target);
    if (!written) return failures.push_back(asFailure(written.error(), *target));
    replaced.push_back(std::move(*target));
  });
  TW_TRY(stop);
  JSend reply{failures.empty() ? "success" : "fail", propertiesList(replaced)};
  reply.Failures = std::move(failures);
  respondJsend(c.w, std::move(reply));
  return Ok();
}

Status move(Call& c) {
  FileInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.Move.empty()) return Fail("Invalid file PUT call", boost::json::string(c.r.URL.Path));
  TW_TRY_ASSIGN(File source, resource::NewFile(c.r.URL.Path));
  TW_TRY_ASSIGN(File dest, resource::NewFile(in.Move));
  if (source.IsDatastore()) return Fail("Invalid file type or path", boost::json::string(source.Name()));
  if (dest.IsDatastore()) return Fail("Invalid file type or path", boost::json::string(dest.Name()));
  TW_TRY_ASSIGN(File sourceParent, source.Parent());
  TW_TRY(tryWrite(c.auth, sourceParent));
  TW_TRY_ASSIGN(File destParent, dest.Parent());
  TW_TRY(tryWrite(c.auth, destParent));
  if (!source.Exists()) return notFound(c);
  if (dest.Exists()) return Fail("Destination file already exists", boost::json::object{{"move", in.Move}});
  // The file system refuses a folder moved inside itself: a client's mistake, not a server error.
  if (dest.Filepath().starts_with(source.Filepath() + "/"))
    return Fail("A folder cannot be moved into itself", boost::json::string(dest.URL()));
  boost::json::object moved = properties(dest);
  if (Status st = source.Move(dest); !st) {
    if (st.error().Errno() == EEXIST) return Fail("Folder already exists!", boost::json::string(dest.URL()));
    if (st.error().Is(ErrorKind::NotExist))
      return Fail("Invalid Folder path specified!", boost::json::string(source.URL()));
    return st;
  }
  respondJsend(c.w, {"success", std::move(moved)});
  return Ok();
}

}  // namespace

Status fileGet(Call& c) {
  TW_TRY_ASSIGN(File file, resource::NewFile(c.r.URL.Path));
  return serveResource(c, file);
}

Status filePost(Call& c) {
  TW_TRY_ASSIGN(File file, resource::NewFile(c.r.URL.Path));
  if (c.r.ContentLength == 0) {
    TW_TRY_ASSIGN(File parent, file.Parent());
    TW_TRY(tryWrite(c.auth, parent));
    std::string url = file.URL();
    TW_TRY(resource::CreateFolder(file, ownerOf(c.auth)));
    c.w.WriteHeader(201);
    respondJsend(c.w, {"success", boost::json::string(url)});
    return Ok();
  }
  if (!file.IsDir()) return Fail("Invalid location for upload!", boost::json::string(file.URL()));
  TW_TRY(tryWrite(c.auth, file));
  TW_TRY(c.r.ParseMultipartForm(maxFileMemory()));
  TimePoint modTime = resource::ModTimeFromHeader(c.r.Header.Get("Tw-Modified"));
  std::string owner = ownerOf(c.auth);
  std::vector<File> uploaded;
  std::vector<Error> failures;
  forEachFilePart(c.r.MultipartForm(), [&](const http::FileHeader& part) {
    auto target = partTarget(file, part);
    if (!target) return failures.push_back(target.error());
    if (target->IsHidden()) return;
    auto content = openPart(part, *target);
    if (!content) return failures.push_back(content.error());
    Status added = resource::AddFile(content->upload, *target, owner, modTime);
    if (!added) return failures.push_back(asFailure(added.error(), *target));
    uploaded.push_back(std::move(*target));
  });
  if (failures.empty()) c.w.WriteHeader(201);
  JSend reply{failures.empty() ? "success" : "fail", propertiesList(uploaded)};
  reply.Failures = std::move(failures);
  respondJsend(c.w, std::move(reply));
  return Ok();
}

Status filePut(Call& c) {
  if (c.r.Header.Get("Content-Type").starts_with("multipart/form-data")) return replaceContent(c);
  return move(c);
}

Status fileDelete(Call& c) {
  TW_TRY_ASSIGN(File file, resource::NewFile(c.r.URL.Path));
  TW_TRY_ASSIGN(File parent, file.Parent());
  TW_TRY(tryWrite(c.auth, parent));
  boost::json::object removed = properties(file);
  TW_TRY(resource::RemoveAll(file));
  respondJsend(c.w, {"success", std::move(removed)});
  return Ok();
}

bool isIndex(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  constexpr std::string_view kIndex = "index";
  if (name.size() != kIndex.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kIndex[i]) return false;
  return true;
}

Status serveResource(Call& c, File& file) {
  if (Status may = tryRead(c.auth, file); !may) {
    if (IsEqual(may.error(), Err404)) return notFound(c);
    return may;
  }
  if (!file.IsDir()) return serveFile(c, file);
  TW_TRY_ASSIGN(std::vector<File> children, file.Children());
  for (File& child : children) {
    // The name first: a folder's listing need not look up the record of every child.
    if (child.IsDir() || child.IsHidden() || !isIndex(child.Name())) continue;
    if (Status may = tryRead(c.auth, child); !may) {
      if (IsEqual(may.error(), Err404)) continue;
      return may;
    }
    return serveFile(c, child);
  }
  // A docs URL has no properties form to send a browser to.
  if (resource::IsDocPath(c.r.URL.Path)) return notFound(c);
  std::string url = file.URL();
  if (std::size_t at = url.find("/v1/file/"); at != std::string::npos)
    url.replace(at, std::string_view("/v1/file/").size(), "/v1/properties/file/");
  http::Redirect(c.w, c.r, url, 302);
  return Ok();
}

Status serveFile(Call& c, File& file) {
  // Large files are validated by date: their checksum would mean reading them whole.
  std::int64_t maxMemory = maxFileMemory();
  std::int64_t maxTag = setting::Bool("ModifiedDateForHTTPCaching") ? -1 : maxMemory;
  // A conditional request for a version whose validator is known is answered without opening the
  // file (a rendered document's tag is the page's, so documents take the long way).
  const http::Preconditions asked = http::Preconditions::Of(c.r);
  bool conditional = !asked.if_match.empty() || !asked.if_none_match.empty() ||
                     !asked.if_modified_since.empty() || !asked.if_unmodified_since.empty();
  if (conditional && !isMarkDown(file.Name())) {
    if (auto known = resource::KnownValidator(file, maxTag)) {
      if (!known->etag.empty()) c.w.Header().Set("ETag", known->etag);
      if (http::AnswerPreconditions(c.w, c.r, known->etag.empty() ? known->modified : TimePoint()))
        return Ok();
      c.w.Header().Del("ETag");
      c.w.Header().Del("Last-Modified");
    }
  }
  // A small file read before is served from its kept bytes, without opening it.
  if (!isMarkDown(file.Name())) {
    if (auto known = resource::KnownContent(file, maxTag)) {
      c.w.Header().Set("ETag", known->validator.etag);
      auto content = http::SharedContent(std::move(known->content));
      http::ServeContent(c.w, c.r, file.Filepath(), {}, *content);
      return Ok();
    }
  }
  TW_TRY_ASSIGN(auto content, http::OpenFileContent(file.Filepath()));
  TW_TRY_ASSIGN(resource::Validator validator, resource::ContentValidator(content->FileDescriptor(), maxTag));
  std::string etag = std::move(validator.etag);
  // A document is rendered whole in memory, so only up to the memory bound of any one file; a larger
  // one is served as it is.
  if (isMarkDown(file.Name()) && validator.size <= maxMemory) {
    TW_TRY_ASSIGN(auto page,
                  markdownPage(content->FileDescriptor(), file, setting::String("MarkdownCSSFile")));
    if (!etag.empty()) etag = page->etag;
    content = http::StringContent(page->html);
    c.w.Header().Set("Content-Type", "text/html; charset=utf-8");
  } else {
    content = std::make_unique<KnownSizeFile>(std::move(content), static_cast<std::uint64_t>(validator.size));
  }
  std::chrono::system_clock::time_point modtime{};
  if (etag.empty()) {
    modtime = validator.modified;
  } else {
    c.w.Header().Set("ETag", etag);
  }
  http::ServeContent(c.w, c.r, file.Filepath(), modtime, *content);
  return Ok();
}

}  // namespace tarnwick::server
