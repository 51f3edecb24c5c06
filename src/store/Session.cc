#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "base/UniqueFd.h"
#include "config/Config.h"
#include "store/ByteSource.h"
#include "store/FdByteSource.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"
#include "store/UploadPipe.h"

namespace kelvane {
namespace {

// Uploads of at least this size go through a pipe with splice(2) when their
// source allows it; the others, and every upload from a source that does
// not (TLS, memory), are read through memory in pieces of this size.
constexpr int64_t kMemoryPiece = 256 * 1024;

int64_t kBytesFor(int64_t n) { return n <= 0 ? 0 : (n - 1) / 1024 + 1; }

bool isAudioKind(const std::string& kind) { return kind == "wav" || kind == "mp3" || kind == "ogg"; }

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void setTimes(const std::string& path, time_t time) {
  struct timespec times[2] = {{time, 0}, {time, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Session::Session(Store& store, int connection, std::string dirName, std::string path)
    : store_(store), connection_(connection), name_(std::move(dirName)), directory_(joinPath(path, "")) {
  if (pathExists(directory_)) {
    info_ = SessionInfo::read(directory_, "internal error: Cannot read sessionInfo.");
    entries_ = Store::countEntries(directory_);
    sumsStored_ = pathExists(joinPath(directory_, FileSums::kFileName));
    if (sumsStored_) sums_ = FileSums::read(directory_);
    Log::get().info(strprintf("read previous session: files=%d, tracks=%d, size_KB=%d", info_.files,
                              info_.tracks, info_.sizeInKBytes));
  } else {
    makeDirs(directory_);
    UniqueFd fd(::open(joinPath(directory_, SessionInfo::kFileName).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw Exception("internal error: Cannot create infofile.");
    entries_ = 2;  // the directory and the info file, counted by the store
  }
}

Session::~Session() {
  try {
    if (converterRunning()) closeAudioTrack();
  } catch (const Exception& e) {
    Log::get().info("closing the audio track: " + e.message());
  }
  putFileEnd(-1, 0);
  info_.write(directory_);
  // A session without files gets no sums file: its directory holds the
  // info file alone, as it always did.
  if ((sumsStored_ || !sums_.all().empty()) && !sums_.write(directory_))
    Log::get().info("cannot write the checksums of session " + name_);
  // What the store keeps counted for the closed session is what is there.
  store_.adjustEntries(Store::countEntries(directory_) - entries_);
  store_.unregister(*this);
  if (store_.config().removeSessions) {
    try {
      store_.removeSession(name_);
    } catch (const Exception& e) {
      Log::get().info(e.message());
    }
  }
}

void Session::createTrack(const std::string& kind, bool noConverter) {
  if (converterRunning()) closeAudioTrack();
  const char* suffix = "";
  if (kind == "image" || kind == "iso") {
    suffix = ".iso";
  } else if (isAudioKind(kind)) {
    suffix = ".wav";
  }
  if (isAudioKind(kind) && !noConverter) startConverter(kind);
  ++info_.tracks;
  currentTrack_ = joinPath(directory_, strprintf("track%03d%s", info_.tracks, suffix));
  currentTrackNumber_ = info_.tracks;
  trackKBytes_ = 0;
}

void Session::ensureDataTrack() {
  struct stat st;
  if (currentTrack_.empty() || ::lstat(currentTrack_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    createTrack("dir", false);
  }
}

void Session::checkLinks(const std::string& name) const {
  // The track itself first: a stale count could make a new track's name
  // meet an old linked track, and nothing may be written through that.
  struct stat st;
  if (::lstat(currentTrack_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw Refusal(Refusal::Code::kNameContainsLink);
  }
  std::string path = currentTrack_;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    if (component == "..") throw Refusal(Refusal::Code::kNameLeavesSession);
    path = joinPath(path, component);
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Refusal(Refusal::Code::kNameContainsLink);
    }
  }
}

void Session::putFileStart(const std::string& name) {
  if (uploadFd_) putFileEnd(-1, 0);
  ensureDataTrack();
  checkLinks(name);
  uploadPath_ = joinPath(currentTrack_, name);
  sums_.removeUnder(sumKey(uploadPath_));
  dropEntriesAt(uploadPath_);
  store_.removeTree(uploadPath_, false);
  addEntries(missingAlong(uploadPath_));
  makeDirs(parentOf(uploadPath_));
  uploadFd_.reset(::open(uploadPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!uploadFd_) {
    Log::get().info("Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  uploadSum_.emplace();
  uploadSumBroken_ = false;
  ++info_.files;
}

void Session::putFileContinue(ByteSource& source, int64_t n) {
  if (!uploadFd_) {
    skipInput(source, n);
    Log::get().info("Session::putFileContinue: no open file");
    throw Refusal(Refusal::Code::kNoOpenFile);
  }
  int64_t remaining = n;
  try {
    copy2(source, uploadFd_.get(), n, &remaining, uploadSum_ ? &*uploadSum_ : nullptr);
  } catch (...) {
    // What the file holds now is not known byte for byte: no checksum.
    uploadSumBroken_ = true;
    skipInput(source, remaining);
    throw;
  }
}

void Session::putFileEnd(int mode, time_t time) {
  if (!uploadFd_) return;
  FileSum sum;
  struct stat st;
  sum.size = ::fstat(uploadFd_.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (uploadSum_ && !uploadSumBroken_ && uploadSum_->size() == sum.size) sum.sha256 = uploadSum_->finish();
  sums_.set(sumKey(uploadPath_), sum);
  uploadSum_.reset();
  if (mode >= 0) {
    // Permission bits only: a spool file is never set-user-id, set-group-id
    // or sticky, whatever the client asks.
    ::fchmod(uploadFd_.get(), static_cast<mode_t>(mode) & 0777);
    struct timespec times[2] = {{time, 0}, {time, 0}};
    ::futimens(uploadFd_.get(), times);
  }
  uploadFd_.reset();
}

void Session::putFile(ByteSource& source, const std::string& name, int64_t n, int mode, time_t time) {
  try {
    putFileStart(name);
  } catch (...) {
    skipInput(source, n);
    throw;
  }
  const int sizeBefore = info_.sizeInKBytes;
  try {
    putFileContinue(source, n);
  } catch (...) {
    // A file that did not arrive whole is not kept: it would be burnt, and
    // counted, as if it had been stored.
    const std::string partial = uploadPath_;
    uploadFd_.reset();
    uploadSum_.reset();
    sums_.removeUnder(sumKey(partial));
    if (::unlink(partial.c_str()) != 0) Log::get().info("Session::putFile: cannot remove " + partial);
    --info_.files;
    // The store let go of nothing it counted for the removed file yet.
    store_.releaseKBytes(info_.sizeInKBytes - sizeBefore);
    info_.sizeInKBytes = sizeBefore;
    throw;
  }
  putFileEnd(mode, time);
}

void Session::addEntries(int64_t n) {
  if (n <= 0) return;
  int64_t limit = static_cast<int64_t>(store_.config().maxMBytesPerSession) * 1024;
  if (info_.sizeInKBytes + (entries_ + n) * Store::kKBytesPerEntry > limit)
    throw Refusal(Refusal::Code::kSessionTooBig);
  store_.chargeEntries(n);
  entries_ += n;
}

void Session::dropEntriesAt(const std::string& path) {
  int64_t n = Store::countEntries(path);
  if (n <= 0) return;
  store_.adjustEntries(-n);
  entries_ -= n;
}

int64_t Session::missingAlong(const std::string& path) const {
  int64_t n = 0;
  for (std::string p = path; p.size() > directory_.size() && !pathExists(p); p = parentOf(p)) ++n;
  return n;
}

void Session::checkSessionSize(int64_t n) const {
  int64_t limit = static_cast<int64_t>(store_.config().maxMBytesPerSession) * 1024;
  if (info_.sizeInKBytes + kBytesFor(n) > limit) throw Refusal(Refusal::Code::kSessionTooBig);
}

std::string Session::sumKey(const std::string& path) const {
  return path.size() > directory_.size() ? path.substr(directory_.size() + 1) : std::string();
}

void Session::copy2(ByteSource& source, int fd, int64_t n, int64_t* remaining, Sha256Stream* digest) {
  *remaining = n;
  checkSessionSize(n);
  if (fd < 0) throw Exception("Session::copy2: fd == -1");
  // Uploads side by side that do not all fit: the ones that came first get
  // their room, a later one is refused before its first byte, not each of
  // them halfway.
  Store::Reservation room = store_.reserve(n);
  if (n >= kMemoryPiece && source.canSplice()) {
    UploadPipe pipe;
    std::optional<UploadPipe> tap;
    if (digest) tap.emplace();
    // A pipe held down to a page or two by the user's pipe limits would
    // cost an admission per page: memory is cheaper then. The digest's tap
    // must hold whatever the first pipe does, so that one tee(2) copies it.
    if (pipe.capacity() >= kMemoryPiece && (!tap || tap->capacity() >= pipe.capacity())) {
      spliceCopy(source, pipe, tap ? &*tap : nullptr, fd, remaining, room, digest);
      return;
    }
  }
  memoryCopy(source, fd, remaining, room, digest);
}

void Session::spliceCopy(ByteSource& source, UploadPipe& pipe, UploadPipe* tap, int fd, int64_t* remaining,
                         Store::Reservation& room, Sha256Stream* digest) {
  // Each piece is what the socket has ready, up to the pipe's room: waiting
  // for a full pipe before writing stalls the sender.
  const size_t pieceMax = std::min(pipe.capacity(), UploadPipe::kWanted);
  const int64_t total = *remaining;
  std::string seen;  // the digest's copy of a piece
  while (*remaining > 0) {
    size_t got =
        source.spliceSome(pipe.writeFd(), static_cast<size_t>(std::min<int64_t>(*remaining, pieceMax)));
    if (got == 0) throw Exception("unexpected end of inStream");
    *remaining -= static_cast<int64_t>(got);
    admitPiece(total, *remaining, got, room);
    if (digest && tap) {
      spliceDigested(pipe, *tap, got, fd, *digest, seen);
    } else {
      store_.spliceAdmitted(pipe.readFd(), got, fd);
    }
  }
}

namespace {

/// Reads n bytes that are known to be in the pipe.
void readPiped(int pipeFd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::read(pipeFd, buf + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw Exception("unknown error");  // the pipe held less than it took
    done += static_cast<size_t>(k);
  }
}

}  // namespace

void Session::spliceDigested(UploadPipe& pipe, UploadPipe& tap, size_t got, int fd, Sha256Stream& digest,
                             std::string& buffer) {
  // The bytes stay in the pipe for the file; the digest reads a copy of
  // them that tee(2) put into the tap, not the spool file afterwards.
  if (buffer.size() < got) buffer.resize(got);
  ssize_t teed;
  do {
    teed = ::tee(pipe.readFd(), tap.writeFd(), got, 0);
  } while (teed < 0 && errno == EINTR);
  const size_t copied = teed > 0 ? static_cast<size_t>(teed) : 0;
  readPiped(tap.readFd(), buffer.data(), copied);
  digest.update(buffer.data(), copied);
  if (copied == got) {
    store_.spliceAdmitted(pipe.readFd(), got, fd);
    return;
  }
  // A short copy (tee counts the pipe's buffers, not its bytes): the piece
  // goes through memory, where the digest takes the rest of it.
  readPiped(pipe.readFd(), buffer.data(), got);
  digest.update(buffer.data() + copied, got - copied);
  store_.writeAdmitted(buffer.data(), got, fd);
}

void Session::memoryCopy(ByteSource& source, int fd, int64_t* remaining, Store::Reservation& room,
                         Sha256Stream* digest) {
  if (*remaining <= 0) return;
  const int64_t total = *remaining;
  const size_t size = static_cast<size_t>(std::min<int64_t>(total, kMemoryPiece));
  std::unique_ptr<char[]> buf(new char[size]);
  while (*remaining > 0) {
    // Whole pieces (a TLS stream hands out a record at a time).
    size_t want = static_cast<size_t>(std::min<int64_t>(*remaining, size));
    size_t got = 0;
    while (got < want) {
      size_t k = source.readSome(buf.get() + got, want - got);
      if (k == 0) break;
      got += k;
    }
    *remaining -= static_cast<int64_t>(got);
    // What arrived before the input ended is kept.
    if (got > 0) {
      admitPiece(total, *remaining, got, room);
      store_.writeAdmitted(buf.get(), got, fd);
      if (digest) digest->update(buf.get(), got);
    }
    if (got < want) throw Exception("unexpected end of inStream");
  }
}

void Session::admitPiece(int64_t total, int64_t remaining, size_t got, Store::Reservation& room) {
  // The upload counts its length so far rounded up to KiB, however the
  // connection split it: the count that whole 16 KiB blocks always gave.
  int64_t done = total - remaining;
  int64_t kBytes = kBytesFor(done) - kBytesFor(done - static_cast<int64_t>(got));
  room.admit(got, kBytes);
  info_.sizeInKBytes += static_cast<int>(kBytes);
}

void Session::copy(const char* bytes, size_t n, int fd) {
  checkSessionSize(static_cast<int64_t>(n));
  if (fd < 0) throw Exception("Session::copy: fd == -1");
  store_.admit(n);
  info_.sizeInKBytes += static_cast<int>(kBytesFor(static_cast<int64_t>(n)));
  trackKBytes_ += kBytesFor(static_cast<int64_t>(n));
  store_.writeAdmitted(bytes, n, fd);
}

void Session::mkdir(const std::string& name, int /*mode*/, time_t time) {
  // The client's mode is not used: the spool keeps every directory 0700.
  ensureDataTrack();
  checkLinks(name);
  std::string path = joinPath(currentTrack_, name);
  addEntries(missingAlong(path));
  makeDirs(path);
  setTimes(path, time);
}

void Session::remove(const std::string& name) {
  ensureDataTrack();
  checkLinks(name);
  std::string path = joinPath(currentTrack_, name);
  addEntries(missingAlong(parentOf(path)));
  makeDirs(parentOf(path));
  dropEntriesAt(path);
  sums_.removeUnder(sumKey(path));
  store_.removeTree(path, false);
}

void Session::linkFile(const std::string& source, const std::string& name) {
  ensureDataTrack();
  checkLinks(name);
  std::string target = joinPath(currentTrack_, name);
  addEntries(missingAlong(target));
  makeDirs(parentOf(target));
  if (::symlink(source.c_str(), target.c_str()) != 0) throw Exception("cannot link file");
  sums_.removeUnder(sumKey(target));
  sumLinked(source, sumKey(target), 0);
}

void Session::sumLinked(const std::string& path, const std::string& key, int depth) {
  // Links are followed as the image tool follows them; the depth ends a
  // loop of links between directories.
  constexpr int kMaxDepth = 32;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxDepth) return;
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
      if (!dir) return;
      while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
    }
    for (const std::string& name : names) sumLinked(path + "/" + name, key + "/" + name, depth + 1);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  FileSum sum;
  sum.linked = true;
  sum.size = static_cast<long long>(st.st_size);
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in) {
    Sha256Stream digest;
    std::vector<char> buf(kMemoryPiece);
    ssize_t n;
    while ((n = ::read(in.get(), buf.data(), buf.size())) > 0)
      digest.update(buf.data(), static_cast<size_t>(n));
    if (n == 0) {
      sum.size = digest.size();
      sum.sha256 = digest.finish();
    }
  }
  sums_.set(key, sum);
}

void Session::storeTrackData(ByteSource& source, int64_t n) {
  // No link is followed: a linked track is the export directory's file and
  // must not grow by a "continue". Appended by a seek, not O_APPEND, which
  // splice(2) refuses; this thread is the track's only writer.
  UniqueFd fd;
  if (!currentTrack_.empty()) {
    try {
      addEntries(missingAlong(currentTrack_));
    } catch (...) {
      skipInput(source, n);
      throw;
    }
    fd.reset(::open(currentTrack_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd && ::lseek(fd.get(), 0, SEEK_END) < 0) fd.reset();
  }
  if (!fd) {
    skipInput(source, n);
    throw Exception("cannot store track");
  }
  if (converterRunning()) {
    convertTrackData(source, n, fd.get());
    return;
  }
  int64_t remaining = n;
  try {
    copy2(source, fd.get(), n, &remaining, nullptr);
  } catch (...) {
    skipInput(source, remaining);
    throw;
  }
}

void Session::refuseUnlessDiscImage() {
  // The standard identifier of the first volume descriptor, in sector 16.
  static constexpr off_t kSignatureAt = 16 * 2048 + 1;
  static const char* const kKnown[] = {"CD001", "BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02"};
  UniqueFd fd(::open(currentTrack_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;  // nothing stored: nothing to judge
  struct stat st;
  char id[5] = {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd.get(), id, sizeof id, kSignatureAt) == static_cast<ssize_t>(sizeof id)) {
    for (const char* known : kKnown)
      if (std::memcmp(id, known, sizeof id) == 0) return;
  }
  const int64_t kBytes = kBytesFor(st.st_size);
  fd.reset();
  ::unlink(currentTrack_.c_str());
  info_.sizeInKBytes -= static_cast<int>(kBytes);
  store_.releaseKBytes(kBytes);
  --info_.tracks;
  currentTrack_.clear();
  currentTrackNumber_ = info_.tracks;
  throw Refusal(Refusal::Code::kNotDiscImage);
}

void Session::linkTrack(const std::string& source, const std::string& kind) {
  bool convert = kind == "mp3" || kind == "ogg" || (kind == "wav" && !isCdQualityWav(source));
  if (convert) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0) {
      throw Exception("Cannot open track " + source + " on the server");
    }
    createTrack(kind, false);
    FdByteSource bytes(in.get());
    storeTrackData(bytes, static_cast<int64_t>(st.st_size));
    return;
  }
  createTrack(kind, true);
  addEntries(missingAlong(currentTrack_));
  if (::symlink(source.c_str(), currentTrack_.c_str()) != 0) {
    throw Exception("Cannot open track " + source + " on the server");
  }
  if (!isAudioKind(kind)) return;
  try {
    keepTags(currentTrackNumber_, fileTags(source, kind));
  } catch (const Exception& e) {
    Log::get().info("Session::linkTrack: " + e.message());  // the track stays, without its text
  }
}

std::optional<std::string> Session::firstTrack() {
  if (converterRunning()) closeAudioTrack();
  currentTrackNumber_ = 0;
  return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory_.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  while (struct dirent* entry = ::readdir(dir.get())) {
    int number = 0;
    if (sscanf(entry->d_name, "track%d", &number) != 1 || number != currentTrackNumber_ + 1) {
      continue;
    }
    std::string path = joinPath(directory_, entry->d_name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    currentTrack_ = path;
    ++currentTrackNumber_;
    return path;
  }
  return std::nullopt;
}

}  // namespace kelvane
