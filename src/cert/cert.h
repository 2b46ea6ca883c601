// Self-signed server certificates for HTTPS without a certificate authority.
//
// `GenerateCert` makes a new RSA key and an X.509 v3 certificate signed by that key: subject and
// issuer hold only the organisation, key usage is digital signature and key encipherment (plus
// certificate signing for a CA), extended key usage server authentication, and the subject
// alternative names are the pieces of `host` split at each comma, as they stand (an IP address
// entry for each piece that parses as IPv4 or IPv6, a DNS name for every other one, an empty piece
// included). Validity ends at validFrom + validFor, but no later than 2049-12-31 23:59:59 UTC.
// Safe from any thread; no state of its own.
#pragma once

#include "base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::cert {

// Writes the certificate to `certFile` ("cert.pem" when empty) as one "CERTIFICATE" PEM block and
// the key to `keyFile` ("key.pem" when empty) as one PKCS #1 "RSA PRIVATE KEY" block. Both files are
// replaced when they exist; the key file is made readable by its owner only (0600), also when it
// existed with other rights, before any key byte is written. Errors: "Host must be specified" (no
// key made, no file touched), "failed to generate private key: ...", the random source's error,
// "Failed to create certificate: ...", "failed to open cert.pem for writing: ..." (nothing
// written), "failed to open key.pem for writing: ..." (the certificate is written by then), and a
// failed write of either file, naming it.
Status GenerateCert(std::string_view host, std::string_view organization,
                    std::chrono::system_clock::time_point validFrom,
                    std::chrono::system_clock::duration validFor, bool isCA, int rsaBits,
                    std::string_view certFile, std::string_view keyFile);

// The latest end of validity a generated certificate gets: 2049-12-31 23:59:59 UTC, the last
// moment the certificates' two-digit-year time form can hold.
std::chrono::system_clock::time_point LatestNotAfter();

}  // namespace tarnwick::cert
