/*
 * Builds a two-level certificate chain with OpenSSL at test time: a self-signed CA and a server
 * certificate it signs, each on a fresh P-256 key. newCertificate fills in the fields and
 * extensions for either role, and check turns every OpenSSL failure into std::runtime_error.
 * makeTestCertificates writes both certificates and the server key as PEM files through create,
 * which sets the file mode when it creates the file.
 */
#include "fakes/tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvo::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generating a key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting both issuer and subject lets values such as "hash" and "keyid:always" be computed from
  // the certificate's public key and from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // The extension is freed before check can throw, so it does not leak on failure.
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, value);
}

// A certificate for `key` with common name `name`, signed by `issuer` (itself when null).
CertPtr newCertificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       long serial, bool isCA) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "allocating a certificate");
  X509* c = cert.get();
  // Version value 2 means X.509 v3, the version that can carry extensions.
  check(X509_set_version(c, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  // An hour of slack before now covers clock skew between the test and whatever checks it.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "validity");
  // The certificate is valid for seven days from now.
  check(X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600) != nullptr, "validity");
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0) == 1,
        "subject");
  // When issuer is null, the certificate is self-signed: its issuer name is its own subject and it
  // serves as its own signer, so the caller passes its own key as issuerKey.
  X509* signer = issuer != nullptr ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  if (isCA) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  // This must follow the subject key identifier. For the self-signed CA, the signer is the
  // certificate itself, and "keyid:always" fails unless that identifier is already present.
  addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, because any change after it would invalidate the signature.
  check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

// Opens `path` for writing with `mode`; the key must not be readable by others.
std::unique_ptr<FILE, decltype(&fclose)> create(const std::filesystem::path& path, mode_t mode) {
  // The mode only applies when O_CREAT actually creates the file. An existing file keeps its
  // permissions, and O_TRUNC only empties it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "creating a PEM file");
  std::unique_ptr<FILE, decltype(&fclose)> file(fdopen(fd, "w"), fclose);
  // If fdopen fails, the descriptor is still open, so it is closed here before check throws.
  if (file == nullptr) ::close(fd);
  check(file != nullptr, "creating a PEM file");
  return file;
}

}  // namespace

TestCertificates makeTestCertificates(const std::filesystem::path& dir) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCertificate("tolvo test CA", caKey.get(), nullptr, caKey.get(), 1, true);
  KeyPtr serverKey = newKey();
  CertPtr server = newCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), 2, false);

  TestCertificates files{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                         (dir / "server-key.pem").string()};
  // The FILE returned by create is a temporary destroyed at the end of the full expression, so
  // each file is flushed and closed before the next one is written.
  check(PEM_write_X509(create(files.caFile, 0644).get(), ca.get()) == 1, "writing the CA");
  check(PEM_write_X509(create(files.certFile, 0644).get(), server.get()) == 1,
        "writing the certificate");
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase. The
  // 0600 mode keeps the file unreadable to others.
  check(PEM_write_PrivateKey(create(files.keyFile, 0600).get(), serverKey.get(), nullptr,
                             nullptr, 0, nullptr, nullptr) == 1,
        "writing the key");
  return files;
}

}  // namespace tolvo::testing
