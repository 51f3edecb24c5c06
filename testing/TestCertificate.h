// TestCertificate: a self-signed certificate with its key for "localhost"
// and 127.0.0.1, made with the openssl command in a directory the test
// owns, and a real client's first handshake message for the tests that
// break handshakes. Used by the TLS tests.
#pragma once

#include <string>

namespace kelvane::testing {

struct TestCertificate {
  std::string certificateFile;
  std::string keyFile;

  /// Writes <name>.pem and <name>.key into dir (key mode 0600). Throws
  /// std::runtime_error when openssl fails.
  static TestCertificate make(const std::string& dir, const std::string& name = "server",
                              const std::string& commonName = "localhost");
};

/// The bytes of a TLS ClientHello as the library's client sends them.
std::string clientHelloBytes();

}  // namespace kelvane::testing
