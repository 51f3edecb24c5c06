/*
 * Feeds bytes into an OpenSSL digest context that is started on construction and again after each
 * finish(), so one object can digest several inputs in turn.
 */
#include "base/Sha256Stream.h"

#include <openssl/evp.h>

#include "base/Exception.h"

namespace kelvane {
namespace {

void start(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) throw Exception("SHA-256 is not available");
}

}  // namespace

void Sha256Stream::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw Exception("SHA-256 is not available");
  start(context_.get());
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

// An empty piece returns before OpenSSL is called, so data may be null when n is 0.
void Sha256Stream::update(const void* data, size_t n) {
  if (n == 0) return;
  EVP_DigestUpdate(context_.get(), data, n);
  size_ += static_cast<long long>(n);
}

std::string Sha256Stream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: byte 0xba becomes "b", then "a".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  // A finalised context takes no more bytes until it is initialised again.
  start(context_.get());
  size_ = 0;
  return text;
}

}  // namespace kelvane
