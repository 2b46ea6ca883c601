/*
 * Makes an RSA key and a certificate signed by that same key, and writes each to its own PEM file.
 * GenerateCert drives the work: the key goes to makeCertificate, which fills in every field and
 * signs last, then pemText encodes each object in memory and writeAndClose puts it on disk.
 * OpenSSL objects are held by the unique_ptr aliases, so early returns release them, and most
 * failures take their text from OpenSSL's error queue through opensslError. The certificate file
 * is finished before the key file is opened, so a failure in the second half leaves a new
 * certificate without its key.
 */
#include "cert/cert.h"

#include "base/fileio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace tarnwick::cert {

namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr runs it only
// for a non-null pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The text of OpenSSL's oldest queued error (the queue is emptied), or `fallback`.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Without this, a later failure that queues nothing itself would be reported with entries left
  // over from this one.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A uniform integer in [0, 2^63 - 1): 63 random bits, drawn again in the one case out of range.
Result<std::uint64_t> randomSerial() {
  // 2^63 - 1 is 63 one bits, so the same constant serves as the mask and as the excluded upper
  // bound. Only a draw of all ones is repeated.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 63) - 1;
  for (;;) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Error(opensslError("random source failed"));
    std::uint64_t n = 0;
    for (unsigned char b : bytes) n = (n << 8) | b;
    n &= kLimit;  // the low 63 bits
    if (n < kLimit) return n;
  }
}

// One subject alternative name per comma-separated piece of `host`, untrimmed, in order.
Result<Names> alternativeNames(std::string_view host) {
  Names names(GENERAL_NAMES_new());
  if (!names) return Error(opensslError("out of memory"));
  for (std::size_t start = 0;;) {
    std::size_t comma = host.find(',', start);
    // Copied because inet_pton needs a terminated string, which a view into `host` is not.
    std::string piece(
        host.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    unsigned char address[16];
    int addressSize = 0;
    if (inet_pton(AF_INET, piece.c_str(), address) == 1) {
      addressSize = 4;
    } else if (inet_pton(AF_INET6, piece.c_str(), address) == 1) {
      addressSize = 16;
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) return Error(opensslError("out of memory"));
    bool set = false;
    if (addressSize > 0) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      // The set call copies the bytes, so the entry does not depend on `address`, which ends with
      // this turn of the loop.
      set = ip != nullptr && ASN1_OCTET_STRING_set(ip, address, addressSize) == 1;
      // set0 hands `ip` over to `name`. Only when it was not handed over must it be freed here,
      // and the free call accepts null.
      if (set)
        GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
      else
        ASN1_OCTET_STRING_free(ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      set = dns != nullptr && ASN1_STRING_set(dns, piece.data(), static_cast<int>(piece.size())) == 1;
      if (set)
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
      else
        ASN1_IA5STRING_free(dns);
    }
    // A successful push makes the list the owner of `name`. After a failed one it still belongs to
    // this function, while the entries pushed earlier go with `names`.
    if (!set || sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return Error(opensslError("out of memory"));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it is signed with its own key.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object. The -1 appends the extension
  // at the end.
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

Result<Cert> makeCertificate(EVP_PKEY* key, std::string_view host, std::string_view organization,
                             std::chrono::system_clock::time_point validFrom,
                             std::chrono::system_clock::duration validFor, bool isCA) {
  auto notAfter = validFrom + validFor;
  // An end past the limit, or one that lies before validFrom, becomes the limit: thirty years from
  // 2024 would reach 2054 and is cut to the end of 2049.
  if (notAfter > LatestNotAfter() || notAfter < validFrom) notAfter = LatestNotAfter();
  TW_TRY_ASSIGN(std::uint64_t serial, randomSerial());

  Cert x(X509_new());
  auto failed = [](std::string_view what) {
    return Error("Failed to create certificate: " + opensslError(what));
  };
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return failed("out of memory");
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial) != 1) return failed("serial number");
  X509_NAME* subject = X509_get_subject_name(x.get());
  // `subject` points into the certificate, so the entry is added in place. The issuer is set as a
  // copy of it and therefore has to come after the entry.
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(organization.data()),
                                 static_cast<int>(organization.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subject) != 1)
    return failed("subject");
  auto seconds = [](std::chrono::system_clock::time_point t) {
    // Rounds to the earlier second also before 1970: half a second before the epoch gives -1,
    // where a plain cast would give 0.
    return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), seconds(validFrom)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), seconds(notAfter)) == nullptr)
    return failed("validity");
  if (X509_set_pubkey(x.get(), key) != 1) return failed("public key");

  const char* usage = isCA ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                           : "critical,digitalSignature,keyEncipherment";
  if (!addExtension(x.get(), NID_key_usage, usage) ||
      !addExtension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(x.get(), NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE"))
    return failed("extensions");
  TW_TRY_ASSIGN(Names names, alternativeNames(host));
  // The names are encoded into the certificate, which keeps nothing of `names` itself. The 0 marks
  // the extension as not critical.
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return failed("subject alternative names");

  // The signature covers all fields set above, so nothing may be changed after it. X509_sign
  // returns the signature's size, hence the test against 0 and not 1.
  if (X509_sign(x.get(), key, EVP_sha256()) == 0) return failed("signing");
  return x;
}

// The PEM text that `write` puts into a memory buffer.
template <class WriteFn>
Result<std::string> pemText(WriteFn write) {
  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || write(mem.get()) != 1) return Error(opensslError("PEM encoding failed"));
  char* data = nullptr;
  long size = BIO_get_mem_data(mem.get(), &data);
  // `data` points into the buffer owned by `mem`, so the text is copied out before that buffer is
  // wiped and freed.
  std::string text(data, static_cast<std::size_t>(size));
  // The buffer may hold the private key: wipe it before it goes back to the allocator.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

// Closes `fd` whatever happens. A write error wins over a close error, but a failed close after a
// good write is still reported, as the data may not have been stored.
Status writeAndClose(int fd, std::string_view text, const std::string& path) {
  Status written = WriteAll(fd, text, "write " + path);
  if (::close(fd) != 0 && written) return Error::System("close " + path, errno);
  return written;
}

}  // namespace

