/*
 * Interprets a command line that shows or changes the stored state of the simulated drives. run
 * looks the command up in a table and hands its handler the drive set, the remaining words and a
 * single reading of the clock. Handlers take their words off Args in command line order and change
 * a drive inside DriveSet::update. A UsageError ends the program with status 2, an Exception with
 * 1. The data tracks of a disc share one image file at their sector positions, while an audio
 * track has a raw PCM file of its own; insert writes this layout and export reads it back.
 */
#include "vdrive/VdriveControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "base/Utf8Text.h"
#include "vdrive/DriveLock.h"
#include "vdrive/DriveSet.h"
#include "vdrive/WavFile.h"

namespace kelvane::vdrive {

namespace {

constexpr int kDataSector = 2048;
// An audio sector holds 1/75 s of 44100 Hz 16 bit stereo sound: 44100 * 4 / 75 = 2352 bytes.
constexpr int kAudioSector = 2352;

// A command line that makes no sense: exit status 2 and a pointer to the usage.
struct UsageError {
  std::string text;
};

// A cursor over the command line words that moves forward only. It keeps a reference, so the
// vector must outlive it.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : args_(args) {}
  bool done() const { return pos_ >= args_.size(); }
  // Must not be called once done() is true; there is no word to return then.
  const std::string& peek() const { return args_[pos_]; }
  std::string next(const char* what) {
    if (done()) throw UsageError{std::string("missing ") + what};
    return args_[pos_++];
  }
  // Consumes the current word only when it matches, so a chain of option() calls can try one name
  // after another. It does not look ahead: an option counts only where the cursor stands.
  bool option(const char* name) {
    if (!done() && args_[pos_] == name) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Called when a command has taken all it understands, so that a surplus word is an error instead
  // of being ignored.
  void end() {
    if (!done()) throw UsageError{"unexpected argument '" + args_[pos_] + "'"};
  }

 private:
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
};

// Accepts the text only if strtoll uses all of it: "12x" and "" are refused. In base 16 "3A" gives
// 58. The bounds are inclusive, and callers rely on them when they narrow the result to int or
// long.
long long number(const std::string& text, const char* what, long long min, long long max, int base = 10) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  long long n = strtoll(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < min || n > max)
    throw UsageError{std::string(what) + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'"};
  return n;
}

// Returns -1 for "always". Typed counts start at 1, because 0 in a fault's counter means that the
// fault is off.
int times(Args& a) {
  std::string t = a.next("the number of times");
  if (t == "always") return -1;
  return static_cast<int>(number(t, "--times", 1, 1000000));
}

void print(const std::string& text) { fputs(text.c_str(), stdout); }

// Copies exactly the given number of bytes between explicit offsets, leaving both files' own
// positions alone. The name appears in error messages only.
void copyRange(int from, long long fromOffset, int to, long long toOffset, long long bytes,
               const std::string& name) {
  std::vector<char> buf(1 << 20);
  long long done = 0;
  while (done < bytes) {
    // The last piece is cut to what remains: 2.5 MiB is asked for as 1, 1 and 0.5 MiB when no read
    // comes up short.
    size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), bytes - done));
    ssize_t n = pread(from, buf.data(), want, fromOffset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception::fromErrno("cannot read " + name);
    // A source shorter than promised must stop the copy here; done would no longer grow and the
    // loop would not end.
    if (n == 0) throw Exception(name + " ended early");
    ssize_t w = pwrite(to, buf.data(), static_cast<size_t>(n), toOffset + done);
    if (w != n) throw Exception::fromErrno("cannot write the copy of " + name);
    done += n;
  }
}

UniqueFd openRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Exception::fromErrno("cannot open " + path);
  return fd;
}

// Without truncate an existing file keeps its contents, which is what lets several data sessions
// be added to one image.
UniqueFd openWrite(const std::string& path, bool truncate) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644));
  if (!fd) throw Exception::fromErrno("cannot create " + path);
  return fd;
}

long long fileSize(int fd, const std::string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0) throw Exception::fromErrno("cannot stat " + name);
  return st.st_size;
}

