// A certificate authority made at test time, for fakes that serve HTTPS: the CA certificate to
// trust (through SSL_CERT_FILE) and a server certificate it signed for "localhost" and 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>

namespace tolvo::testing {

struct TestCertificates {
  std::string caFile;    // PEM, the CA certificate
  std::string certFile;  // PEM, the server certificate
  std::string keyFile;   // PEM, the server's private key (0600)
};

// Writes ca.pem, server.pem and server-key.pem into `dir`. Throws std::runtime_error when
// OpenSSL fails, which only a broken machine makes happen.
TestCertificates makeTestCertificates(const std::filesystem::path& dir);

}  // namespace tolvo::testing
