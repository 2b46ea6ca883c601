// Self-signed certificates read back with OpenSSL: names, validity, extensions, the key's form and
// mode, replacement of existing files, and each failure.
#include "cert/cert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::cert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kYear = std::chrono::hours(24 * 365);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Pem {
  std::unique_ptr<X509, decltype(&X509_free)> x{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Pem readBack(const fs::path& certFile, const fs::path& keyFile) {
  Pem p;
  std::string c = slurp(certFile), k = slurp(keyFile);
  BIO* cb = BIO_new_mem_buf(c.data(), static_cast<int>(c.size()));
  p.x.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(k.data(), static_cast<int>(k.size()));
  p.key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  return p;
}

// The subject alternative names as "DNS:name" and "IP:address", in order.
std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out.push_back("IP:" + std::string(text));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string nameText(const X509_NAME* name) {
  char text[256] = {};
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-cert-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  Status generate(std::string_view host, std::chrono::system_clock::time_point from, bool isCA = false,
                  int bits = 1024) {
    return GenerateCert(host, "tarnwick-self-signing", from, kYear, isCA, bits, (dir_ / "cert.pem").string(),
                        (dir_ / "key.pem").string());
  }
  fs::path dir_;
};

TEST_F(CertTest, ServerCertificateForTheGivenNames) {
  auto from = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(generate("localhost,127.0.0.1,::1", from, false, 2048).has_value());
  Pem p = readBack(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_TRUE(p.x && p.key);

  EXPECT_EQ(altNames(p.x.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_EQ(nameText(X509_get_subject_name(p.x.get())), "/O=tarnwick-self-signing");
  EXPECT_EQ(nameText(X509_get_issuer_name(p.x.get())), "/O=tarnwick-self-signing");
  EXPECT_EQ(timeOf(X509_get0_notBefore(p.x.get())), from);
  EXPECT_EQ(timeOf(X509_get0_notAfter(p.x.get())), from + kYear);
  EXPECT_EQ(EVP_PKEY_get_bits(p.key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(p.x.get(), p.key.get()), 1);
  EXPECT_EQ(X509_verify(p.x.get(), p.key.get()), 1);  // signed by its own key
  EXPECT_EQ(X509_check_ca(p.x.get()), 0);
  EXPECT_EQ(X509_get_key_usage(p.x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(p.x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(p.x.get());
  uint64_t n = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&n, serial), 1);
  EXPECT_LT(n, (uint64_t{1} << 63) - 1);

  std::string key = slurp(dir_ / "key.pem");
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key.substr(0, 40);
  EXPECT_EQ(fs::status(dir_ / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(slurp(dir_ / "cert.pem").starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST_F(CertTest, HostPiecesStayAsTheyAre) {
  ASSERT_TRUE(
      generate("a.example, b.example,,10.0.0.1,fe80::1", std::chrono::system_clock::now()).has_value());
  Pem p = readBack(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_TRUE(p.x);
  EXPECT_EQ(altNames(p.x.get()), (std::vector<std::string>{"DNS:a.example", "DNS: b.example",
                                                           "DNS:", "IP:10.0.0.1", "IP:fe80::1"}));
}

TEST_F(CertTest, ValidityEndsAt2049AtTheLatest) {
  auto from = std::chrono::sys_days{std::chrono::year{2049} / 6 / 1} + 0s;
  ASSERT_TRUE(generate("localhost", from).has_value());
  Pem p = readBack(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_TRUE(p.x);
  EXPECT_EQ(timeOf(X509_get0_notAfter(p.x.get())), LatestNotAfter());
  EXPECT_EQ(LatestNotAfter(), std::chrono::system_clock::from_time_t(2524607999));  // 2049-12-31T23:59:59Z
}

TEST_F(CertTest, CertificateAuthority) {
  ASSERT_TRUE(generate("localhost", std::chrono::system_clock::now(), true).has_value());
  Pem p = readBack(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_TRUE(p.x);
  EXPECT_EQ(X509_check_ca(p.x.get()), 1);
  EXPECT_TRUE(X509_get_key_usage(p.x.get()) & KU_KEY_CERT_SIGN);
}

TEST_F(CertTest, ExistingFilesAreReplacedAndTheKeyMadePrivate) {
  std::ofstream(dir_ / "cert.pem") << "old certificate";
  std::ofstream(dir_ / "key.pem") << "old key";
  fs::permissions(dir_ / "key.pem", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(generate("localhost", std::chrono::system_clock::now()).has_value());
  Pem p = readBack(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_TRUE(p.x && p.key);
  EXPECT_EQ(X509_check_private_key(p.x.get(), p.key.get()), 1);
  EXPECT_EQ(fs::status(dir_ / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CertTest, Failures) {
  auto now = std::chrono::system_clock::now();
  Status noHost = generate("", now);
  ASSERT_FALSE(noHost.has_value());
  EXPECT_EQ(noHost.error().Text(), "Host must be specified");
  EXPECT_TRUE(fs::is_empty(dir_));

  Status badSize =
      GenerateCert("localhost", "o", now, kYear, false, 0, (dir_ / "c").string(), (dir_ / "k").string());
  ASSERT_FALSE(badSize.has_value());
  EXPECT_TRUE(badSize.error().Text().starts_with("failed to generate private key: "))
      << badSize.error().Text();

  // The messages name the default files whatever the paths are.
  Status noCertDir = GenerateCert("localhost", "o", now, kYear, false, 1024,
                                  (dir_ / "none" / "c.pem").string(), (dir_ / "k.pem").string());
  ASSERT_FALSE(noCertDir.has_value());
  EXPECT_EQ(noCertDir.error().Text(), "failed to open cert.pem for writing: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "k.pem"));

  Status noKeyDir = GenerateCert("localhost", "o", now, kYear, false, 1024, (dir_ / "c.pem").string(),
                                 (dir_ / "none" / "k.pem").string());
  ASSERT_FALSE(noKeyDir.has_value());
  EXPECT_EQ(noKeyDir.error().Text(), "failed to open key.pem for writing: No such file or directory");
  EXPECT_GT(fs::file_size(dir_ / "c.pem"), 0u);
}

}  // namespace
}  // namespace tarnwick::cert
