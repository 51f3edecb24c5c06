// Session: one user's disc project, a directory in the spool directory with
// its info file, numbered tracks and the upload in progress. Made by
// Store::createSession and owned by the connection (Server) that opened it;
// used only by that connection's thread, so its fields need no lock. Every
// piece of upload data is admitted by the Store before it is written, from
// the room its upload's announced size holds; every entry made in the
// session (directory, file, link) is counted by the Store as well.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/Sha256Stream.h"
#include "base/UniqueFd.h"
#include "engine/CdText.h"
#include "store/FileSums.h"
#include "store/SessionCdText.h"
#include "store/SessionInfo.h"
#include "store/Store.h"

namespace kelvane {

class AudioTagCapture;
class AudioToWAV;
class ByteSource;
class UploadPipe;

class Session {
 public:
  /// Opens the session directory path (reads its info file) or, when it
  /// does not exist, creates it with an empty info file. Throws
  /// "internal error: Cannot read sessionInfo." or
  /// "internal error: Cannot create infofile.". Called under the store lock.
  Session(Store& store, int connection, std::string dirName, std::string path);
  /// Finishes an audio track, closes the upload file, writes the info file,
  /// unregisters from the store and, with removeSessions, deletes the
  /// directory.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& name() const { return name_; }  // owner "-" name
  const std::string& directory() const { return directory_; }
  int connection() const { return connection_; }
  int files() const { return info_.files; }
  int tracks() const { return info_.tracks; }
  int sizeInKBytes() const { return info_.sizeInKBytes; }
  /// The checksums of the session's files (uploaded, or linked when the
  /// link was made), by their paths in the session directory.
  const FileSums& sums() const { return sums_; }
  /// Path of the track uploads go to, empty when there is none.
  const std::string& currentTrack() const { return currentTrack_; }

  // Uploads into the current data track. Names are relative to the track;
  // the caller has refused ".." components. A refused upload skips its bytes.
  void putFile(ByteSource& source, const std::string& name, int64_t n, int mode, time_t time);
  void putFileStart(const std::string& name);
  void putFileContinue(ByteSource& source, int64_t n);
  /// Closes the upload file; with mode >= 0 sets its mode and both times.
  void putFileEnd(int mode, time_t time);
  void mkdir(const std::string& name, int mode, time_t time);
  void remove(const std::string& name);
  /// A symbolic link at name to source (a path in the export directory).
  /// The linked file (every file of a linked directory) is read once for
  /// its checksum.
  void linkFile(const std::string& source, const std::string& name);

  // Tracks.
  /// Starts track number tracks + 1 of kind ("dir", "image"/"iso", "wav",
  /// "mp3", "ogg", other); nothing is created on disk yet.
  void createTrack(const std::string& kind, bool noConverter);
  /// Appends n bytes from source to the current track (through the
  /// converter for audio tracks). Throws "cannot store track".
  void storeTrackData(ByteSource& source, int64_t n);
  /// A track made from source (a path in the export directory): a link, or
  /// a converted copy for audio that is not CD quality.
  void linkTrack(const std::string& source, const std::string& kind);
  /// Refuses (kNotDiscImage) and removes the current track, just uploaded
  /// whole as an image, when it bears no volume recognition at 32769 (an
  /// ISO 9660 "CD001" or an ECMA-167/UDF descriptor): a photo or an archive
  /// would otherwise be written as a disc nothing can read.
  void refuseUnlessDiscImage();
  /// Removes the current audio track and takes back what it counted (a
  /// track its converter refused).
  void dropRefusedTrack();
  /// The tracks in number order; nullopt after the last (a gap ends it).
  std::optional<std::string> firstTrack();
  std::optional<std::string> nextTrack();

  // CD-TEXT (store/SessionAudio.cc): set by the client or read from the
  // audio tracks' own tags when each track is finished.
  /// Sets (or with empty text takes back) one field; track is the track
  /// number for a track's field. Throws "cannot write ..." when the file
  /// cannot be written.
  void setCdText(SessionCdText::Field field, int track, const std::string& utf8);
  /// The text for the session's tracks as they stand (the current audio
  /// track's tags are read once it is finished, firstTrack finishes it).
  CdText cdText() const;

  /// Appends n bytes held in memory (converter output) to fd.
  void copy(const char* bytes, size_t n, int fd);

