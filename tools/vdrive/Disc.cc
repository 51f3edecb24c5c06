/*
 * Turns a simulated medium into a file of keys and back, and works out from its track list where
 * the next write may go. load and save mirror each other key for key, so a field added to one
 * needs the other. The position queries keep no totals: they go by the last entry of tracks, so
 * tracks must stay in disc order. nextWritable holds the rules for closed, damaged and
 * unrecordable media, and freeBlocks and nextTrackStart build on it.
 */
#include "vdrive/Disc.h"

#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Format.h"
#include "vdrive/KeyValueFile.h"

namespace kelvane::vdrive {

Disc::Disc(MediumKind kind_, long capacity_, long serial_)
    : kind(kind_), capacity(capacity_ > 0 ? capacity_ : defaultCapacity(kind_)), serial(serial_) {}

Disc Disc::load(const std::string& dir) {
  std::string path = dir + "/" + kMediumFile;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Exception("no medium description " + path);
  KeyValueFile f = KeyValueFile::read(path);
  Disc d;
  d.kind = parseMedium(f.get("kind", "none"));
  // kind has to be parsed first, since the fallback capacity depends on it.
  d.capacity = f.getInt("capacity", defaultCapacity(d.kind));
  d.serial = f.getInt("serial");
  d.formatted = f.getInt("formatted") != 0;
  d.closed = f.getInt("closed") != 0;
  d.damaged = f.getInt("damaged") != 0;
  d.albumTitle = f.get("cdtext.albumTitle");
  d.albumPerformer = f.get("cdtext.albumPerformer");
  long long n = f.getInt("tracks");
  if (n < 0 || n > 99) throw Exception(path + ": tracks must be 0..99");
  for (int i = 1; i <= n; ++i) {
    std::string p = strprintf("track%d.", i);
    DiscTrack t;
    t.session = static_cast<int>(f.getInt(p + "session", 1));
    t.audio = f.get(p + "mode", "data") == "audio";
    t.start = f.getInt(p + "start");
    t.blocks = f.getInt(p + "blocks");
    t.runout = static_cast<int>(f.getInt(p + "runout"));
    t.bytes = f.getInt(p + "bytes");
    t.file = f.get(p + "file");
    t.title = f.get(p + "title");
    t.performer = f.get(p + "performer");
    // A slash could lead out of the disc directory, where the track's PCM file belongs.
    if (t.file.find('/') != std::string::npos)
      throw Exception(path + ": " + p + "file must be a plain file name");
    d.tracks.push_back(t);
  }
  return d;
}

void Disc::save(const std::string& dir) const {
  KeyValueFile f;
  f.set("kind", mediumName(kind));
  f.setInt("capacity", capacity);
  f.setInt("serial", serial);
  f.setInt("formatted", formatted);
  f.setInt("closed", closed);
  f.setInt("damaged", damaged);
  if (!albumTitle.empty()) f.set("cdtext.albumTitle", albumTitle);
  if (!albumPerformer.empty()) f.set("cdtext.albumPerformer", albumPerformer);
  f.setInt("tracks", static_cast<long long>(tracks.size()));
  for (size_t i = 0; i < tracks.size(); ++i) {
    const DiscTrack& t = tracks[i];
    std::string p = strprintf("track%zu.", i + 1);
    f.setInt(p + "session", t.session);
    f.set(p + "mode", t.audio ? "audio" : "data");
    f.setInt(p + "start", t.start);
    f.setInt(p + "blocks", t.blocks);
    f.setInt(p + "runout", t.runout);
    f.setInt(p + "bytes", t.bytes);
    f.set(p + "file", t.file);
    if (!t.title.empty()) f.set(p + "title", t.title);
    if (!t.performer.empty()) f.set(p + "performer", t.performer);
  }
  f.write(dir + "/" + kMediumFile, "simulated medium (data sectors in disc.img)");
}

int Disc::sessions() const { return tracks.empty() ? 0 : tracks.back().session; }

// The scan runs from the front, so the first match opens the last session: with sessions 1, 2, 2
// it is the second entry.
long Disc::lastSessionStart() const {
  for (const DiscTrack& t : tracks)
    if (t.session == sessions()) return t.start;
  return 0;
}

long Disc::usedBlocks() const { return tracks.empty() ? 0 : tracks.back().end(); }

long Disc::nextWritable() const {
  if (closed || damaged || !isRecordable(kind)) return -1;
  if (tracks.empty()) return 0;
  long leadout = tracks.back().end();
  // Rounds up to a multiple of 16: an end at 1000 gives 1015 / 16 * 16 = 1008, and 1008 stays
  // 1008.
  if (isGrowisofsMedium(kind)) return (leadout + 15) / 16 * 16;
  // An end at 1002 gives 1002 + 11400 = 12402 after the first session, but 1002 + 6900 = 7902
  // after a later one.
  return leadout + (sessions() == 1 ? kFirstSessionGap : kLaterSessionGap);
}

long Disc::freeBlocks() const {
  long nwa = nextWritable();
  // A start at or past the capacity counts as full, so the result is not negative.
  if (nwa < 0 || nwa >= capacity) return 0;
  return capacity - nwa;
}

// A new session can yield -1, passed on from nextWritable. Within a session only the last track
// counts: an end at 1002 gives 1152.
long Disc::nextTrackStart(bool newSession) const {
  if (newSession) return nextWritable();
  return tracks.empty() ? 0 : tracks.back().end() + kTrackGap;
}

bool Disc::hasCdText() const {
  if (!albumTitle.empty() || !albumPerformer.empty()) return true;
  for (const DiscTrack& t : tracks)
    if (!t.title.empty() || !t.performer.empty()) return true;
  return false;
}

std::string Disc::describe() const {
  std::string s = mediumLabel(kind);
  if (isOverwritable(kind)) s += formatted ? ", formatted" : ", unformatted";
  // Tested before blank, so a damaged disc without tracks is reported as damaged.
  if (damaged) return s + ", damaged (an interrupted write or blank)";
  if (blank()) return s + ", blank";
  s += strprintf(", %d session%s, %zu track%s", sessions(), sessions() == 1 ? "" : "s", tracks.size(),
                 tracks.size() == 1 ? "" : "s");
  if (isRecordable(kind)) s += closed ? ", closed" : ", appendable";
  return s;
}

}  // namespace kelvane::vdrive
