#include "net/TLSContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/Exception.h"
#include "base/Format.h"

namespace kelvane {
namespace {

// TLS 1.2 keeps only the suites with forward secrecy and authenticated
// encryption; the library's default list still has CBC suites with SHA-1,
// which scanners rightly count as obsolete. TLS 1.3 has only good ones.
constexpr const char* kTLS12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

SSL_CTX* newContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) throw Exception("TLS: " + TLSContext::libraryError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The server picks among its own suites (all strong), not the client.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | (server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  // Partial writes: a connection's writer waits for room itself and goes on
  // with the rest. Released buffers: an idle connection holds no 34 KiB.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    SSL_CTX_free(ctx);
    throw Exception("TLS: " + TLSContext::libraryError());
  }
  return ctx;
}

std::string keyAdvice(const std::string& path) {
  return "The key is read while the server starts as root, and again on SIGHUP from a file "
         "its group may read: <tt>chgrp cdwriter " +
         path + "; chmod 640 " + path +
         "</tt>. It must be a PEM private key (\"-----BEGIN PRIVATE KEY-----\").";
}

Exception readableByEverybody(const std::string& keyFile, const std::string& group) {
  return Exception("TLSkeyFile " + keyFile + " may be read by everybody")
      .setAdvice(
          "Anyone who has the private key can pose as this server. Let only root and "
          "the server's group read it: <tt>chgrp " +
          group + " " + keyFile + "; chmod 640 " + keyFile + "</tt>, then get a new certificate and key.");
}

bool othersMayUse(const struct stat& st) { return (st.st_mode & (S_IROTH | S_IWOTH)) != 0; }

std::string certificateAdvice() {
  return "TLScertificateFile names a PEM file with the server's certificate first and then "
         "the certificates of the authorities that signed it. A self-signed one for a test: "
         "<tt>openssl req -x509 -newkey rsa:3072 -nodes -days 365 -subj /CN=$(hostname -f) "
         "-keyout key.pem -out cert.pem</tt>";
}

std::string certificateDescription(SSL_CTX* ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return std::string();
  char subject[256] = "";
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  std::string text = subject;
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem != nullptr) {
    if (ASN1_TIME_print(mem, X509_get0_notAfter(cert)) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      text += ", valid until " + std::string(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
  }
  return text;
}

}  // namespace

void TLSContext::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

std::string TLSContext::libraryError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // "error:0A000086:SSL routines::certificate verify failed": the reason is
  // what a reader wants; the codes stay for a search.
  return text;
}

TLSContext::Key TLSContext::readKey(const std::string& keyFile) {
  ERR_clear_error();
  FILE* f = fopen(keyFile.c_str(), "re");
  if (f == nullptr) {
    int err = errno;
    throw Exception("Cannot read the key file " + keyFile + ": " + errorText(err))
        .setAdvice(keyAdvice(keyFile));
  }
  // The file read is the one judged: a key swapped in after a check by
  // name is refused all the same.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && othersMayUse(st)) {
    fclose(f);
    throw readableByEverybody(keyFile, "cdwriter");
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr)
    throw Exception("Cannot read the key file " + keyFile + ": " + libraryError())
        .setAdvice(keyAdvice(keyFile));
  return Key(key);
}

void TLSContext::checkKeyFile(const std::string& keyFile, const std::string& group) {
  struct stat st;
  if (::stat(keyFile.c_str(), &st) != 0) throw Exception("Cannot find TLSkeyFile " + keyFile + ".");
  if (othersMayUse(st)) throw readableByEverybody(keyFile, group);
}

std::shared_ptr<const TLSContext> TLSContext::forServer(const std::string& certificateFile, EVP_PKEY* key) {
  ERR_clear_error();
  std::shared_ptr<TLSContext> context(new TLSContext(newContext(true), true));
  SSL_CTX* ctx = context->ctx_;
  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
    throw Exception("Cannot use the certificate file " + certificateFile + ": " + libraryError())
        .setAdvice(certificateAdvice());
  if (key == nullptr) return context;  // a check of the chain alone
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw Exception("The key does not belong to the certificate in " + certificateFile + ": " +
                    libraryError())
        .setAdvice(
            "TLSkeyFile must hold the private key of the first certificate in "
            "TLScertificateFile; a renewed certificate often comes with a new key.");
  context->description_ = certificateDescription(ctx);
  return context;
}

std::shared_ptr<const TLSContext> TLSContext::forClient(const std::string& caFile) {
  ERR_clear_error();
  std::shared_ptr<TLSContext> context(new TLSContext(newContext(false), false));
  SSL_CTX* ctx = context->ctx_;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (loaded != 1)
    throw Exception("cannot read the authorities in " +
                    (caFile.empty() ? std::string("the system's trust store") : caFile) + ": " +
                    libraryError());
  return context;
}

}  // namespace kelvane