 private:
  void ensureDataTrack();
  void checkLinks(const std::string& name) const;
  /// Copies n bytes from source to fd, each piece admitted by the store
  /// first: spliced through a pipe when the source allows it and the upload
  /// is large, else read through memory. *remaining tells the caller how
  /// much is still to be skipped when it throws.
  /// The room for all n bytes is held in the store before the first is
  /// read (refused at once when there is none). Every byte written is
  /// also given to digest, when there is one.
  void copy2(ByteSource& source, int fd, int64_t n, int64_t* remaining, Sha256Stream* digest);
  /// tap: a second pipe of at least the first's room, through which the
  /// digest sees the bytes (tee(2)); none without a digest.
  void spliceCopy(ByteSource& source, UploadPipe& pipe, UploadPipe* tap, int fd, int64_t* remaining,
                  Store::Reservation& room, Sha256Stream* digest);
  void memoryCopy(ByteSource& source, int fd, int64_t* remaining, Store::Reservation& room,
                  Sha256Stream* digest);
  /// Writes the got bytes in pipe to fd, the digest taking them from tap.
  void spliceDigested(UploadPipe& pipe, UploadPipe& tap, size_t got, int fd, Sha256Stream& digest,
                      std::string& buffer);
  /// The checksums of what a link at key (a path in the session) shows:
  /// the file at path, or every file under the directory at path.
  void sumLinked(const std::string& path, const std::string& key, int depth);
  /// path (under the session directory) as a key of the sums.
  std::string sumKey(const std::string& path) const;
  /// Has the store admit a piece of got bytes from room, of which total -
  /// remaining bytes of an upload of total bytes are now taken, and counts it.
  void admitPiece(int64_t total, int64_t remaining, size_t got, Store::Reservation& room);
  void checkSessionSize(int64_t n) const;
  /// Counts n entries about to be made in the session (the store's
  /// kKBytesPerEntry each); throws "session to big" when they would take
  /// the session past maxMBytesPerSession, or the store's refusal.
  void addEntries(int64_t n);
  /// The entries under path (path itself included) are about to go.
  void dropEntriesAt(const std::string& path);
  /// How many of path and the directories above it, up to the session
  /// directory, do not exist yet.
  int64_t missingAlong(const std::string& path) const;

  // Audio side (store/SessionAudio.cc): conversion of audio tracks to CD
  // audio WAV while they arrive.
  bool converterRunning() const;
  /// Starts the converter for "wav", "mp3" or "ogg".
  void startConverter(const std::string& kind);
  /// Finishes the current audio track (its WAV header) and drops the converter.
  void closeAudioTrack();
  /// Feeds n bytes from source through the converter, appending its output
  /// to fd with copy(). A track the converter refused is removed again,
  /// but for one that is no audio of its kind (Refusal kNotAudio).
  void convertTrackData(ByteSource& source, int64_t n, int fd);
  /// Keeps the tags of track (what is known of it goes when there are none).
  void keepTags(int track, const AudioTags& tags);
  /// The tags of an audio file of kind on the server (a linked track).
  static AudioTags fileTags(const std::string& path, const std::string& kind);
  /// Replaces the session's CD-TEXT file (counted as an entry when new).
  void writeCdText(const SessionCdText& text);
  /// True when path is a WAV file of 2 channels, 16 bits, 44100 Hz.
  static bool isCdQualityWav(const std::string& path);

  struct ConverterDeleter {
    void operator()(AudioToWAV* converter) const;
  };

  Store& store_;
  const int connection_;
  const std::string name_;
  const std::string directory_;
  UniqueFd uploadFd_;
  std::string uploadPath_;
  std::string currentTrack_;
  int currentTrackNumber_ = 0;
  int64_t trackKBytes_ = 0;  // counted for the current track's converter output
  int64_t entries_ = 0;      // entries the store counts for the session
  SessionInfo info_;
  FileSums sums_;
  bool sumsStored_ = false;                // the session directory holds a sums file
  std::optional<Sha256Stream> uploadSum_;  // of the upload file, while it is open
  bool uploadSumBroken_ = false;           // a piece of the upload failed
  std::unique_ptr<AudioToWAV, ConverterDeleter> converter_;
  struct CaptureDeleter {
    void operator()(AudioTagCapture* capture) const;
  };
  std::string converterKind_;                                    // "wav", "mp3", "ogg" while converter_ runs
  std::unique_ptr<AudioTagCapture, CaptureDeleter> tagCapture_;  // with converter_
};

}  // namespace kelvane
