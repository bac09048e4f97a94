#include "fakes/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvex::testing {

namespace {

void ca_check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + step + " failed");
}

EVP_PKEY* new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ca_check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ca_check(ext != nullptr, value.c_str());
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ca_check(added, "adding an extension");
}

/// A certificate for `key` named `common_name`, valid between the two offsets from now;
/// `issuer` null: self-signed. Extensions come after, signing last.
X509* new_cert(EVP_PKEY* key, const std::string& common_name, long serial, std::chrono::seconds not_before,
               std::chrono::seconds not_after, X509* issuer) {
  X509* cert = X509_new();
  ca_check(cert != nullptr, "X509_new");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after.count()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  ca_check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
  return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(file.c_str(), "w");
  ca_check(out != nullptr, "opening a PEM file");
  const bool ok = cert ? PEM_write_bio_X509(out, cert) == 1
                       : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(out);
  ca_check(ok, "writing PEM");
}

}  // namespace

TestCa::TestCa(std::string name, std::filesystem::path dir)
    : name_(std::move(name)), dir_(std::move(dir)), cert_file_(dir_ / (name_ + "-ca.pem")) {
  key_ = new_p256_key();
  cert_ = new_cert(key_, name_ + " test CA", 1, std::chrono::hours(-1), std::chrono::hours(24 * 30), nullptr);
  add_extension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_, cert_, NID_subject_key_identifier, "hash");
  ca_check(X509_sign(cert_, key_, EVP_sha256()) > 0, "signing the CA");
  write_pem(cert_file_, cert_, nullptr);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertFiles TestCa::issue(const LeafClaims& leaf) {
  ++issued_;
  EVP_PKEY* key = new_p256_key();
  X509* cert = new_cert(key, leaf.common_name, 1000 + issued_, leaf.not_before, leaf.not_after, cert_);
  CertFiles files{dir_ / (name_ + "-leaf" + std::to_string(issued_) + ".pem"),
                  dir_ / (name_ + "-leaf" + std::to_string(issued_) + "-key.pem")};
  try {
    add_extension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, cert_, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, cert_, NID_ext_key_usage, "serverAuth");
    add_extension(cert, cert_, NID_subject_key_identifier, "hash");
    add_extension(cert, cert_, NID_authority_key_identifier, "keyid:always");
    std::string alt_names;
    for (const std::string& entry : leaf.alt_names) alt_names += (alt_names.empty() ? "" : ",") + entry;
    if (!alt_names.empty()) add_extension(cert, cert_, NID_subject_alt_name, alt_names);
    ca_check(X509_sign(cert, key_, EVP_sha256()) > 0, "signing a certificate");
    write_pem(files.cert, cert, nullptr);
    write_pem(files.key, nullptr, key);
  } catch (...) {
    X509_free(cert);
    EVP_PKEY_free(key);
    throw;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace korvex::testing