// Joins a part for each active fault. A counter is active when it is not 0, so the negative
// "always" counts as well; now is needed because becoming ready is stored as a point in time.
std::string faultText(const VirtualDrive& d, long now) {
  auto count = [](int t) { return t < 0 ? std::string("always") : strprintf("%d more", t); };
  const Faults& f = d.faults;
  std::string s;
  if (f.sense.times != 0)
    s += strprintf("sense %X/%02X/%02X (", f.sense.key, f.sense.code, f.sense.qualifier) + f.sense.text +
         ") on " + f.sense.on + (f.sense.on == "write" ? strprintf(" at %d%%", f.sense.atPercent) : "") +
         ", " + count(f.sense.times) + "; ";
  if (f.mayNotFit != 0) s += "may-not-fit, " + count(f.mayNotFit) + "; ";
  if (f.noRoom != 0) s += "no-room, " + count(f.noRoom) + "; ";
  if (f.crashTimes != 0)
    s += strprintf("crash at %d%% with signal %d, ", f.crashAt, f.crashSignal) + count(f.crashTimes) + "; ";
  if (d.readyAt > now) s += strprintf("becoming ready for %ld s; ", d.readyAt - now);
  if (s.empty()) return "none";
  // Each part ends in "; ", so the last two characters are cut off.
  return s.substr(0, s.size() - 2);
}

void listDrive(const DriveSet& set, int i) {
  long now = DriveSet::now();
  VirtualDrive d = set.read(i);
  print(strprintf("drive %d: %s %s '%s' '%s' '%s' (/dev/sr%d)\n", i, d.address.c_str(),
                  d.role == Role::Writer ? "writer" : "reader", d.vendor.c_str(), d.model.c_str(),
                  d.revision.c_str(), d.index));
  print(std::string("  tray:      ") + (d.trayOpen ? "open" : "closed") + "\n");
  if (!d.disc) {
    print("  medium:    none\n");
  } else {
    const Disc& disc = *d.disc;
    print(
        "  medium:    " + disc.describe() +
        strprintf(", %ld of %ld sectors used (serial %ld)\n", disc.usedBlocks(), disc.capacity, disc.serial));
    // Track numbers are the positions in the list plus one, and the last sector shown is
    // inclusive: start 0 with 10 blocks prints 0-9.
    for (size_t t = 0; t < disc.tracks.size(); ++t) {
      const DiscTrack& tr = disc.tracks[t];
      print(strprintf("    track %zu: session %d, %s, sectors %ld-%ld, %lld bytes", t + 1, tr.session,
                      tr.audio ? "audio" : "data", tr.start, tr.start + tr.blocks - 1, tr.bytes) +
            (tr.audio ? "  " + d.discDir() + "/" + tr.file : std::string()) + "\n");
      // CD-TEXT is held as ISO 8859-1 and converted only for display; exportDisc writes the stored
      // bytes unchanged.
      if (!tr.title.empty() || !tr.performer.empty())
        print("      cd-text: title '" + latin1ToUTF8(tr.title) + "', performer '" +
              latin1ToUTF8(tr.performer) + "'\n");
    }
    if (!disc.albumTitle.empty() || !disc.albumPerformer.empty())
      print("  cd-text:   album '" + latin1ToUTF8(disc.albumTitle) + "', performer '" +
            latin1ToUTF8(disc.albumPerformer) + "'\n");
    // The image path is shown only if a data track exists, since audio tracks live in files of
    // their own.
    bool data = false;
    for (const DiscTrack& tr : disc.tracks) data = data || !tr.audio;
    if (data) {
      print("  image:     " + d.imagePath() + "\n");
      if (disc.sessions() > 1)
        print(
            strprintf("             (last session: isoinfo -i IMAGE -T %ld -l)\n", disc.lastSessionStart()));
    }
  }
  if (d.role == Role::Writer) {
    std::string feed =
        d.autoFeed == MediumKind::None
            ? std::string("off")
            : std::string(mediumName(d.autoFeed)) + strprintf(" %d s after the tray opens", d.autoFeedDelay);
    // feedAt is an absolute time, with 0 for nothing pending. One that has passed but was not
    // acted on yet shows as due in 0 s.
    if (d.feedAt > 0 && d.autoFeed != MediumKind::None)
      feed += strprintf(" (due in %ld s)", std::max(0L, d.feedAt - now));
    print("  auto-feed: " + feed + "\n");
  }
  // Stands outside the writer block because readers can have auto-close too. It is left out while
  // auto-feed is on, as that takes precedence and uses the same delay and due time.
  if (d.autoClose && d.autoFeed == MediumKind::None)
    print(strprintf("  auto-close: %d s after the tray opens", d.autoFeedDelay) +
          (d.feedAt > 0 ? strprintf(" (due in %ld s)", std::max(0L, d.feedAt - now)) : std::string()) + "\n");
  print("  faults:    " + faultText(d, now) + "\n");
  if (d.busyPid != 0) print(strprintf("  busy:      %s (pid %d)\n", d.busyWhat.c_str(), d.busyPid));
  std::error_code ec;
  std::string removed;
  // With ec a missing directory gives an empty loop instead of an exception. The entry names are
  // the serials that export takes after --removed.
  for (const auto& e : std::filesystem::directory_iterator(d.dir() + "/" + VirtualDrive::kRemovedDir, ec))
    removed += " " + e.path().filename().string();
  if (!removed.empty()) print("  removed:  " + removed + "  (export DRIVE DIR --removed SERIAL)\n");
}

