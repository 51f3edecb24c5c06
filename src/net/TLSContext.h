// TLSContext: the settings every encrypted session of one side starts from
// (the library's context): for the server its certificate chain and private
// key, for a client the authorities it trusts. Both allow TLS 1.2 and 1.3
// only, no compression and no renegotiation. Immutable once built, shared by
// the threads whose sessions use it; a session keeps its context alive.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace kelvane {

class TLSContext {
 public:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  /// Reads a PEM private key. Throws Exception "Cannot read the key file
  /// <path>: <reason>" (with advice) when it cannot be opened or parsed, and
  /// refuses, as checkKeyFile does, a key that others may read or write.
  static Key readKey(const std::string& keyFile);
  /// What the server's key file must pass at the start and at every
  /// renewal: it exists and nobody but its owner and group may read or
  /// write it. Throws Exception "Cannot find TLSkeyFile <path>." or
  /// "TLSkeyFile <path> may be read by everybody" (with advice that names
  /// group) otherwise.
  static void checkKeyFile(const std::string& keyFile, const std::string& group);
  /// The server's context: the PEM chain of certificateFile (its own
  /// certificate first, then the authorities' in order) with key. Throws
  /// Exception (with advice) for an unreadable or invalid chain or a key
  /// that does not belong to the certificate. key nullptr: only the chain
  /// is checked (the context cannot serve).
  static std::shared_ptr<const TLSContext> forServer(const std::string& certificateFile, EVP_PKEY* key);
  /// A client's context that verifies the server against the PEM
  /// authorities in caFile, or against the system's trust store when it is
  /// empty. Throws Exception when caFile cannot be read.
  static std::shared_ptr<const TLSContext> forClient(const std::string& caFile);

  SSL_CTX* get() const { return ctx_; }
  bool isServer() const { return server_; }
  /// The subject and expiry of the server's certificate, for the log.
  const std::string& description() const { return description_; }

  /// The library's text for the errors queued on this thread (and clears
  /// them); "unknown error" when there is none.
  static std::string libraryError();

 private:
  TLSContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}

  SSL_CTX* ctx_;
  bool server_;
  std::string description_;
};

}  // namespace kelvane
