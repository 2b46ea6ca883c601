// The first run and the self-signed certificate on the real binary, from an empty data directory:
// the first-run form, its failure and success, the public start page and the 404 page afterwards,
// shipped files kept across a restart, and HTTPS with a certificate the server made itself.
#include "data/store/store.h"
#include "e2e/harness.h"
#include "setting/setting.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settings stored before the server starts; a settings datastore alone leaves it a first run.
void lowerBcryptCost(const Instance& server) {
  fs::path previous = fs::current_path();
  fs::current_path(server.data());
  EXPECT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
  data::store::Halt();
  fs::current_path(previous);
}

RequestOptions form(const std::string& body) {
  RequestOptions o;
  o.method = "POST";
  o.body = body;
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  return o;
}

constexpr const char* kErrorLine = "An error occurred when processing your login: <b>";

TEST(FirstRun, FromAnEmptyDataDirectory) {
  Instance server;
  lowerBcryptCost(server);
  ASSERT_NO_THROW(server.startServing()) << server.err();
  const fs::path core = fs::path(server.data()) / "application/core/file";

  Reply page = server.request("/");
  EXPECT_EQ(page.code, 200) << page.error;
  EXPECT_NE(page.body.find("Welcome to your new tarnwick instance!"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(kErrorLine), std::string::npos);

  Reply empty = server.request("/", form("username=root&password="));
  EXPECT_EQ(empty.code, 200);
  EXPECT_NE(empty.body.find(std::string(kErrorLine) + "Password not specified, a password is required</b>"),
            std::string::npos)
      << empty.body;

  Reply made = server.request("/", form("username=root&password=the+first+password"));
  EXPECT_EQ(made.code, 302) << made.body << server.err();
  EXPECT_EQ(made.headers["location"], "/");

  Reply publicPage = server.request("/");
  EXPECT_EQ(publicPage.code, 200);
  EXPECT_EQ(publicPage.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(publicPage.body, slurp(core / "public.html"));
  EXPECT_NE(publicPage.body.find("/v1/auth/session/"), std::string::npos);

  // A browser asking for a missing page gets the shipped 404 page; a script gets JSON.
  RequestOptions browser;
  browser.headers = {"Accept: text/html"};
  Reply missing = server.request("/v1/nosuch", browser);
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, slurp(core / "404.html"));

  // After a restart the first run is over, and a changed shipped file is kept as it is.
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 1);
  std::ofstream(core / "public.html", std::ios::trunc) << "<!DOCTYPE html><p>my start page</p>";
  fs::remove(core / "404.html");
  server.start();
  ASSERT_TRUE(server.waitListening(server.port())) << server.err();
  EXPECT_EQ(server.request("/").body, "<!DOCTYPE html><p>my start page</p>");
  EXPECT_EQ(server.request("/", form("username=other&password=the+other+password")).code, 404);
  EXPECT_TRUE(fs::exists(core / "404.html"));
}

// Runs `command` and gives its standard output.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(FirstRun, SelfsignFromAnEmptyFolderServesAVerifiableCertificate) {
  Instance server;
  // A copy of the binary in a folder of its own: relative certificate names are taken from there.
  const fs::path bin = fs::path(server.root()) / "bin";
  fs::create_directories(bin);
  fs::copy_file(TARNWICK_BINARY, bin / "tarnwick");
  fs::permissions(bin / "tarnwick", fs::perms::owner_all);
  const std::uint16_t port = FreePort();
  server.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "dataDir": ")" +
                       server.data() + R"(", "version": "0.2"})");
  server.start({"-selfsign"}, (bin / "tarnwick").string());
  ASSERT_TRUE(server.waitListening(port)) << server.err();

  const fs::path cert = bin / "cert.pem", key = bin / "key.pem";
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key)) << server.err();
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string text = output("openssl x509 -in '" + cert.string() +
                            "' -noout -subject -ext subjectAltName,basicConstraints,extendedKeyUsage");
  EXPECT_NE(text.find("subject=O = tarnwick-self-signing\n"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_NE(output("openssl x509 -in '" + cert.string() + "' -noout -enddate").find("notAfter="),
            std::string::npos);

  // A client that trusts only this certificate and checks the name reaches the first-run page.
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find("Welcome to your new tarnwick instance!"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::e2e
