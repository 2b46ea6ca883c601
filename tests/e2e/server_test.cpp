// The real binary, started and stopped as an owner would.
#include "e2e/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwick::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Every key start-up reads, with the default a created file takes.
const json::object kCreatedDefaults = {
    {"address", ""},
    {"port", ""},
    {"certificateFile", ""},
    {"keyFile", ""},
    {"dataDir", "./"},
    {"minTLSVersion", 769},
    {"version", "0.2"},
    {"ReadTimeoutSeconds", 0},
    {"WriteTimeoutSeconds", 0},
    {"MaxHeaderBytes", 0},
};

// Gives an empty object when the text does not parse or is not an object, so a caller polling a
// file that is still being written sees zero keys instead of an exception.
json::object settingsObject(const Instance& t) {
  json::error_code ec;
  json::value v = json::parse(t.readSettings(), ec);
  return !ec && v.is_object() ? v.as_object() : json::object();
}

// Numbers in the settings file may be written as integers or doubles; compare them by value.
bool sameValue(const json::value& a, const json::value& b) {
  // Both sides go through double, so 769 equals 769.0; the numbers compared here are far too small
  // to lose precision.
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  return a == b;
}

// The first run is stopped once the file holds every key. The second starts from a file that is
// already complete, so unchanged text and an unchanged modification time show that start-up did
// not write it.
TEST(Startup, FirstStartCreatesTheSettingsFileAndASecondDoesNotRewriteIt) {
  Instance t;
  t.start();
  // A created file listens on port 80 by default; once every key is in, start-up is past its reads.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Counting keys instead of waiting for the port also works where port 80 cannot be taken. On a
  // timeout the loop just ends, and the size check below reports what is missing.
  while (settingsObject(t).size() < kCreatedDefaults.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(), 1);

  json::object created = settingsObject(t);
  EXPECT_EQ(created.size(), kCreatedDefaults.size()) << t.readSettings();
  for (const auto& [key, want] : kCreatedDefaults) {
    ASSERT_TRUE(created.contains(key)) << key;
    EXPECT_TRUE(sameValue(created.at(key), want)) << key << ": " << json::serialize(created.at(key));
  }
  std::string out = t.out();
  EXPECT_NE(
      out.find("Tarnwick will use settings files in the following locations (in order of priority):\n\t " +
               t.settingsPath() + "\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Tarnwick is currently using the file " + t.settingsPath() + " for settings.\n"),
            std::string::npos)
      << out;

  // A second start with the file in place (now naming a free port) leaves it byte for byte alone.
  created["address"] = "127.0.0.1";
  std::uint16_t port = FreePort();
  // The port must be text: a bare number is ignored, as NumericPortIsIgnored shows.
  created["port"] = std::to_string(port);
  t.writeSettings(json::serialize(created));
  struct stat before {};
  ::stat(t.settingsPath().c_str(), &before);
  std::string text = t.readSettings();
  // Lets the clock move on, so that a rewrite with the same text would still show in the
  // modification time.
  std::this_thread::sleep_for(20ms);
  t.start();
  ASSERT_TRUE(t.waitListening(port)) << t.err();
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(), 1);
  struct stat after {};
  ::stat(t.settingsPath().c_str(), &after);
  EXPECT_EQ(t.readSettings(), text);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(Startup, AdminWithoutPasswordStops) {
  Instance t;
  t.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(FreePort()) + "\"}");
  t.start({"-admin", "bob"});
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(t.err().find("You must specify admin and adminPass\n"), std::string::npos) << t.err();
}

// An existing core/user.ds, even an empty one, is enough for the data directory to count as
// already used, so creating an admin from the command line fails and the process ends by itself.
TEST(Startup, AdminOutsideTheFirstRunStops) {
  Instance t;
  std::filesystem::create_directories(t.data() + "/core");
  std::ofstream(t.data() + "/core/user.ds") << "";
  t.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(FreePort()) +
                  R"(", "dataDir": ")" + t.data() + R"(", "version": "0.2"})");
  t.start({"-admin", "bob", "-adminPass", "correct horse"});
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(t.err().find("Error creating first admin from command line: "), std::string::npos) << t.err();
}

// A bad flag ends with status 2 and -h with 0. The second start has its own Instance, so its empty
// output and absent settings file owe nothing to the first.
TEST(Startup, FlagErrorsAndHelp) {
  Instance t;
  t.start({"-nosuch"});
  EXPECT_EQ(t.wait(), 2);
  EXPECT_NE(t.err().find("flag provided but not defined: -nosuch"), std::string::npos) << t.err();

  Instance h;
  h.start({"-h"});
  EXPECT_EQ(h.wait(), 0);
  EXPECT_NE(h.err().find("-selfsign\n"), std::string::npos) << h.err();
  EXPECT_EQ(h.out(), "");  // nothing else happened: no settings file either
  EXPECT_FALSE(std::filesystem::exists(h.settingsPath()));
}