std::chrono::system_clock::time_point LatestNotAfter() {
  // 2049-12-31 23:59:59 UTC.
  return std::chrono::sys_days{std::chrono::year{2049} / 12 / 31} + std::chrono::hours(23) +
         std::chrono::minutes(59) + std::chrono::seconds(59);
}

Status GenerateCert(std::string_view host, std::string_view organization,
                    std::chrono::system_clock::time_point validFrom,
                    std::chrono::system_clock::duration validFor, bool isCA, int rsaBits,
                    std::string_view certFile, std::string_view keyFile) {
  std::string certPath(certFile.empty() ? "cert.pem" : certFile);
  std::string keyPath(keyFile.empty() ? "key.pem" : keyFile);
  if (host.empty()) return Error("Host must be specified");

  // A size of zero or less never reaches the cast, which would turn -1 into a huge number. The
  // null key then ends in the same error as a failed generation.
  PKey key(rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : nullptr);
  if (!key) return Error("failed to generate private key: " + opensslError("invalid key size"));
  TW_TRY_ASSIGN(Cert x, makeCertificate(key.get(), host, organization, validFrom, validFor, isCA));

  TW_TRY_ASSIGN(std::string certPem, pemText([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }));
  int certFd = ::open(certPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (certFd < 0) return Error::System("failed to open cert.pem for writing", errno);
  TW_TRY(writeAndClose(certFd, certPem, certPath));

  int keyFd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (keyFd < 0) return Error::System("failed to open key.pem for writing", errno);
  // An existing file keeps its mode through open: narrow it before the key goes in.
  if (::fchmod(keyFd, 0600) != 0) {
    // The error is built before the close, which could change errno.
    Error err = Error::System("chmod " + keyPath, errno);
    ::close(keyFd);
    return err;
  }
  // The traditional form of an RSA key is its PKCS #1 structure.
  Result<std::string> keyPem = pemText([&](BIO* b) {
    // No cipher and no passphrase are given, so the key is written unencrypted and the file mode
    // is what guards it.
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!keyPem) {
    ::close(keyFd);
    return keyPem.error();
  }
  Status written = writeAndClose(keyFd, *keyPem, keyPath);
  // The encoded key is wiped whether or not the write succeeded.
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  return written;
}

}  // namespace tarnwick::cert
