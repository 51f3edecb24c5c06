// AudioInput: where the bytes of an audio upload come from, for the
// converter (the connection's input stream, or an open file when a track is
// linked from the export directory). Used by the one thread that feeds it.
#pragma once

#include <cstddef>

namespace kelvane {

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  /// Up to size bytes into buffer (size > 0); 0 or less at the end of the
  /// input or on a read error.
  virtual long read(char* buffer, size_t size) = 0;
};

}  // namespace kelvane
