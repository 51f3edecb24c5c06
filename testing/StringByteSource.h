// StringByteSource: a ByteSource over bytes held in memory, for tests of
// uploads. Hands out at most chunk bytes per read (to exercise short reads)
// and tells how many bytes were consumed.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "store/ByteSource.h"

namespace kelvane::testing {

class StringByteSource : public ByteSource {
 public:
  explicit StringByteSource(std::string data, size_t chunk = 1 << 30)
      : data_(std::move(data)), chunk_(chunk) {}

  size_t readSome(char* buf, size_t max) override {
    size_t n = std::min({max, chunk_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  size_t consumed() const { return pos_; }
  std::string rest() const { return data_.substr(pos_); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace kelvane::testing
