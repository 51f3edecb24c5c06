#include "store/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Exception.h"
#include "base/Log.h"
#include "process/Process.h"
#include "store/MP3ToWAV.h"
#include "store/OggToWAV.h"
#include "store/WAVToWAV.h"

namespace kelvane {

namespace {

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void putLE16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void putLE32(std::string& s, uint32_t v) {
  putLE16(s, v & 0xFFFF);
  putLE16(s, v >> 16);
}

}  // namespace

std::unique_ptr<AudioToWAV> AudioToWAV::create(
    const std::string& kind, const std::function<std::string(ItemKey<std::string>)>& setting) {
  if (kind == "wav") return std::make_unique<WAVToWAV>(setting(Items::soxPath));
  if (kind == "mp3") return std::make_unique<MP3ToWAV>(setting(Items::mpg123Path));
  if (kind == "ogg") {
    std::string ogg123 = setting(Items::ogg123Path);
    return std::make_unique<OggToWAV>(ogg123, setting(Items::soxPath));
  }
  return nullptr;
}

AudioToWAV::AudioToWAV(std::vector<Stage> stages) {
  if (stages.empty() || stages.size() > kMaxStages) {
    throw Exception("AudioToWAV: invalid decoder chain");
  }
  // The first stage reads a pipe of ours rather than one of its Process, so
  // that the pump can wait on it together with the last stage's output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("outPipe failed");
  UniqueFd readEnd(fds[0]);
  toDecoder_.reset(fds[1]);
  setNonBlocking(toDecoder_.get());

  for (Stage& stage : stages) {
    auto process = std::make_unique<Process>(stage.program);
    for (const std::string& arg : stage.args) process->addArg(arg);
    process->setStdin(stages_.empty() ? std::move(readEnd) : stages_.back()->dupStdout());
    process->logArgs();
    // Standard output carries only audio; the error stream is separate and
    // drained by the pump, so a chatty decoder cannot fill its pipe.
    process->start("", true);
    errorFds_.push_back(process->stderrFd());
    stages_.push_back(std::move(process));
  }
  fromDecoder_ = stages_.back()->stdoutFd();
  setNonBlocking(fromDecoder_);
  for (int fd : errorFds_) setNonBlocking(fd);
}

AudioToWAV::~AudioToWAV() {
  toDecoder_.reset();
  // No SIGTERM: sox catches it and then flushes its output, which blocks for
  // ever when nobody reads the pipe any more (a track abandoned halfway), so
  // waiting for it would hang the connection. Each Process's destructor
  // kills (SIGKILL) a decoder still running and reaps every child; one that
  // has finished keeps its exit status.
  while (!stages_.empty()) stages_.pop_back();
}

void AudioToWAV::endOfInput() {
  if (phase_ == Phase::kRunning) phase_ = Phase::kInputFinished;
}

void AudioToWAV::checkStart(std::string_view) {}

std::string_view AudioToWAV::next() {
  for (;;) {
    if (refused_) {
      // Nothing more of this track is converted or kept.
      skipPending();
      inPos_ = inLen_ = 0;
      throw Exception("unexpected end of converter");
    }
    waitReady();
    pull();
    if (phase_ == Phase::kOutputEnded) {
      if (pending_ > 0 || inPos_ < inLen_) {
        skipPending();
        inPos_ = inLen_ = 0;
        throw Exception("unexpected end of converter");
      }
      return std::string_view(outBuf_, std::exchange(outFill_, 0));
    }
    if (outFill_ == kBufferSize) return std::string_view(outBuf_, std::exchange(outFill_, 0));
    if (pending_ == 0) {
      if (phase_ == Phase::kRunning) return {};
      if (phase_ == Phase::kInputFinished && inPos_ == inLen_) closeDecoderInput();
    }
    push();
  }
}

void AudioToWAV::waitReady() {
  pollfd fds[2 + kMaxStages];
  size_t errorIndex[kMaxStages];
  size_t count = 0;
  fds[count++] = {fromDecoder_, POLLIN, 0};
  if (toDecoder_.valid()) fds[count++] = {toDecoder_.get(), POLLOUT, 0};
  size_t firstError = count;
  for (size_t i = 0; i < errorFds_.size(); ++i) {
    if (errorFds_[i] < 0) continue;
    errorIndex[count - firstError] = i;
    fds[count++] = {errorFds_[i], POLLIN, 0};
  }
  for (;;) {
    int n = ::poll(fds, count, -1);
    if (n >= 0 || errno != EINTR) break;
  }
  for (size_t k = firstError; k < count; ++k) {
    if (fds[k].revents) drainErrors(errorIndex[k - firstError]);
  }
}

void AudioToWAV::drainErrors(size_t index) {
  char discard[kBufferSize];
  ssize_t n = ::read(errorFds_[index], discard, sizeof discard);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) errorFds_[index] = -1;
}