// Puts images and WAV files on a fresh disc: each image a session of its own,
// consecutive audio tracks one session together.
void writeContent(VirtualDrive& d, const std::vector<std::pair<bool, std::string>>& items, bool close) {
  // Works on the disc already in the drive, because the track files go to that drive's disc
  // directory.
  Disc& disc = *d.disc;
  MediumKind kind = disc.kind;
  if (kind == MediumKind::CdRom) disc.kind = MediumKind::CdR;  // lay it out as a recorder would
  bool previousAudio = false;
  for (const auto& [audio, path] : items) {
    UniqueFd in = openRead(path);
    long long size = fileSize(in.get(), path);
    DiscTrack t;
    t.audio = audio;
    // The same run-out is recorded for audio and data tracks, and it has to be set before t.end()
    // is compared with the capacity.
    t.runout = 2;
    // Only a WAV directly after another WAV joins its session. For WAV, WAV, image, WAV a new
    // session begins at the first, third and fourth item.
    bool newSession = !(audio && previousAudio);
    t.session = disc.sessions() + (newSession ? 1 : 0);
    // The start is worked out from the tracks already on the disc, so each track must be appended
    // before the next one is placed.
    t.start = disc.nextTrackStart(newSession);
    if (audio) {
      WavInfo w = WavFile::parse(in.get(), size, path);
      if (!w.cdAudio()) throw Exception(path + " is not 44100 Hz 16 bit stereo audio");
      t.bytes = w.dataBytes;
      // Rounds up to whole sectors: 2353 bytes take (2353 + 2351) / 2352 = 2. The exact length
      // stays in bytes, so that export can leave out the padding.
      t.blocks = static_cast<long>((w.dataBytes + kAudioSector - 1) / kAudioSector);
      // Counts data tracks as well: a WAV after one image becomes track02.pcm, in step with the
      // track numbers of the listing.
      t.file = strprintf("track%02zu.pcm", disc.tracks.size() + 1);
      UniqueFd out = openWrite(d.discDir() + "/" + t.file, true);
      copyRange(in.get(), w.dataOffset, out.get(), 0, w.dataBytes, path);
    } else {
      t.bytes = size;
      t.blocks = static_cast<long>((size + kDataSector - 1) / kDataSector);
      // The image must not be truncated, as it holds the sessions before this one. Each goes to
      // its start sector times 2048, and a gap between two sessions reads back as zeros.
      UniqueFd out = openWrite(d.imagePath(), false);
      copyRange(in.get(), 0, out.get(), static_cast<long long>(t.start) * kDataSector, size, path);
    }
    if (t.end() > disc.capacity) throw Exception(path + " does not fit on the medium");
    disc.tracks.push_back(t);
    previousAudio = audio;
  }
  // The real kind has to be back before the closed and formatted flags are derived. A CD-ROM ends
  // up closed whatever the options say.
  disc.kind = kind;
  disc.closed = close || kind == MediumKind::CdRom;
  // Content on an overwritable medium implies formatting, even if --formatted was not given.
  if (isOverwritable(kind) && !disc.blank()) disc.formatted = true;
}

