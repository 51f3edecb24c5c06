// AudioToWAV: turns one audio track (MP3, Ogg Vorbis or WAV of any format)
// into CD audio while its upload streams in. The uploaded bytes are pumped
// through a decoder run as a child process (or a chain of children), whose
// raw PCM output (44100 Hz, 16 bit, stereo) is handed out in blocks for the
// track file; writeHeader puts the 44-byte WAV header in front at the end.
// Owned by the Session of its track; used only by that connection's thread.
// The subclasses MP3ToWAV, OggToWAV and WAVToWAV only choose the decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "config/ConfigItem.h"
#include "store/ByteSource.h"

namespace kelvane {

class Process;

class AudioToWAV {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kHeaderSize = 44;
  /// Pieces in which the rest of a failed upload is read and dropped.
  static constexpr size_t kSkipPiece = 16384;
  /// Longest decoder chain.
  static constexpr size_t kMaxStages = 4;

  /// One child of the decoder chain; each stage reads the previous one's
  /// standard output, the first one reads the upload.
  struct Stage {
    std::string program;
    std::vector<std::string> args;
  };

  /// The converter for kind "wav", "mp3" or "ogg"; setting(key) gives the
  /// configured tool path (soxPath, mpg123Path, ogg123Path). Any other kind
  /// is a caller's error (nullptr).
  static std::unique_ptr<AudioToWAV> create(const std::string& kind,
                                            const std::function<std::string(ItemKey<std::string>)>& setting);

  /// Stops the decoder chain (a child still running is killed) and reaps
  /// every child.
  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  /// Where the bytes of the next upload are read from. REQUIRES: input stays
  /// valid while pending bytes remain.
  void setInput(ByteSource* input) { input_ = input; }
  /// Announces bytes more of the current upload.
  void addInput(int64_t bytes) {
    pending_ += bytes;
    announced_ += bytes;
  }
  /// No more uploads will come: the decoder's input is closed once every
  /// byte is written, and its output is read to the end.
  void endOfInput();

  /// The pump: the next block of decoder output (valid until the next call),
  /// empty when nothing more is to be had now. The first block starts with
  /// kHeaderSize zero bytes that writeHeader later overwrites. Throws
  /// "unexpected end of converter" (the decoder's output ended while upload
  /// bytes were left; the rest of the upload is skipped) or "unexpected end
  /// of inStream" (the input ended before the announced bytes arrived).
  std::string_view next();

  /// Writes the WAV header at the start of the open track file fd. The sizes
  /// are those of the PCM data the file holds behind the header.
  static void writeHeader(int fd);
  /// The 44-byte CD-format header for dataBytes bytes of PCM data.
  static std::string header(uint32_t dataBytes);

  /// Total PCM bytes received from the decoder so far.
  int64_t dataBytes() const { return dataBytes_; }

  /// No CD audio source gives less than a second of sound per this many
  /// bytes (8 kbit/s, the lowest rate MP3 knows), so no conversion may
  /// write more than CD rate over it times the bytes announced, plus a
  /// second for what decoders add to the smallest inputs.
  static constexpr double kLowestSourceBytesPerSecond = 1000;
  static constexpr int64_t kCdBytesPerSecond = 176400;
  /// True once the conversion was stopped for its format or for output
  /// beyond what its input can give (refused(); "unexpected end of
  /// converter"): the track holds nothing that should be kept.
  bool refused() const { return refused_; }
  /// True when the refusal was for bytes that are no audio of the kind at
  /// all (no RIFF WAVE header, no Ogg page): the decoder would have made a
  /// track of no sound of them.
  bool notAudio() const { return notAudio_; }

  /// One upload of bytes from input: every block goes to append. If append
  /// or the pump throws, the rest of the upload is still consumed (output
  /// dropped) so the input stays in step, and the exception passes on.
  void store(ByteSource& input, int64_t bytes, const std::function<void(std::string_view)>& append);
  /// endOfInput, then every remaining block to append until the decoder's
  /// output ends. Exceptions end this early and are dropped.
  void finish(const std::function<void(std::string_view)>& append);

 protected:
  /// Starts the chain. Throws the Process failures ("fork failed", ...).
  explicit AudioToWAV(std::vector<Stage> stages);

  /// Looks at the first bytes of the track (as much of its first upload as
  /// the first read gave) before the decoder sees them; may call refuse()
  /// or setOutputPerInputByte(). Nothing here.
  virtual void checkStart(std::string_view bytes);
  /// Stops the conversion: the rest of the upload is skipped and the
  /// upload fails with the conversion's usual failure.
  void refuse() { refused_ = true; }
  /// refuse(), for bytes that are not of the converter's kind.
  void refuseAsNotAudio() { refused_ = notAudio_ = true; }
  /// The most output bytes one byte of input may give (see
  /// kLowestSourceBytesPerSecond for the default).
  void setOutputPerInputByte(double ratio) { outputPerInputByte_ = ratio; }

 private:
  enum class Phase {
    kRunning,        // uploads may still come
    kInputFinished,  // endOfInput: no more uploads
    kInputClosed,    // the decoder's standard input is closed
    kOutputEnded,    // the decoder's output has ended
  };

  void waitReady();
  void pull();
  void push();
  void closeDecoderInput();
  void drainErrors(size_t index);
  void skipPending();
  void drop();

  std::vector<std::unique_ptr<Process>> stages_;
  UniqueFd toDecoder_;         // write end of the first stage's input; closed in kInputClosed
  int fromDecoder_ = -1;       // last stage's stdout, owned by its Process
  std::vector<int> errorFds_;  // each stage's error stream, -1 once it ended

  ByteSource* input_ = nullptr;
  int64_t pending_ = 0;  // bytes of the current upload not yet read from input_
  size_t inPos_ = 0;     // bytes of inBuf_ already written to the decoder
  size_t inLen_ = 0;     // bytes in inBuf_
  size_t outFill_ = kHeaderSize;
  int64_t dataBytes_ = 0;
  int64_t announced_ = 0;  // bytes of every upload of the track so far
  bool started_ = false;   // checkStart has seen the first bytes
  bool refused_ = false;
  bool notAudio_ = false;
  double outputPerInputByte_ = kCdBytesPerSecond / kLowestSourceBytesPerSecond;
  Phase phase_ = Phase::kRunning;
  char inBuf_[kBufferSize];
  char outBuf_[kBufferSize] = {};
};

}  // namespace kelvane