// Status 1 is the expected result of a stop by either signal. Failed starts end in 1 as well, so
// the message on standard error is what tells the two apart.
TEST(Startup, InterruptAndTerminateShutDown) {
  for (int sig : {SIGINT, SIGTERM}) {
    Instance t;
    t.startServing();
    t.signal(sig);
    EXPECT_EQ(t.wait(), 1) << sig;
    EXPECT_NE(t.err().find("Tarnwick shutting down\n"), std::string::npos) << t.err();
  }
}

TEST(Startup, NumericPortIsIgnored) {
  Instance t;
  std::uint16_t port = FreePort();
  std::string settings =
      R"({"address": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "version": "0.2"})";
  t.writeSettings(settings);
  t.start();
  // The text default applies: 127.0.0.1:80, which this machine may or may not let us take.
  bool listening80 = t.waitListening(80, 30s);
  // By now the server is either listening on 80 or has had 30 seconds to start, so one more second
  // is enough to show that the number was not used.
  EXPECT_FALSE(t.waitListening(port, 1s));
  if (!listening80) {
    EXPECT_NE(t.err().find("Error Starting tarnwick instance: "), std::string::npos) << t.err();
  }
  t.signal(SIGTERM);
  // The status is left unchecked, since the process may already have ended by itself if port 80
  // could not be taken.
  t.wait();
  // A loaded file is not written back by reads.
  EXPECT_EQ(t.readSettings(), settings);
}

// A copy of the binary in the instance's own folder, so that the program directory is known, with a
// test certificate and key beside it.
std::string binaryWithCertificate(const Instance& t) {
  std::string bin = t.root() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(TARNWICK_BINARY, bin + "/tarnwick");
  std::filesystem::permissions(bin + "/tarnwick", std::filesystem::perms::owner_all);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + bin +
                    "/key.pem' -out '" + bin + "/cert.pem' >/dev/null 2>&1";
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return bin + "/tarnwick";
}

// The test chose the port in the settings text, so the Instance has to be told it before any
// request. The JSON 404 shows that the request came through TLS as far as the routing. A failed
// ASSERT leaves only this helper, not the calling test.
void expectHttpsOnly(Instance& t, std::uint16_t port) {
  ASSERT_TRUE(t.waitListening(port)) << t.err();
  t.setPort(port);
  RequestOptions tls;
  tls.https = true;
  Reply r = t.request("/v1/nosuch", tls);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, R"({"status":"fail","data":"/v1/nosuch","message":"Resource not found"})");
  // Plain HTTP is not spoken on the TLS port.
  EXPECT_NE(t.request("/v1/nosuch").code, 404);
}

// The test puts cert.pem and key.pem only beside the copied binary, so serving HTTPS shows that
// relative names are looked up there and not in the data directory.
TEST(Startup, ServesHttpsWithRelativeNamesFromTheProgramDirectory) {
  Instance t;
  std::string binary = binaryWithCertificate(t);
  std::uint16_t port = FreePort();
  t.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "dataDir": ")" +
                  t.data() + R"(", "certificateFile": "cert.pem", "keyFile": "key.pem", "version": "0.2"})");
  t.start({}, binary);
  expectHttpsOnly(t, port);
}

// 772 is 0x0304, the protocol's own number for TLS 1.3. The first request shows that the server
// answers; the same request held to TLS 1.2 must fail in the handshake, leaving code 0 for no HTTP
// reply and an error text.
TEST(Startup, MinimumTlsVersionIsEnforced) {
  Instance t;
  std::string binary = binaryWithCertificate(t);
  std::uint16_t port = FreePort();
  t.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "dataDir": ")" +
                  t.data() +
                  R"(", "certificateFile": "cert.pem", "keyFile": "key.pem", "minTLSVersion": 772,)" +
                  R"( "version": "0.2"})");
  t.start({}, binary);
  ASSERT_TRUE(t.waitListening(port)) << t.err();
  t.setPort(port);
  RequestOptions tls13;
  tls13.https = true;
  EXPECT_EQ(t.request("/v1/nosuch", tls13).code, 404);
  RequestOptions tls12 = tls13;
  tls12.tlsAtMost12 = true;
  Reply refused = t.request("/v1/nosuch", tls12);
  EXPECT_EQ(refused.code, 0);
  EXPECT_NE(refused.error, "");
}

// The settings written here name no certificate, so the names found afterwards were stored by
// -selfsign. The certificate's time is read before the start, so that a newly generated file would
// show.
TEST(Startup, SelfsignStoresTheDefaultNamesAndKeepsExistingFiles) {
  Instance t;
  std::string binary = binaryWithCertificate(t);
  std::string cert = t.root() + "/bin/cert.pem";
  auto before = std::filesystem::last_write_time(cert);
  std::uint16_t port = FreePort();
  t.writeSettings(R"({"address": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "dataDir": ")" +
                  t.data() + R"(", "version": "0.2"})");
  t.start({"-selfsign"}, binary);
  expectHttpsOnly(t, port);
  json::object settings = settingsObject(t);
  EXPECT_EQ(settings["certificateFile"], "cert.pem");
  EXPECT_EQ(settings["keyFile"], "key.pem");
  EXPECT_EQ(std::filesystem::last_write_time(cert), before);  // both files exist: nothing generated
}

}  // namespace
}  // namespace tarnwick::e2e