// Takes a directory rather than a drive, so the disc in a drive and one taken out earlier are
// exported by the same code.
void exportDisc(const std::string& discDir, const std::string& target) {
  Disc disc = Disc::load(discDir);
  std::filesystem::create_directories(target);
  std::string image = discDir + "/" + Disc::kImageFile;
  for (size_t i = 0; i < disc.tracks.size(); ++i) {
    const DiscTrack& t = disc.tracks[i];
    std::string out;
    if (t.audio) {
      // Numbered by position on the disc, not among the audio tracks: an image followed by a WAV
      // gives session1.iso and track02.wav.
      out = target + strprintf("/track%02zu.wav", i + 1);
      UniqueFd in = openRead(discDir + "/" + t.file);
      UniqueFd o = openWrite(out, true);
      // The stored file is bare PCM, so a header made for its exact length comes first and the
      // samples are copied in behind it.
      std::string header = WavFile::cdHeader(t.bytes);
      if (pwrite(o.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        throw Exception::fromErrno("cannot write " + out);
      copyRange(in.get(), 0, o.get(), static_cast<long long>(header.size()), t.bytes, t.file);
      if (disc.hasCdText()) {
        // The text as the disc holds it (ISO 8859-1), in the form the
        // writing tool reads beside a track: the export can be burnt again.
        const std::string inf = target + strprintf("/track%02zu.inf", i + 1);
        std::string text = "# CD-TEXT of track " + std::to_string(i + 1) + " (ISO 8859-1)\n";
        text += "Albumtitle=\t'" + disc.albumTitle + "'\nAlbumperformer=\t'" + disc.albumPerformer + "'\n";
        text += "Tracktitle=\t'" + t.title + "'\nPerformer=\t'" + t.performer + "'\n";
        UniqueFd f = openWrite(inf, true);
        if (!writeAll(f.get(), text)) throw Exception::fromErrno("cannot write " + inf);
        print(inf + "\n");
      }
    } else {
      // A session's only data track is named after the session alone. With two of them the track
      // number is added, or the second file would overwrite the first.
      int inSession = 0;
      for (const DiscTrack& u : disc.tracks) inSession += !u.audio && u.session == t.session;
      out = target + (inSession == 1 ? strprintf("/session%d.iso", t.session)
                                     : strprintf("/session%d-track%02zu.iso", t.session, i + 1));
      UniqueFd in = openRead(image);
      UniqueFd o = openWrite(out, true);
      // Copies the recorded byte count, not whole sectors: a 3000 byte image that occupies two
      // sectors comes back as 3000 bytes.
      copyRange(in.get(), static_cast<long long>(t.start) * kDataSector, o.get(), 0, t.bytes, image);
    }
    print(out + "\n");
  }
  if (disc.tracks.empty()) print("the disc is blank: nothing to export\n");
}

// One command of the control program: the drive set, the words after the command name.
struct Command {
  DriveSet& set;
  Args& a;
  const std::string& name;
  long now;
  int keep;
  // Consumes a word, so it must be called at the point where the drive stands on the command line.
  int drive() { return set.require(a.next("a drive")); }
};

void listCommand(Command& c) {
  c.a.end();
  print("drives in " + c.set.dir() + ", speed " + (c.set.settings().realtime ? "realtime" : "fast") + "\n");
  for (int i = 0; i < c.set.count(); ++i) listDrive(c.set, i);
}

// The whole line is parsed and checked before update is called, so a mistyped option leaves the
// old medium where it is.
void insertCommand(Command& c) {
  int i = c.drive();
  MediumKind kind = parseMedium(c.a.next("a medium kind"));
  // parseMedium knows "none" as a valid kind, so it has to be refused separately.
  if (kind == MediumKind::None) throw UsageError{"insert needs a medium kind; use remove to take one out"};
  // Images and WAV files share one list because their order on the command line decides the track
  // order and the sessions. The flag is true for audio.
  std::vector<std::pair<bool, std::string>> items;
  bool closed = false, formatted = false;
  long capacity = 0;
  while (!c.a.done()) {
    if (c.a.option("--image"))
      items.emplace_back(false, c.a.next("an image file"));
    else if (c.a.option("--audio"))
      items.emplace_back(true, c.a.next("a WAV file"));
    else if (c.a.option("--closed"))
      closed = true;
    else if (c.a.option("--formatted"))
      formatted = true;
    else if (c.a.option("--capacity"))
      capacity = static_cast<long>(number(c.a.next("sectors"), "--capacity", 1000, 100000000));
    else
      throw UsageError{"unknown insert option '" + c.a.peek() + "'"};
  }
  if (formatted && !isOverwritable(kind))
    throw UsageError{"only a DVD+RW, DVD-RW or BD-RE can be --formatted"};
  c.set.update(i, [&](VirtualDrive& d) {
    Disc disc = d.freshDisc(kind, capacity);
    disc.formatted = formatted;
    // The disc must be in the drive first: writeContent fills d.disc, not the local copy.
    d.insert(disc, c.now, c.keep);
    writeContent(d, items, closed);
  });
}

void trayCommand(Command& c) {
  int i = c.drive();
  c.a.end();
  c.set.update(i, [&](VirtualDrive& d) {
    if (c.name == "remove")
      d.takeOut(c.keep);
    else if (c.name == "open")
      d.openTray(c.now);
    else
      d.closeTray(c.now);
  });
}

// Sets or turns off automatic loading for the named writers, or for all writers if none is named.
// Naming a reader is an error, while the default selection skips readers.
void autofeedCommand(Command& c) {
  std::string kindText = c.a.next("a medium kind or off");
  MediumKind kind = kindText == "off" ? MediumKind::None : parseMedium(kindText);
  int delay = 2;
  if (c.a.option("--delay")) delay = static_cast<int>(number(c.a.next("seconds"), "--delay", 0, 3600));
  std::vector<int> which;
  while (!c.a.done()) which.push_back(c.drive());
  if (which.empty())
    for (int i = 0; i < c.set.count(); ++i)
      if (c.set.read(i).role == Role::Writer) which.push_back(i);
  // Each drive has an update of its own, so when a later one turns out to be a reader, those
  // before it have already been handled.
  for (int i : which) {
    c.set.update(i, [&](VirtualDrive& d) {
      if (d.role != Role::Writer) throw Exception("auto-feed is for writers; " + d.address + " is a reader");
      d.autoFeed = kind;
      d.autoFeedDelay = delay;
      // A tray that is open already counts from now: at time 1000 with a delay of 2 the action is
      // due at 1002. Turning auto-feed off keeps a due time if auto-close still needs it; a closed
      // tray has none.
      d.feedAt = (kind != MediumKind::None || d.autoClose) && d.trayOpen ? c.now + delay : 0;
    });
  }
}

void autocloseCommand(Command& c) {
  std::string onOff = c.a.next("on or off");
  if (onOff != "on" && onOff != "off") throw UsageError{"autoclose takes on or off, not '" + onOff + "'"};
  int delay = 2;
  if (c.a.option("--delay")) delay = static_cast<int>(number(c.a.next("seconds"), "--delay", 0, 3600));
  std::vector<int> which;
  while (!c.a.done()) which.push_back(c.drive());
  if (which.empty())
    for (int i = 0; i < c.set.count(); ++i) which.push_back(i);
  for (int i : which) {
    c.set.update(i, [&](VirtualDrive& d) {
      d.autoClose = onOff == "on";
      // Auto-feed and auto-close share this delay, so setting it here also changes the one
      // auto-feed uses.
      d.autoFeedDelay = delay;
      // Turning auto-close off must not cancel a pending auto-feed, so the due time is dropped
      // only when neither is on or the tray is closed.
      d.feedAt = (d.autoClose || d.autoFeed != MediumKind::None) && d.trayOpen ? c.now + delay : 0;
    });
  }
}

void speedCommand(Command& c) {
  std::string mode = c.a.next("fast or realtime");
  c.a.end();
  if (mode != "fast" && mode != "realtime") throw UsageError{"speed is fast or realtime, not '" + mode + "'"};
  // Starts from the current settings, so that saving keeps the others, such as keepRemoved.
  Settings s = c.set.settings();
  s.realtime = mode == "realtime";
  c.set.saveSettings(s);
}

// Arms a fault in the drive's stored state. Its remaining words are parsed inside the update,
// since what is expected depends on the fault's name.
void faultCommand(Command& c) {
  int i = c.drive();
  std::string kind = c.a.next("a fault");
  c.set.update(i, [&](VirtualDrive& d) {
    Faults& f = d.faults;
    if (kind == "sense") {
      // Collected in a local value and stored whole at the end, so a bad option cannot leave a
      // mixture of old and new fields. The numbers are hexadecimal: code 3A is stored as 58.
      SenseFault s;
      s.key = static_cast<int>(number(c.a.next("the sense key"), "KEY", 0, 15, 16));
      s.code = static_cast<int>(number(c.a.next("the sense code"), "CODE", 0, 255, 16));
      s.qualifier = static_cast<int>(number(c.a.next("the qualifier"), "QUALIFIER", 0, 255, 16));
      s.text = c.a.next("the sense text");
      s.times = 1;
      while (!c.a.done()) {
        if (c.a.option("--on")) {
          s.on = c.a.next("write, blank or unit");
          if (s.on != "write" && s.on != "blank" && s.on != "unit")
            throw UsageError{"--on takes write, blank or unit, not '" + s.on + "'"};
        } else if (c.a.option("--at")) {
          s.atPercent = static_cast<int>(number(c.a.next("a percentage"), "--at", 0, 100));
        } else if (c.a.option("--times")) {
          s.times = times(c.a);
        } else {
          throw UsageError{"unknown sense option '" + c.a.peek() + "'"};
        }
      }
      f.sense = s;
    } else if (kind == "may-not-fit" || kind == "no-room") {
      int n = c.a.option("--times") ? times(c.a) : 1;
      c.a.end();
      (kind == "may-not-fit" ? f.mayNotFit : f.noRoom) = n;
    } else if (kind == "crash") {
      f.crashAt = static_cast<int>(number(c.a.next("a percentage"), "PERCENT", 0, 100));
      // Signal and count go back to their defaults with every crash command, so options of an
      // earlier one do not linger.
      f.crashSignal = 9;
      f.crashTimes = 1;
      while (!c.a.done()) {
        if (c.a.option("--signal"))
          f.crashSignal = static_cast<int>(number(c.a.next("a signal"), "--signal", 1, 31));
        else if (c.a.option("--times"))
          f.crashTimes = times(c.a);
        else
          throw UsageError{"unknown crash option '" + c.a.peek() + "'"};
      }
    } else if (kind == "becoming-ready") {
      int seconds = static_cast<int>(number(c.a.next("seconds"), "SECONDS", 0, 3600));
      c.a.end();
      // Stored as an end time, so it runs out by itself and needs no counter. With 0 seconds it
      // equals now, which faultText no longer reports.
      d.readyAt = c.now + seconds;
    } else {
      throw UsageError{"unknown fault '" + kind + "' (sense, may-not-fit, no-room, crash, becoming-ready)"};
    }
  });
}

void clearCommand(Command& c) {
  int i = c.drive();
  c.a.end();
  c.set.update(i, [&](VirtualDrive& d) {
    d.faults = Faults();
    // readyAt is kept in the drive, not in Faults, so resetting the faults alone would leave it
    // set.
    d.readyAt = 0;
  });
}

void exportCommand(Command& c) {
  int i = c.drive();
  std::string target = c.a.next("a target directory");
  std::string discDir = c.set.read(i).discDir();
  if (c.a.option("--removed")) {
    std::string serial = c.a.next("a serial");
    // Called for its check alone: the text becomes part of a path, so it has to parse as a number
    // from 1 to 1000000000.
    number(serial, "--removed", 1, 1000000000);
    discDir = c.set.driveDir(i) + "/" + VirtualDrive::kRemovedDir + "/" + serial;
  }
  c.a.end();
  // Held until the function returns, so it covers both the check for a disc and the copying.
  DriveLock lock(c.set.driveDir(i) + "/lock");
  struct stat st;
  // The medium file is what marks a directory as holding a disc, for one in the drive and for one
  // taken out.
  if (stat((discDir + "/" + Disc::kMediumFile).c_str(), &st) != 0)
    throw Exception("no disc in " + c.set.address(i) +
                    (discDir.find("/removed/") != std::string::npos ? " with that serial" : ""));
  exportDisc(discDir, target);
}

void imageCommand(Command& c) {
  int i = c.drive();
  c.a.end();
  VirtualDrive d = c.set.read(i);
  if (!d.disc) throw Exception("no disc in " + d.address);
  // Needs a disc but not a data track: a blank or audio disc gets a path too, although insert
  // creates the file only for --image.
  print(d.imagePath() + "\n");
}

void resetCommand(Command& c) {
  // A count that is not given falls back to its default, not to the present number: --writers 3
  // alone also resets the readers.
  int writers = DriveSet::kDefaultWriters, readers = DriveSet::kDefaultReaders;
  while (!c.a.done()) {
    if (c.a.option("--writers"))
      writers = static_cast<int>(number(c.a.next("a count"), "--writers", 0, DriveSet::kMaxDrives));
    else if (c.a.option("--readers"))
      readers = static_cast<int>(number(c.a.next("a count"), "--readers", 0, DriveSet::kMaxDrives));
    else
      throw UsageError{"unknown reset option '" + c.a.peek() + "'"};
  }
  c.set.reset(writers, readers);
}

// The commands by name; "remove", "open" and "close" share one.
struct CommandEntry {
  const char* name;
  void (*run)(Command&);
};
// run compares these names exactly. help is not among them because it is answered before a drive
// set is opened.
constexpr CommandEntry kCommands[] = {
    {"list", listCommand},           {"insert", insertCommand}, {"remove", trayCommand},
    {"open", trayCommand},           {"close", trayCommand},    {"autofeed", autofeedCommand},
    {"autoclose", autocloseCommand}, {"speed", speedCommand},   {"fault", faultCommand},
    {"clear", clearCommand},         {"export", exportCommand}, {"image", imageCommand},
    {"reset", resetCommand},
};

}  // namespace

// The sizes, delays and drive counts in this text are typed out, so they must be changed by hand
// along with the constants and defaults in the code.
std::string VdriveControl::usage() {
  return "Usage: kelvane-vdrive [--dir DIR] COMMAND [ARGUMENTS]\n"
         "Controls the simulated CD/DVD drives kept in DIR (default: $KELVANE_VDRIVE_DIR,\n"
         "else $HOME/vdrive; made with two writers and one reader on first use).\n"
         "A DRIVE is named by its address (0,1,0), its raw device (/dev/sr1) or its number (1).\n"
         "\n"
         "  list                         the drives, their trays and what is on each disc\n"
         "  insert DRIVE KIND [OPTIONS]  take out the old medium, put in a new one, close the tray\n"
         "      KIND is cd-r, cd-rw, dvd+r, dvd+rw, dvd-r, dvd-rw, dvd+r-dl, bd-r, bd-r-dl,\n"
         "      bd-re or cd-rom (a pressed master for a reader)\n"
         "      --image FILE             a data session holding the ISO image FILE (repeatable)\n"
         "      --audio WAV              an audio track from a 44.1 kHz 16 bit stereo WAV (repeatable)\n"
         "      --closed                 no further session may be written\n"
         "      --formatted              a formatted DVD+RW, DVD-RW or BD-RE\n"
         "      --capacity SECTORS       another size than the kind's own: 359847 sectors (CD),\n"
         "                               2295104 (DVD+), 2298496 (DVD-), 4173824 (DVD+R DL),\n"
         "                               12219392 (BD), 24438784 (BD DL)\n"
         "  remove DRIVE                 take the medium out; the tray stays open\n"
         "  open DRIVE, close DRIVE      open or close the tray\n"
         "  autofeed KIND|off [--delay SECONDS] [DRIVE...]\n"
         "                               a blank KIND is put in and the tray closed SECONDS\n"
         "                               (default 2) after a writer's tray opened (all writers\n"
         "                               unless drives are named)\n"
         "  autoclose on|off [--delay SECONDS] [DRIVE...]\n"
         "                               close an opened tray again after SECONDS (default 2), with\n"
         "                               the medium still in it (all drives unless drives are named;\n"
         "                               auto-feed takes precedence)\n"
         "  speed fast|realtime          write as fast as possible (default) or at the requested speed\n"
         "  fault DRIVE sense KEY CODE QUALIFIER TEXT [--on write|blank|unit] [--at PERCENT]\n"
         "                               report this sense error (hexadecimal numbers) when writing\n"
         "                               (default), blanking or testing for a disc (unit)\n"
         "  fault DRIVE may-not-fit      report that the data may not fit on the disc\n"
         "  fault DRIVE no-room          report too little room for another session\n"
         "  fault DRIVE crash PERCENT [--signal N]\n"
         "                               the writing tool kills itself (default SIGKILL) at PERCENT\n"
         "  fault DRIVE becoming-ready SECONDS\n"
         "                               the drive reports becoming ready for SECONDS\n"
         "      every fault but becoming-ready acts once; --times N|always changes that\n"
         "  clear DRIVE                  clear the drive's faults\n"
         "  export DRIVE DIR [--removed SERIAL]\n"
         "                               write session<N>.iso per data session and track<NN>.wav per\n"
         "                               audio track of the disc in DRIVE (or of one taken out)\n"
         "  image DRIVE                  print the path of the disc's data image (sectors at their\n"
         "                               disc positions, for mkisofs -M and isoinfo)\n"
         "  reset [--writers N] [--readers N]\n"
         "                               fresh drives (default 2 writers and 1 reader) and media\n"
         "  help                         this text\n";
}

int VdriveControl::run(const std::vector<std::string>& argv) {
  Args a(argv);
  try {
    std::string dir;
    // Recognised only before the command; after it, --dir is just another word for the handler.
    if (a.option("--dir")) dir = a.next("the directory after --dir");
    std::string command = a.next("a command");
    if (command == "help" || command == "--help" || command == "-h") {
      print(usage());
      return 0;
    }
    const CommandEntry* entry = nullptr;
    for (const CommandEntry& e : kCommands)
      if (command == e.name) entry = &e;
    if (entry == nullptr) throw UsageError{"unknown command '" + command + "'"};
    // Opened only once the command is known, because a first use creates the drives: help or a
    // mistyped command should not do that.
    DriveSet set(dir.empty() ? DriveSet::defaultDir() : dir);
    Command c{set, a, command, DriveSet::now(), set.settings().keepRemoved};
    entry->run(c);
    fflush(stdout);
    return 0;
  } catch (const UsageError& e) {
    // Flushed before the message is written, so that output printed so far comes first when both
    // streams go to the same place.
    fflush(stdout);
    fprintf(stderr, "kelvane-vdrive: %s\nRun \"kelvane-vdrive help\" for the commands.\n", e.text.c_str());
    return 2;
  } catch (const Exception& e) {
    fflush(stdout);
    fprintf(stderr, "kelvane-vdrive: %s\n", e.message().c_str());
    return 1;
  }
}

}  // namespace kelvane::vdrive
