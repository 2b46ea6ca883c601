// Resumable uploads over the tus protocol 1.0.0 (core, creation, creation-with-upload, termination,
// expiration, checksum with md5 and sha1) under /v1/upload/. The upload work lives in upload/upload.h;
// these handlers speak the protocol, check rights and land finished files as the file API does.
#include "server/api/handlers.h"

#include "base/encoding.h"
#include "base/time.h"
#include "resource/files.h"
#include "resource/resource.h"
#include "server/reply.h"
#include "upload/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace tarnwick::server {

namespace {

using resource::File;

constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kUploadRoot = "/v1/upload/";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ownerOf(const Auth& auth) {
  if (!auth.UserName.empty()) return auth.UserName;
  if (auth.Token && auth.Token->requester) return auth.Token->requester->Name;
  return {};
}

// A header that must be a non-negative decimal number; none when absent or malformed.
std::optional<std::int64_t> headerNumber(http::Request& r, std::string_view name) {
  std::string_view text = r.Header.Get(name);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// Upload-Metadata: comma-separated pairs "key base64value" (the value may be left out).
Result<std::map<std::string, std::string>> parseMetadata(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view pair = trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (pair.empty()) continue;
    std::size_t space = pair.find(' ');
    std::string key(pair.substr(0, space));
    std::string value;
    if (space != std::string_view::npos) {
      auto decoded = Base64DecodeString(trimSpace(pair.substr(space + 1)));
      if (!decoded) return Fail("Invalid Upload-Metadata", boost::json::string(key));
      value = std::move(*decoded);
    }
    out[key] = std::move(value);
  }
  return out;
}

void commonHeaders(http::ResponseWriter& w) {
  w.Header().Set("Tus-Resumable", kTusVersion);
}

void offsetHeaders(http::ResponseWriter& w, const upload::Record& rec) {
  w.Header().Set("Upload-Offset", std::to_string(rec.Offset));
  if (auto at = ParseRFC3339(rec.Expires)) w.Header().Set("Upload-Expires", FormatHTTPDate(*at));
}

// The protocol's own statuses for the upload errors; other errors go back to `api`.
Status answer(Call& c, const Error& err) {
  int code = IsEqual(err, upload::ErrNotFound)   ? 404
             : IsEqual(err, upload::ErrExpired)  ? 410
             : IsEqual(err, upload::ErrOffset)   ? 409
             : IsEqual(err, upload::ErrTooLarge) ? 413
             : IsEqual(err, upload::ErrChecksum) ? 460
             : IsEqual(err, upload::ErrBusy)     ? 423
                                                 : 0;
  if (code == 0) return err;
  http::WriteError(c.w, err.Text(), code);
  return Ok();
}

// The id of /v1/upload/<id>; empty for anything else.
std::string_view uploadID(const http::Request& r) {
  std::string_view path = r.URL.Path;
  if (!path.starts_with(kUploadRoot)) return {};
  path.remove_prefix(kUploadRoot.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return {};
  return path;
}

// Whether the caller may write where the upload lands: its folder, and a file it replaces.
Status mayLand(Call& c, const upload::Record& rec) {
  TW_TRY_ASSIGN(File folder, resource::NewFile(rec.Folder));
  TW_TRY(tryWrite(c.auth, folder));
  TW_TRY_ASSIGN(File target, upload::Store::Target(rec));
  if (rec.Replace && target.Exists()) TW_TRY(tryWrite(c.auth, target));
  return Ok();
}

// Lands a finished upload after checking the rights again; the reply says the offset.
Status land(Call& c, upload::Store& store, const upload::Record& rec) {
  TW_TRY(mayLand(c, rec));
  if (Status landed = store.Land(rec.ID, rec.Owner); !landed) return answer(c, landed.error());
  return Ok();
}

// Appends the request body at `offset`: a spooled body whole in its file, else read as it comes.
Result<upload::Appended> appendBody(Call& c, upload::Store& store, std::string_view id, std::int64_t offset) {
  upload::Piece piece;
  piece.offset = offset;
  piece.declaredSize = c.r.ContentLength;
  piece.read = [&body = c.r.Body()](char* data, std::size_t size) { return body.Read(data, size); };
  std::string_view checksum = c.r.Header.Get("Upload-Checksum");
  if (!checksum.empty()) {
    std::size_t space = checksum.find(' ');
    std::string algorithm(checksum.substr(0, space));
    if (!upload::IsChecksumAlgorithm(algorithm) || space == std::string_view::npos)
      return Fail("Unsupported checksum algorithm", boost::json::string(algorithm));
    auto digest = Base64DecodeString(trimSpace(checksum.substr(space + 1)));
    if (!digest) return Fail("Invalid Upload-Checksum", boost::json::string(checksum));
    piece.checksumAlgorithm = std::move(algorithm);
    piece.checksumDigest = std::move(*digest);
  }
  // A body that arrived whole in a temporary file is taken over instead of being copied through
  // memory; one cut short is shorter than its declared length and is read as it stands.
  const std::string& spooled = c.r.Body().SpoolPath();
  struct stat st;
  if (!spooled.empty() && piece.checksumAlgorithm.empty() && c.r.ContentLength >= 0 &&
      ::stat(spooled.c_str(), &st) == 0 && st.st_size == c.r.ContentLength) {
    piece.wholeFile = c.r.Body().TakeSpoolPath();
  }
  auto appended = store.Append(id, ownerOf(c.auth), piece);
  // A spooled body taken over is the request's no longer: gone unless it became the data file.
  if (!piece.wholeFile.empty()) ::unlink(piece.wholeFile.c_str());
  return appended;
}

bool isOctetStream(http::Request& r) {
  return r.Header.Get("Content-Type") == "application/offset+octet-stream";
}

Status uploadPost(Call& c, upload::Store& store) {
  if (c.r.URL.Path != kUploadRoot && c.r.URL.Path != kUploadRoot.substr(0, kUploadRoot.size() - 1))
    return four04Fail(c.r.URL.Path);
  if (!c.r.Header.Get("Upload-Defer-Length").empty()) return Fail("Upload-Defer-Length is not supported");
  auto length = headerNumber(c.r, "Upload-Length");
  if (!length) return Fail("Invalid Upload-Length", boost::json::string(c.r.Header.Get("Upload-Length")));
  std::string metadataText(c.r.Header.Get("Upload-Metadata"));
  TW_TRY_ASSIGN(auto metadata, parseMetadata(metadataText));

  upload::Record rec;
  rec.Owner = ownerOf(c.auth);
  rec.Name = metadata["filename"];
  rec.Folder = metadata.contains("folder") ? metadata["folder"] : "/v1/file/";
  rec.Replace = metadata["replace"] == "true";
  rec.Modified = std::string(c.r.Header.Get("Tw-Modified"));
  rec.Length = *length;
  rec.Metadata = metadataText;

  // The rights and name rules of a file API upload, checked now and again when the upload lands.
  TW_TRY_ASSIGN(File folder, resource::NewFile(rec.Folder));
  if (folder.IsDatastore() || !folder.IsDir())
    return Fail("Invalid location for upload!", boost::json::string(folder.URL()));
  TW_TRY(tryWrite(c.auth, folder));
  if (rec.Name.empty()) return Fail("Upload-Metadata must give the file's name (filename)");
  if (!resource::IsBareName(rec.Name))
    return Fail("File name must not contain a path.", boost::json::string(rec.Name));
  if (resource::IsTemporaryName(rec.Name))
    return Fail("File name is reserved", boost::json::string(rec.Name));
  TW_TRY_ASSIGN(File target, upload::Store::Target(rec));
  if (target.Exists() && !rec.Replace) return Fail("File already exists", boost::json::string(target.URL()));
  TW_TRY(mayLand(c, rec));

  upload::Limits limits = upload::LimitsFromSettings();
  auto made = store.Create(rec, limits);
  if (!made) return answer(c, made.error());
  rec = std::move(*made);
  c.w.Header().Set("Location", std::string(kUploadRoot) + rec.ID);

  // creation-with-upload: the body is the first piece.
  if (c.r.ContentLength != 0 && isOctetStream(c.r)) {
    auto appended = appendBody(c, store, rec.ID, 0);
    if (!appended) return answer(c, appended.error());
    rec = appended->record;
    if (appended->cut) return Ok();
  }
  if (rec.Offset == rec.Length) TW_TRY(land(c, store, rec));
  offsetHeaders(c.w, rec);
  c.w.WriteHeader(201);
  return Ok();
}

Status uploadHead(Call& c, upload::Store& store) {
  auto rec = store.Get(uploadID(c.r), ownerOf(c.auth));
  if (!rec) return answer(c, rec.error());
  offsetHeaders(c.w, *rec);
  c.w.Header().Set("Upload-Length", std::to_string(rec->Length));
  if (!rec->Metadata.empty()) c.w.Header().Set("Upload-Metadata", rec->Metadata);
  c.w.Header().Set("Cache-Control", "no-store");
  c.w.WriteHeader(200);
  return Ok();
}

Status uploadPatch(Call& c, upload::Store& store) {
  if (!isOctetStream(c.r)) {
    http::WriteError(c.w, "Content-Type must be application/offset+octet-stream", 415);
    return Ok();
  }
  auto offset = headerNumber(c.r, "Upload-Offset");
  if (!offset) return Fail("Invalid Upload-Offset", boost::json::string(c.r.Header.Get("Upload-Offset")));
  std::string_view id = uploadID(c.r);
  auto appended = appendBody(c, store, id, *offset);
  if (!appended) return answer(c, appended.error());
  if (appended->cut) return Ok();  // the bytes that came are kept; no reply reaches the client
  const upload::Record& rec = appended->record;
  if (rec.Offset == rec.Length) TW_TRY(land(c, store, rec));
  offsetHeaders(c.w, rec);
  c.w.WriteHeader(204);
  return Ok();
}

Status uploadDelete(Call& c, upload::Store& store) {
  if (Status removed = store.Remove(uploadID(c.r), ownerOf(c.auth)); !removed)
    return answer(c, removed.error());
  c.w.WriteHeader(204);
  return Ok();
}

}  // namespace

void uploadOptions(http::ResponseWriter& w, http::Request&) {
  commonHeaders(w);
  w.Header().Set("Tus-Version", kTusVersion);
  w.Header().Set("Tus-Extension", "creation,creation-with-upload,termination,expiration,checksum");
  w.Header().Set("Tus-Max-Size", std::to_string(upload::LimitsFromSettings().maxBytes));
  w.Header().Set("Tus-Checksum-Algorithm", "md5,sha1");
  w.WriteHeader(204);
}

Status uploadCall(Call& c) {
  commonHeaders(c.w);
  if (c.r.Header.Get("Tus-Resumable") != kTusVersion) {
    c.w.Header().Set("Tus-Version", kTusVersion);
    http::WriteError(c.w, "Tus-Resumable 1.0.0 is required", 412);
    return Ok();
  }
  TW_TRY_ASSIGN(upload::Store * store, upload::Uploads());
  // Clients that cannot send PATCH or DELETE send a POST that names the method.
  if (std::string_view method = c.r.Header.Get("X-HTTP-Method-Override");
      c.r.Method == "POST" && !method.empty())
    c.r.Method = std::string(method);
  if (c.r.Method == "POST") return uploadPost(c, *store);
  if (uploadID(c.r).empty()) return four04Fail(c.r.URL.Path);
  if (c.r.Method == "HEAD") return uploadHead(c, *store);
  if (c.r.Method == "PATCH") return uploadPatch(c, *store);
  if (c.r.Method == "DELETE") return uploadDelete(c, *store);
  return four04Fail(c.r.URL.Path);
}

}  // namespace tarnwick::server
