// The audio side of Session: audio tracks are converted to CD audio WAV
// while they arrive; a finished track gets its WAV header when the session
// moves on to another track, starts the track iteration or closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "base/UniqueFd.h"
#include "config/Config.h"
#include "store/AudioHeaders.h"
#include "store/AudioTagCapture.h"
#include "store/AudioTags.h"
#include "store/AudioToWAV.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"

namespace kelvane {

void Session::ConverterDeleter::operator()(AudioToWAV* converter) const { delete converter; }

void Session::CaptureDeleter::operator()(AudioTagCapture* capture) const { delete capture; }

bool Session::converterRunning() const { return converter_ != nullptr; }

void Session::startConverter(const std::string& kind) {
  const Config& config = store_.config();
  converter_.reset(
      AudioToWAV::create(kind, [&](ItemKey<std::string> key) { return config.active(key); }).release());
  converterKind_ = kind;
  tagCapture_.reset(new AudioTagCapture);
}

void Session::closeAudioTrack() {
  Log& log = Log::get();
  log.debug("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    log.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  // The track file exists once its first upload arrived; without one there
  // is nothing to finish and the converter is only stopped.
  UniqueFd fd(::open(currentTrack_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd && ::lseek(fd.get(), 0, SEEK_END) >= 0) {
    // A track that is no audio has no sound to wait for: it stays as the
    // decoder's failure always left it, a header over what it gave.
    if (!converter_->notAudio())
      converter_->finish([&](std::string_view block) { copy(block.data(), block.size(), fd.get()); });
    if (converter_->refused() && !converter_->notAudio()) {
      // The decoder's output went beyond what the upload can give only
      // after the upload was answered: the track goes now, and the command
      // that closed it fails.
      fd.reset();
      dropRefusedTrack();
      throw Exception("unexpected end of converter");
    }
    try {
      AudioToWAV::writeHeader(fd.get());
    } catch (const Exception& e) {
      log.info("Session::closeAudioTrack: " + e.message());
    }
    if (tagCapture_) {
      try {
        keepTags(currentTrackNumber_,
                 AudioTags::read(converterKind_, tagCapture_->head(), tagCapture_->tail()));
      } catch (const Exception& e) {
        log.info("Session::closeAudioTrack: " + e.message());  // the track stays, without its text
      }
    }
  }
  converter_.reset();
  tagCapture_.reset();
  log.debug("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::convertTrackData(ByteSource& source, int64_t n, int fd) {
  try {
    AudioTagCapture::Tap tap(source, *tagCapture_);
    converter_->store(tap, n, [&](std::string_view block) { copy(block.data(), block.size(), fd); });
  } catch (const Exception&) {
    if (!converter_->refused()) throw;
    // Bytes that are no audio of the kind keep the track as the decoder's
    // own failure always did (a "continue" fails the same way): the
    // refusal only comes at once and for small uploads too. The caller
    // that sent the track whole removes it (dropRefusedTrack).
    if (converter_->notAudio()) throw Refusal(Refusal::Code::kNotAudio);
    dropRefusedTrack();
    throw;
  }
}

void Session::dropRefusedTrack() {
  // Nothing of a refused track stays: not its file, its number or its space.
  converter_.reset();
  tagCapture_.reset();
  try {
    keepTags(currentTrackNumber_, AudioTags{});
  } catch (const Exception& e) {
    Log::get().info("Session::dropRefusedTrack: " + e.message());
  }
  ::unlink(currentTrack_.c_str());
  info_.sizeInKBytes -= static_cast<int>(trackKBytes_);
  store_.releaseKBytes(trackKBytes_);
  trackKBytes_ = 0;
  --info_.tracks;
  currentTrack_.clear();
  currentTrackNumber_ = info_.tracks;
}

void Session::keepTags(int track, const AudioTags& tags) {
  if (track < 1 || track > SessionCdText::kMaxTrack) return;
  SessionCdText text = SessionCdText::read(directory_);
  if (tags.empty() && text.empty()) return;  // no file for sessions without text
  text.setTags(track, tags);
  writeCdText(text);
}

void Session::setCdText(SessionCdText::Field field, int track, const std::string& utf8) {
  SessionCdText text = SessionCdText::read(directory_);
  text.set(field, track, utf8);
  writeCdText(text);
}

void Session::writeCdText(const SessionCdText& text) {
  if (!pathExists(joinPath(directory_, SessionCdText::kFileName))) addEntries(1);
  text.write(directory_);
}

CdText Session::cdText() const { return SessionCdText::read(directory_).forTracks(info_.tracks); }

AudioTags Session::fileTags(const std::string& path, const std::string& kind) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return AudioTags{};
  const auto readAt = [&](off_t at, size_t n) {
    std::string bytes(n, '\0');
    ssize_t got = ::pread(fd.get(), bytes.data(), n, at);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  };
  const off_t size = st.st_size;
  const std::string head = readAt(0, static_cast<size_t>(std::min<off_t>(size, AudioTagCapture::kHeadBytes)));
  const off_t tailStart = std::max<off_t>(0, size - static_cast<off_t>(AudioTagCapture::kTailBytes));
  const std::string tail = readAt(tailStart, static_cast<size_t>(size - tailStart));
  return AudioTags::read(kind, head, tail);
}

bool Session::isCdQualityWav(const std::string& path) {
  WavInfo info;
  try {
    readWavHeader(info, path);
  } catch (const Exception&) {
    return false;
  }
  return info.channels == 2 && info.blockAlign * 8 / info.channels == 16 && info.sampleRate == 44100;
}

}  // namespace kelvane
