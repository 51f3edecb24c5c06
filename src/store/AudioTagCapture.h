// AudioTagCapture: keeps the first and the last bytes of an audio track's
// uploads, where its tags are, while the bytes stream through to the
// converter, so that the tags can be read once the track is complete
// without a second pass or a copy of the compressed file. Owned by the
// Session of its track; used only by that connection's thread.
#pragma once

#include <cstddef>
#include <string>

#include "store/ByteSource.h"

namespace kelvane {

class AudioTagCapture {
 public:
  /// Bytes kept from the start: an ID3v2 tag or an Ogg comment header with
  /// a small picture fits; a longer one is read as far as it goes.
  static constexpr size_t kHeadBytes = 256 * 1024;
  /// Bytes kept from the end: ID3v1, a WAV file's INFO list after its data.
  static constexpr size_t kTailBytes = 64 * 1024;

  /// A ByteSource that reads from source and lets capture see every byte.
  class Tap : public ByteSource {
   public:
    Tap(ByteSource& source, AudioTagCapture& capture) : source_(source), capture_(capture) {}
    size_t readSome(char* buf, size_t max) override;

   private:
    ByteSource& source_;
    AudioTagCapture& capture_;
  };

  /// Notes bytes that passed, in upload order.
  void take(const char* bytes, size_t n);
  const std::string& head() const { return head_; }
  /// The last bytes seen (up to kTailBytes).
  std::string tail() const;

 private:
  std::string head_;
  std::string ring_;    // kTailBytes once full
  size_t ringPos_ = 0;  // where the oldest byte is once the ring is full
};

}  // namespace kelvane
