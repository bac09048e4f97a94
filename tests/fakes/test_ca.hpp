#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace korvex::testing {

/// What a server certificate says about itself.
struct LeafClaims {
  std::string common_name = "korvex test server";
  /// subjectAltName entries as OpenSSL writes them: "DNS:localhost", "IP:127.0.0.1".
  /// None: the certificate has no subjectAltName at all.
  std::vector<std::string> alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  /// Validity, relative to now.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

/// PEM files of one issued certificate and its private key.
struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// A certificate authority made up on the spot: an EC P-256 key and a self-signed CA
/// certificate, written as PEM into `dir` (which must outlive it), issuing server
/// certificates signed with SHA-256. Throws when OpenSSL refuses a step.
class TestCa {
 public:
  TestCa(std::string name, std::filesystem::path dir);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  /// The CA certificate alone, as a trust file (SSL_CERT_FILE, curl --cacert).
  const std::filesystem::path& cert_file() const { return cert_file_; }
  /// A new key and a certificate for it, signed by this CA.
  CertFiles issue(const LeafClaims& leaf);

 private:
  std::string name_;
  std::filesystem::path dir_;
  std::filesystem::path cert_file_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  int issued_ = 0;
};

}  // namespace korvex::testing
