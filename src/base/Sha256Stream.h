// Sha256Stream: a SHA-256 digest taken piece by piece as the bytes go by
// (an upload on its way to the spool, a file read back from a disc), so
// that nothing is read a second time for it. Owns its OpenSSL context; used
// by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kelvane {

class Sha256Stream {
 public:
  /// A digest of nothing so far. Throws Exception when OpenSSL has none.
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(const void* data, size_t n);
  /// The digest of every byte given so far as 64 lower-case hexadecimal
  /// digits; the stream starts again from nothing afterwards.
  std::string finish();
  /// Bytes given since the start.
  long long size() const { return size_; }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
  long long size_ = 0;
};

}  // namespace kelvane
