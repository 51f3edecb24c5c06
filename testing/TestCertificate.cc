/*
 * Makes TLS material for tests in two independent ways: make() has the openssl command write a key
 * and a self-signed certificate, while clientHelloBytes() starts a client handshake in memory and
 * captures its first message without a socket.
 */
#include "testing/TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "testing/Daemon.h"

namespace kelvane::testing {

TestCertificate TestCertificate::make(const std::string& dir, const std::string& name,
                                      const std::string& commonName) {
  TestCertificate c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::string output;
  // P-256: made in milliseconds, unlike an RSA key.
  int status = runCommand(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "30", "-subj", "/CN=" + commonName, "-addext",
       "subjectAltName=DNS:" + commonName + ",IP:127.0.0.1", "-keyout", c.keyFile, "-out", c.certificateFile},
      &output);
  if (status != 0) throw std::runtime_error("openssl req failed: " + output);
  chmod(c.keyFile.c_str(), 0600);
  return c;
}

std::string clientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio passes ownership of both BIOs to ssl, so SSL_free releases them and they must not
  // be freed separately.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the answer: the hello is all it wrote
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // data points into the buffer of out, so the bytes are copied before SSL_free destroys it.
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace kelvane::testing
