// Fetching an application archive from a URL into the folder of available applications.
#include "app/app.h"

#include "base/fileio.h"
#include "base/path.h"
#include "base/text.h"
#include "resource/resource.h"
#include "setting/setting.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

namespace tarnwick::app {

namespace {

// Downloads one archive and puts it among the available ones in a single step. PostAvailable
// checks the setting and the URL, then lets libcurl stream the reply into a temporary file in that
// same folder. During the transfer onBody and onHeader fill a Download, which afterwards supplies
// the error, the status line and the name header. archiveName turns that header or the URL path
// into a file name, InfoFromZip examines the temporary file, and a rename publishes it. From the
// moment the file is created, each failure goes through the discard lambda, which removes it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State shared by PostAvailable and the two callbacks for one transfer. An fd of -1 means there is
// nothing to close.
struct Download {
  int fd = -1;
  std::uint64_t bytes = 0;
  Status written = Ok();
  std::string statusLine;   // of the last reply (redirects are followed)
  std::string disposition;  // its Content-Disposition
};

// Returning fewer than n bytes makes libcurl stop the transfer with an error; the real cause is
// kept in written, which PostAvailable reports in preference to libcurl's own text.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t n = size * count;
  // Counted before writing, so the chunk that would cross the cap never reaches the disk; a total
  // of exactly kMaxFetchBytes is accepted.
  d->bytes += n;
  // A reply without a declared length is cut at the cap here (a declared one by CURLOPT_MAXFILESIZE).
  if (d->bytes > kMaxFetchBytes) {
    d->written = Error(fmt::format("the archive is larger than {} bytes", kMaxFetchBytes));
    return 0;
  }
  d->written = WriteAll(d->fd, std::string_view(data, n), "write fetched archive");
  return d->written ? n : 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or a 100 Continue): its headers replace the earlier ones.
    std::size_t space = line.find(' ');
    // "HTTP/1.1 404 Not Found" is kept as "404 Not Found", ready for the failure message.
    d->statusLine = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    d->disposition.clear();
  } else if (std::size_t colon = line.find(':');
             colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Content-Disposition")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    d->disposition = std::string(value);
  }
  // The full size is returned for ignored headers too, since any other value would abort the
  // transfer.
  return size * count;
}

// The archive's name from the reply's Content-Disposition, else from the URL's path; only its last
// element, so that a server never chooses a folder.
std::string archiveName(std::string_view disposition, std::string_view urlPath) {
  std::string_view name = disposition;
  // For example, attachment; filename="tool-1.2.zip" loses these 21 characters and then its
  // quotes, leaving tool-1.2.zip.
  if (name.starts_with("attachment; filename=")) name.remove_prefix(21);
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
  if (name.empty()) name = urlPath;
  std::string base = BaseName(name);
  std::size_t backslash = base.rfind('\\');
  // A Windows-style path such as C:\tmp\tool.zip has no slash to split at, so it is cut here to
  // tool.zip.
  if (backslash != std::string::npos) base = base.substr(backslash + 1);
  if (base == "." || base == ".." || base == "/" || resource::IsTemporaryName(base)) base = "app";
  // The comparison is case-sensitive and looks at the last dot only: "tool-1.2" becomes
  // "tool-1.2.zip", and "A.ZIP" becomes "A.ZIP.zip".
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.substr(dot) != ".zip") base += ".zip";
  return base;
}

}  // namespace

Result<std::string> PostAvailable(std::string_view uri) {
  const boost::json::value uriData(std::string{uri});
  if (!setting::Bool("AllowWebAppInstall")) return NewFromErr(ErrNoWebInstall, uriData);
  initCurlOnce();

  std::unique_ptr<CURLU, UrlCloser> url(curl_url());
  if (!url) return Error("curl_url: out of memory");
  // With flags 0 no scheme is guessed, so "example.org/a.zip" is refused here.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(uri).c_str(), 0); rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc), uriData);
  char* scheme = nullptr;
  char* path = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (!EqualFold(schemeText, "http") && !EqualFold(schemeText, "https"))
    return Fail("Only http and https URLs can be fetched.", uriData);
  std::string urlPath;
  // Decoding comes before archiveName splits the path, so an encoded slash separates too:
  // "/a%2Fb.zip" gives "b.zip".
  if (curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path != nullptr)
    urlPath = path;
  curl_free(path);

  std::error_code ec;
  std::filesystem::create_directories(std::string(kAvailableDir), ec);
  if (ec) return Error::System(fmt::format("mkdir {}", kAvailableDir), ec.value());
  thread_local std::mt19937_64 random{std::random_device{}()};
  // A temporary name: hidden from the listing, removed at start-up if a fetch is cut short.
  const std::string tmpName = fmt::format(".tarnwick-tmp-fetch-{:016x}", random());
  const std::string tmpPath = JoinPath(kAvailableDir, tmpName);
  Download d;
  // O_EXCL makes a name collision an error instead of letting two fetches write to one file.
  d.fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (d.fd < 0) return Error::System("open " + tmpPath, errno);
  // Callers build the error before this body runs, so close and unlink cannot disturb the errno it
  // records.
  auto discard = [&](Error err) -> Error {
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    ::unlink(tmpPath.c_str());
    return err;
  };

  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return discard(Error("curl_easy_init failed"));
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // The handle refers to url without copying it; url is declared earlier and therefore outlives
  // curl.
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first URL; this applies the same restriction to redirect
  // targets.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Zero would mean no time limit to libcurl, so a setting of 0 or less becomes 1 second.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, std::max(1L, static_cast<long>(setting::Int("HttpClientTimeout"))));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxFetchBytes));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    if (!d.written) return discard(d.written.error().Wrap(fmt::format("fetch {}: ", uri)));
    return discard(
        Error(fmt::format("fetch {}: {}", uri, errorText[0] != 0 ? errorText : curl_easy_strerror(rc))));
  }
  // An HTTP error status still counts as a successful transfer for libcurl, so it needs its own
  // test.
  if (code != 200) return discard(Fail("Unable to retrieve app file from url: " + d.statusLine, uriData));
  // Flushed before the rename, so that a crash does not leave the final name on unwritten content.
  if (::fsync(d.fd) != 0) return discard(Error::System("fsync " + tmpPath, errno));
  if (::close(d.fd) != 0) {
    // The descriptor must not be closed a second time by discard, as another thread may already
    // have been given its number.
    d.fd = -1;
    return discard(Error::System("close " + tmpPath, errno));
  }
  d.fd = -1;

  std::string name = archiveName(d.disposition, urlPath);
  // Checked under its temporary name, so that a bad download never replaces a good archive.
  if (auto checked = InfoFromZip(tmpName); !checked) {
    Error err = checked.error();
    // The failure carries the temporary name as data; it is rebuilt with the name the caller would
    // recognise. Plain errors pass unchanged.
    if (IsFail(err)) err = Fail(err.Text(), boost::json::value(name));
    return discard(err);
  }
  // Both paths are in one folder, so the rename replaces an existing archive of that name
  // atomically.
  const std::string target = JoinPath(kAvailableDir, name);
  if (::rename(tmpPath.c_str(), target.c_str()) != 0)
    return discard(Error::System(fmt::format("rename {} to {}", tmpPath, target), errno));
  return name;
}

}  // namespace tarnwick::app