void AudioToWAV::pull() {
  if (outFill_ >= kBufferSize) return;
  ssize_t n = ::read(fromDecoder_, outBuf_ + outFill_, kBufferSize - outFill_);
  if (n > 0) {
    outFill_ += static_cast<size_t>(n);
    dataBytes_ += n;
    // A header may claim a rate that makes a few bytes last for hours: the
    // output must stay within what the input can give at CD rate.
    const double limit = static_cast<double>(announced_) * outputPerInputByte_ + kCdBytesPerSecond;
    if (static_cast<double>(dataBytes_) > limit) {
      Log::get().info("AudioToWAV: output beyond what the input can give, track refused");
      refused_ = true;
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    phase_ = Phase::kOutputEnded;
  }
}

void AudioToWAV::push() {
  if (inPos_ == inLen_ && pending_ > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(pending_, kBufferSize));
    size_t n = input_ ? input_->readSome(inBuf_, want) : 0;
    if (n == 0) {
      pending_ = 0;
      throw Exception("unexpected end of inStream");
    }
    inPos_ = 0;
    inLen_ = n;
    pending_ -= static_cast<int64_t>(n);
    if (!started_) {
      started_ = true;
      checkStart(std::string_view(inBuf_, inLen_));
      if (refused_) return;  // next() skips the rest
    }
  }
  if (inPos_ == inLen_ || !toDecoder_.valid()) return;
  ssize_t n = Process::writeWithoutSigpipe(toDecoder_.get(), inBuf_ + inPos_, inLen_ - inPos_);
  if (n > 0) {
    inPos_ += static_cast<size_t>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // The decoder no longer reads (it ended or closed its input): stop
    // writing; its output ends and the bytes left make the upload fail.
    toDecoder_.reset();
  }
}

void AudioToWAV::closeDecoderInput() {
  toDecoder_.reset();
  phase_ = Phase::kInputClosed;
}

void AudioToWAV::skipPending() {
  char discard[kSkipPiece];
  while (pending_ > 0 && input_) {
    size_t n = input_->readSome(discard, static_cast<size_t>(std::min<int64_t>(pending_, kSkipPiece)));
    if (n == 0) break;
    pending_ -= static_cast<int64_t>(n);
  }
  pending_ = 0;
}

void AudioToWAV::drop() {
  try {
    while (!next().empty()) {
    }
  } catch (const Exception&) {
    // The first failure is the one reported; this only keeps the input in step.
  }
}

void AudioToWAV::store(ByteSource& input, int64_t bytes,
                       const std::function<void(std::string_view)>& append) {
  setInput(&input);
  addInput(bytes);
  try {
    for (std::string_view block = next(); !block.empty(); block = next()) append(block);
  } catch (...) {
    // Only the announced input still to come is dropped to keep the stream in
    // step; when the input itself ran out, what the decoder still delivers is
    // the track's own data and is taken when the track is finished.
    if (pending_ > 0 || inPos_ < inLen_) drop();
    input_ = nullptr;
    throw;
  }
  input_ = nullptr;
}

void AudioToWAV::finish(const std::function<void(std::string_view)>& append) {
  endOfInput();
  try {
    for (std::string_view block = next(); !block.empty(); block = next()) append(block);
  } catch (const Exception& e) {
    Log::get().debug("audioToWAV", "finishing the track: " + e.message());
  }
}

std::string AudioToWAV::header(uint32_t dataBytes) {
  std::string h;
  h.reserve(kHeaderSize);
  h += "RIFF";
  putLE32(h, dataBytes + 36);
  h += "WAVEfmt ";
  putLE32(h, 16);      // size of the format chunk
  putLE16(h, 1);       // PCM
  putLE16(h, 2);       // channels
  putLE32(h, 44100);   // samples per second
  putLE32(h, 176400);  // bytes per second
  putLE16(h, 4);       // block alignment
  putLE16(h, 16);      // bits per sample
  h += "data";
  putLE32(h, dataBytes);
  return h;
}

void AudioToWAV::writeHeader(int fd) {
  // The sizes are taken from the file rather than from what the decoder
  // delivered: when a block could not be appended (session too big, disk
  // full) the header still describes exactly the data the file holds.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Exception::fromErrno("AudioToWAV::writeHeader: fstat");
  int64_t data = st.st_size > static_cast<off_t>(kHeaderSize) ? st.st_size - kHeaderSize : 0;
  data = std::min<int64_t>(data, UINT32_MAX - 36);
  std::string h = header(static_cast<uint32_t>(data));
  if (::pwrite(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    throw Exception::fromErrno("AudioToWAV::writeHeader: write");
  }
}

}  // namespace kelvane
