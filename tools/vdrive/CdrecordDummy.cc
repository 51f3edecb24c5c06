/*
 * Acts out a cdrecord command line on simulated drives: the arguments become one action, which
 * prints the text callers parse and reads or changes the state held in the drive set. A write
 * opens its tracks, prints the plan, counts down and marks the drive busy, then moves the data
 * through a ring buffer into the disc image or a PCM file per audio track. The tracks are entered
 * on the disc only after all the data is stored. The drive may change between two updates of the
 * set, so blanking and writing check that the disc is still the same one before they mark the
 * drive. Errors travel as exceptions to run(), which turns them into a message and a failing
 * status.
 */
#include "vdrive/CdrecordDummy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "vdrive/IsoImage.h"
#include "vdrive/Pacer.h"
#include "vdrive/ToolMain.h"
#include "vdrive/WavFile.h"

namespace kelvane::vdrive {

namespace {

constexpr int kStatusFailed = 255;  // what the real tool returns on every fatal error
constexpr int kDataSector = 2048;
constexpr int kAudioSector = 2352;
constexpr int kSectorsPerSecond = 75;
// 153600 bytes per second; the write rate is this times the speed.
constexpr double kCdSpeed1x = 75.0 * kDataSector;  // bytes per second at 1x
constexpr double kDvdSpeed1x = 1385000.0;
constexpr long long kMB = 1024 * 1024;
// 4 MiB is a whole multiple of both chunk sizes below, 64 KiB and 256 KiB.
constexpr long kFifoSize = 4 * 1024 * 1024;
constexpr long kChunk = 32 * kDataSector;  // what the paced laser takes at a time
// Without pacing the fifo is emptied in larger writes: fewer calls, and page
// cache writes of this size were the cheapest on ext4 (1 MiB ones cost more).
constexpr long kFastChunk = 128 * kDataSector;
// Seconds of countdown when the command line gives no gracetime=.
constexpr int kDefaultGracetime = 9;
// Remaining sectors below which another session cannot follow (lead-in and lead-out).
constexpr long kRoomForSession = 11250;

using std::chrono::milliseconds;

void sleepMs(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// The key is the index into the table, so 5 gives "Illegal Request"; a key outside 0 to 8 gets the
// fallback name.
const char* senseKeyName(int key) {
  static const char* const kNames[] = {"No Sense",       "Recovered Error", "Not Ready",
                                       "Medium Error",   "Hardware Error",  "Illegal Request",
                                       "Unit Attention", "Data Protect",    "Blank Check"};
  return key >= 0 && key < 9 ? kNames[key] : "Vendor Specific";
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return strcasecmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

// "300", "300s" (sectors), "600k", "1m", "12b": a size as cdrecord reads it, in bytes.
long long parseSize(const std::string& name, const std::string& text) {
  char* end = nullptr;
  // strtoll reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first.
  errno = 0;
  long long n = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || n < 0) throw Exception("Bad " + name + " value '" + text + "'.");
  std::string unit = end;
  // A bare number and the unit "b" both count bytes: "300" is 300 bytes, while "300s" is 614400.
  if (unit.empty() || unit == "b") return n;
  if (unit == "s") return n * kDataSector;
  if (unit == "k") return n * 1024;
  if (unit == "m") return n * kMB;
  throw Exception("Bad " + name + " value '" + text + "'.");
}

int parseNumber(const std::string& name, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text.c_str(), &end, 10);
  // Unlike parseSize, nothing may follow the digits, and the upper bound keeps the value within an
  // int.
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < 0 || n > 100000)
    throw Exception("Bad " + name + " value '" + text + "'.");
  return static_cast<int>(n);
}

// mm:ss.hh of a number of CD sectors.
std::string playTime(long sectors) {
  // The last field is hundredths of a second, not frames: 4510 sectors are 60 seconds and 10
  // frames, and 10 * 100 / 75 gives "01:00.13".
  return strprintf("%02ld:%02ld.%02ld", sectors / (60 * kSectorsPerSecond), sectors / kSectorsPerSecond % 60,
                   sectors % kSectorsPerSecond * 100 / kSectorsPerSecond);
}

// mm:ss/ff of a disc address (the lead-in sits 150 frames before sector 0).
std::string msf(long lba) {
  // Sector 0 becomes frame 150 and prints as 00:02/00; sector 359849 becomes frame 359999 and
  // prints as 79:59/74.
  long f = lba + 150;
  return strprintf("%02ld:%02ld/%02ld", f / (60 * kSectorsPerSecond), f / kSectorsPerSecond % 60,
                   f % kSectorsPerSecond);
}

// The same address as msf() gives, with the colons that the track lines of the TOC use.
std::string msfColons(long lba) {
  long f = lba + 150;
  return strprintf("%02ld:%02ld:%02ld", f / (60 * kSectorsPerSecond), f / kSectorsPerSecond % 60,
                   f % kSectorsPerSecond);
}

// The CD-TEXT of an audio track in the ".inf" file beside it (its name with
// the suffix ".inf"), as audio extraction tools write it:
//   Albumtitle=	'An Album'
//   Tracktitle=	'A Song'
// A value stands between the first and the last quote of its line.
struct InfText {
  // True once the file could be opened, even if it holds no titles; write() warns when it is
  // false.
  bool found = false;
  std::string albumTitle, albumPerformer, title, performer;
};

InfText readInf(const std::string& trackPath) {
  InfText inf;
  size_t slash = trackPath.rfind('/');
  size_t dot = trackPath.rfind('.');
  // A dot counts as the start of a suffix only inside the file name and not as its first
  // character: "/m/a.wav" gives "/m/a.inf", "/m.d/a" gives "/m.d/a.inf" and "/m/.wav" gives
  // "/m/.wav.inf".
  std::string path = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                         ? trackPath.substr(0, dot) + ".inf"
                         : trackPath + ".inf";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return inf;
  // One read of at most 64 KiB: text beyond that is ignored, and a failed read counts as an empty
  // file.
  std::string text(64 * 1024, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  inf.found = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Going from the first to the last quote keeps apostrophes inside a title: 'Don't Stop' yields
    // Don't Stop. A line with fewer than two quotes yields an empty value.
    size_t first = value.find('\''), last = value.rfind('\'');
    value = first != std::string::npos && last > first ? value.substr(first + 1, last - first - 1) : "";
    // Keys must match exactly, and when a key is repeated the later line wins.
    if (key == "Albumtitle") inf.albumTitle = value;
    if (key == "Albumperformer") inf.albumPerformer = value;
    if (key == "Tracktitle") inf.title = value;
    if (key == "Performer") inf.performer = value;
  }
  return inf;
}

void busAddress(const std::string& address, int& bus, int& target, int& lun) {
  // sscanf leaves the numbers it cannot match untouched, so the missing parts of an address stay
  // 0: "0,2" means 0,2,0.
  bus = target = lun = 0;
  sscanf(address.c_str(), "%d,%d,%d", &bus, &target, &lun);
}

}  // namespace

// The command block of WRITE(10) as the sense failures show it.
const char* const kWriteCdb = "2A 00 00 00 00 00 00 00 1F 00";

// The key, code and qualifier of a failed command with their text, either made up from the drive's
// state or copied from an injected fault, for printSenseFailure() to print.
struct CdrecordDummy::SenseData {
  int key = 0;
  int code = 0;
  int qualifier = 0;
  std::string text;
};

// One track's data: a file, standard input or a simulated drive's disc.
struct CdrecordDummy::Source {
  TrackArg arg;
  // Closes the file of a named track. It stays empty for standard input, so that descriptor 0 is
  // not closed along with the track.
  UniqueFd owned;
  // The descriptor to read from: the one held by owned, or 0 for standard input. It must not be
  // closed through this field.
  int fd = -1;
  bool stream = false;   // standard input: read in order, size maybe unknown
  long long offset = 0;  // first byte of the track's data in fd
  long long bytes = -1;  // -1 when unknown
  int sectorSize = kDataSector;

  long blocks() const {
    if (bytes < 0) return 0;
    // Rounds up to whole sectors: 4097 data bytes take 3 sectors, 18 with -pad and 28 with ten
    // more from padsize=. Audio gains nothing from -pad here, because rounding up already
    // completes its last sector.
    long n = static_cast<long>((bytes + sectorSize - 1) / sectorSize);
    if (arg.pad && !arg.audio) n += 15;
    return n + arg.padBlocks;
  }
  // Whole megabytes, rounded down; an unknown size counts as 0.
  long long megabytes() const { return bytes < 0 ? 0 : bytes / kMB; }
};

// What the tracks of one write share: where and how fast they go, the fifo
// and its counts, the faults of the write.
struct CdrecordDummy::WriteRun {
  bool dummy = false;
  int image = -1;  // the disc image, -1 in a dummy run
  int speed = 1;
  bool dvd = false;
  double rate = 0;  // bytes per second, 0: as fast as possible
  // The base for the percentage at which faults strike. It is the disc's capacity when a track has
  // an unknown size.
  long long allBytes = 0;
  long long doneAll = 0;
  // A ring buffer reused by one track after another; a track that ends normally leaves it empty.
  std::vector<char> fifo;
  long fifoPuts = 0, fifoFull = 0;
  // Lowest fill in percent; it is updated in realtime runs alone and otherwise stays at 100.
  int minFill = 100;
  WriteFaults faults;
  // Decides whether a failed write leaves the disc damaged.
  bool wrote = false;  // the disc has been changed
};

CdrecordDummy::CdrecordDummy(DriveSet& drives, std::string programName)
    : drives_(drives), program_(std::move(programName)), settings_(drives.settings()) {}

std::string CdrecordDummy::versionLine() {
  return std::string("Cdrecord-Dummy ") + KELVANE_VERSION +
         " (simulated drives of Kelvane) writes to files, not to discs";
}

// Adds no newline, because progress lines and the countdown rewrite themselves in place with
// carriage returns and backspaces.
void CdrecordDummy::raw(const std::string& text) { writeAll(1, text); }

void CdrecordDummy::line(const std::string& text) { raw(text + "\n"); }

// Messages go to standard error under the program's name, apart from the listings on standard
// output.
void CdrecordDummy::message(const std::string& text) { writeAll(2, program_ + ": " + text + "\n"); }

int CdrecordDummy::run(const std::vector<std::string>& args) {
  try {
    Options o = parse(args);
    // Tested before the action, because parse() turns a blank= option without tracks into a write.
    // Listing the modes ends with the failing status, not 0.
    if (o.blank == "help") {
      blankModes();
      return kStatusFailed;
    }
    switch (o.action) {
      case Action::Version:
        line(versionLine());
        return 0;
      case Action::Help:
        help();
        return 0;
      case Action::Scanbus:
        return scanbus();
      case Action::Inquiry:
        return inquiry(o);
      case Action::Capabilities:
        return capabilities(o);
      case Action::Toc:
        return toc(o);
      case Action::Atip:
        return atip(o);
      case Action::Msinfo:
        return msinfo(o);
      case Action::Eject:
        return trayCommand(o, true);
      case Action::Load:
        return trayCommand(o, false);
      case Action::Write:
      case Action::None:
        break;
    }
    // With both blank= and tracks, the disc is blanked first and the write starts only if that
    // succeeded. Without tracks the run ends here.
    if (!o.blank.empty()) {
      int status = blank(o);
      if (status != 0 || o.tracks.empty()) return status;
    }
    if (o.tracks.empty()) {
      message("No tracks specified. Need at least one.");
      return kStatusFailed;
    }
    return write(o);
  } catch (const Exception& e) {
    // Exceptions from parsing, blanking and writing end here; write() has already released the
    // drive by then if its data phase failed.
    message(e.message());
    return kStatusFailed;
  }
}

// Goes through the arguments once, from left to right. The track type and -pad stay in force for
// the tracks that follow, so the order of options and tracks matters.
CdrecordDummy::Options CdrecordDummy::parse(const std::vector<std::string>& args) {
  // Accepted without any effect, so that a caller's usual command line does not fail; an option
  // known neither here nor below is refused.
  static const char* const kIgnoredFlags[] = {
      "-force",        "-immed",   "-fix",    "-checkdrive", "-prcap", "-swab",   "-s",         "-silent",
      "-lock",         "-ignsize", "-preemp", "-nopreemp",   "-copy",  "-nocopy", "-scms",      "-shorttrack",
      "-noshorttrack", "-nopad",   "-mode2",  "-xa",         "-xa1",   "-xa2",    "-setdropts", "-packet",
      "-noclose",      "-reset",   "-abort",  "-format",     "-raw",   "-raw96r", "-raw96p",    "-raw16"};
  static const char* const kIgnoredKeys[] = {
      "driveropts", "fs", "ts", "timeout", "minbuf", "defpregap", "pregap", "debug", "kdebug", "mcn", "isrc"};
  Options o;
  // Unset lets the file suffix decide the type of a track, until -data or -audio settles it for
  // the rest of the line.
  Mode mode = Mode::Unset;
  bool pad = false;
  long padBlocks = 0;
  long long tsize = -1;
  bool isosize = false;
  // Repeating a command is allowed, but two different ones are an error. -eject does not pass
  // through here, because it may also accompany a write or a blanking.
  auto setAction = [&](Action a) {
    if (o.action != Action::None && o.action != a) throw Exception("Too many commands on one line.");
    o.action = a;
  };
  for (const std::string& a : args) {
    if (a == "-") {
      // standard input as a track: falls through to the track case below
    } else if (a.size() > 1 && a[0] == '-') {
      // "-v" and "-vvv" are accepted and dropped. "-version" has other letters and goes on to the
      // comparisons below.
      if (a.find_first_not_of('v', 1) == std::string::npos) continue;
      if (a.find_first_not_of('V', 1) == std::string::npos) {
        // Each V counts, so "-VV" raises the level by two.
        o.scsiVerbose += static_cast<int>(a.size() - 1);
        continue;
      }
      if (a == "-version")
        setAction(Action::Version);
      else if (a == "-help" || a == "-h")
        setAction(Action::Help);
      else if (a == "-scanbus")
        setAction(Action::Scanbus);
      else if (a == "-inq")
        setAction(Action::Inquiry);
      else if (a == "-prcap")
        setAction(Action::Capabilities);
      else if (a == "-toc")
        setAction(Action::Toc);
      else if (a == "-atip")
        setAction(Action::Atip);
      else if (a == "-msinfo")
        setAction(Action::Msinfo);
      else if (a == "-load")
        setAction(Action::Load);
      else if (a == "-eject")
        o.eject = true;
      else if (a == "-dummy")
        o.dummy = true;
      else if (a == "-multi")
        o.multi = true;
      else if (a == "-dao" || a == "-sao")
        o.dao = true;
      else if (a == "-tao")
        o.dao = false;
      else if (a == "-waiti")
        o.waiti = true;
      else if (a == "-overburn")
        o.overburn = true;
      else if (a == "-data")
        mode = Mode::Data;
      else if (a == "-audio")
        mode = Mode::Audio;
      else if (a == "-pad")
        pad = true;
      else if (a == "-isosize")
        isosize = true;
      else if (a == "-useinfo")
        o.useinfo = true;
      else if (a == "-text")
        o.text = true;
      else if (std::find(std::begin(kIgnoredFlags), std::end(kIgnoredFlags), a) == std::end(kIgnoredFlags))
        throw Exception("Bad Option: " + a + ".");
      continue;
    } else if (size_t eq = a.find('='); eq != std::string::npos && a.find('/') > eq) {
      // The equals sign counts only when no slash stands before it: "speed=4" is an option, while
      // "/tmp/a=b.iso" is a track.
      std::string key = a.substr(0, eq), value = a.substr(eq + 1);
      if (key == "dev")
        o.dev = value;
      else if (key == "speed")
        o.speed = parseNumber(key, value);
      else if (key == "gracetime")
        o.gracetime = parseNumber(key, value);
      else if (key == "blank")
        o.blank = value;
      else if (key == "tsize")
        tsize = parseSize(key, value);
      else if (key == "padsize")
        padBlocks = static_cast<long>((parseSize(key, value) + kDataSector - 1) / kDataSector);
      else if (std::find(std::begin(kIgnoredKeys), std::end(kIgnoredKeys), key) == std::end(kIgnoredKeys))
        throw Exception("Bad Option: " + a + ".");
      continue;
    }
    TrackArg t;
    t.path = a;
    // An explicit type beats the suffix: after -data even "a.wav" is written as data.
    t.audio = mode == Mode::Audio ||
              (mode == Mode::Unset && (endsWithNoCase(a, ".wav") || endsWithNoCase(a, ".au")));
    t.pad = pad;
    // padsize= was rounded up to whole sectors of 2048 bytes: "5k" gives 3.
    t.padBlocks = padBlocks;
    t.tsize = tsize;
    t.isosize = isosize;
    o.tracks.push_back(t);
    padBlocks = 0;  // tsize=, padsize= and -isosize belong to the next track only
    tsize = -1;
    isosize = false;
  }
  // -eject is a command of its own only when there is nothing else to do; beside tracks or blank=
  // it stays a flag that is obeyed at the end. This must come before the test that refuses an
  // empty command line.
  if (o.eject && o.action == Action::None && o.tracks.empty() && o.blank.empty()) o.action = Action::Eject;
  if (o.action == Action::None && (!o.tracks.empty() || !o.blank.empty())) o.action = Action::Write;
  if (o.action == Action::None) throw Exception("No tracks specified. Need at least one.");
  // These commands do not address a single drive, so they work without dev=.
  bool needsDevice = o.action != Action::Version && o.action != Action::Help && o.action != Action::Scanbus &&
                     o.blank != "help";
  if (needsDevice && o.dev.empty()) throw Exception("No device given: use dev=b,t,l (see -scanbus).");
  return o;
}

void CdrecordDummy::help() {
  static const char* const kLines[] = {
      "Usage: %s [options] track1...trackn",
      "Options:",
      "\t-version\tprint version information and exit",
      "\tdev=target\tSCSI target to use as CD/DVD-Recorder",
      "\tgracetime=#\tset the grace time before starting to write to #.",
      "\t-v\t\tincrement general verbose level by one",
      "\t-V\t\tincrement SCSI command transport verbose level by one",
      "\t-scanbus\tscan the SCSI bus and exit",
      "\t-inq\t\tdo an inquiry for the drive and exit",
      "\t-toc\t\tretrieve and print TOC/PMA data",
      "\t-atip\t\tretrieve and print ATIP data",
      "\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10",
      "\t-eject\t\teject the disk after doing the work",
      "\t-load\t\tload the disk and exit (works only with tray loader)",
      "\t-dummy\t\tdo everything with laser turned off",
      "\t-multi\t\tgenerate a TOC that allows multi session",
      "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes",
      "\t-dao\t\tWrite disk in SAO mode.",
      "\t-tao\t\tWrite disk in TAO mode.",
      "\t-overburn\tallow to write more than the official size of a medium",
      "\t-waiti\t\twait until input is available before opening SCSI",
      "\tspeed=#\t\tset speed of drive",
      "\tblank=type\tblank a CD-RW disc (see blank=help)",
      "\ttsize=#\t\tLength of valid data in next track",
      "\tpadsize=#\tAmount of padding for next track",
      "\t-isosize\tUse iso9660 file system size for next data track",
      "\t-pad\t\tPad data tracks with 15 zeroed sectors",
      "\t\t\tPad audio tracks to a multiple of 2352 bytes",
      "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
      "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)",
      "The drives are simulated: see kelvane-vdrive for their state.",
  };
  for (const char* l : kLines) {
    std::string text = l;
    // The lines are plain text and not format strings: the placeholder is replaced by hand and
    // tabs pass through as they are.
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, program_);
    line(text);
  }
}

void CdrecordDummy::blankModes() {
  line("Blanking options:");
  line("\tall\t\tblank the entire disk");
  line("\tdisc\t\tblank the entire disk");
  line("\tdisk\t\tblank the entire disk");
  line("\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)");
  line("\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)");
  line("\tsession\t\tblank last session");
  line("\tunclose\t\tunclose last session");
}

int CdrecordDummy::scanbus() {
  line("scsidev: 'simulated'");
  line("Using the simulated SCSI transport of " + drives_.dir() + ".");
  // Like a real scan, each bus lists all eight targets, the empty ones with "*".
  int lastBus = -1, lastTarget = 7;
  // Lists the empty targets after the last drive of a bus. It does nothing before the first bus,
  // while lastBus is still -1.
  auto closeBus = [&]() {
    for (int t = lastTarget + 1; lastBus >= 0 && t < 8; ++t)
      line(strprintf("\t%d,%d,0\t%3d) *", lastBus, t, lastBus * 100 + t));
  };
  for (int i = 0; i < drives_.count(); ++i) {
    VirtualDrive d = drives_.read(i);
    int bus, target, lun;
    busAddress(d.address, bus, target, lun);
    if (bus != lastBus) {
      closeBus();
      line(strprintf("scsibus%d:", bus));
      lastBus = bus;
      lastTarget = -1;
    }
    // Fills the gap since the previous drive: with drives at 0,0,0 and 0,2,0 this prints target 1
    // with number 1. The result is complete and in order only if the drives come sorted by bus and
    // target.
    for (int t = lastTarget + 1; t < target; ++t) line(strprintf("\t%d,%d,0\t%3d) *", bus, t, bus * 100 + t));
    line(strprintf("\t%s\t%3d) '%s' '%s' '%s' Removable CD-ROM", d.address.c_str(), bus * 100 + target,
                   d.paddedVendor().c_str(), d.paddedModel().c_str(), d.paddedRevision().c_str()));
    lastTarget = target;
  }
  closeBus();
  return 0;
}

void CdrecordDummy::printInquiry(const VirtualDrive& d) {
  line("Device type    : Removable CD-ROM");
  line("Version        : 5");
  line("Response Format: 2");
  line("Capabilities   : ");
  line("Vendor_info    : '" + d.paddedVendor() + "'");
  // Spelt as Debian's cdrecord (wodim) spells it; older ones wrote "Identifikation".
  line("Identification : '" + d.paddedModel() + "'");
  line("Revision       : '" + d.paddedRevision() + "'");
  line(d.role == Role::Writer ? "Device seems to be: Generic mmc2 DVD+R/DVD+RW."
                              : "Device seems to be: Generic mmc CD-ROM.");
}

void CdrecordDummy::printDriver() {
  line("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).");
  line("Driver flags   : MMC-3 SWABAUDIO BURNFREE ");
  line("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R");
  line("Drive buf size : 1114112 = 1088 KB");
}

void CdrecordDummy::printSenseFailure(const char* command, const std::string& cdb, const SenseData& s) {
  // Goes to standard output, unlike message(), so that this line stays together with the sense
  // lines that follow it.
  raw(program_ + ": Input/output error. " + command + ": scsi sendcmd: no error\n");
  line("CDB:  " + cdb);
  line("status: 0x2 (CHECK CONDITION)");
  // Byte 2 carries the key, bytes 12 and 13 the code and its qualifier; an open tray shows as 02,
  // 3A and 02 there. The masks keep each value to two digits.
  line(strprintf("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00", s.key & 0xff,
                 s.code & 0xff, s.qualifier & 0xff));
  line(strprintf("Sense Key: 0x%X %s, Segment 0", s.key, senseKeyName(s.key)));
  line(strprintf("Sense Code: 0x%02X Qual 0x%02X (", s.code, s.qualifier) + s.text + ") Fru 0x0");
  line("Sense flags: Blk 0 (not valid) ");
  line("cmd finished after 0.001s timeout 40s");
}

// Asks the drive whether it is ready and returns its state at that moment. With throwIfAbsent a
// normal return means that a disc is present, so callers may use d.disc; without it the disc may
// be missing.
VirtualDrive CdrecordDummy::unitReady(int index, const Options& o, bool throwIfAbsent) {
  static const std::string kCdb = "00 00 00 00 00 00";
  for (int attempt = 0;; ++attempt) {
    VirtualDrive d;
    SenseData s;
    bool ok = false;
    long now = DriveSet::now();
    // The verdict and the copy in d come from the same update, so they cannot contradict each
    // other.
    drives_.update(index, [&](VirtualDrive& v) {
      SenseFault& f = v.faults.sense;
      // An injected fault comes before the drive's real state and shows even with a good disc. Its
      // count is touched only when the fault is meant for this command.
      if (f.on == "unit" && Faults::take(f.times)) {
        s = SenseData{f.key, f.code, f.qualifier, f.text};
      } else if (v.trayOpen) {
        s = SenseData{2, 0x3A, 2, "medium not present - tray open"};
      } else if (!v.disc) {
        s = SenseData{2, 0x3A, 1, "medium not present - tray closed"};
      } else if (v.becomingReady(now)) {
        s = SenseData{2, 0x04, 1, "logical unit is in process of becoming ready"};
      } else {
        ok = true;
      }
      d = v;
    });
    // The trace is printed for the first attempt only, so a long wait does not repeat it.
    if (o.scsiVerbose > 0 && attempt == 0) {
      int bus, target, lun;
      busAddress(d.address, bus, target, lun);
      line(strprintf("Executing 'test unit ready' command on Bus %d Target %d, Lun %d timeout 40s", bus,
                     target, lun));
      line("CDB:  " + kCdb);
      if (ok)
        line("cmd finished after 0.000s timeout 40s");
      else
        printSenseFailure("test unit ready", kCdb, s);
    }
    if (ok || !throwIfAbsent) return d;
    // A drive spinning up answers "becoming ready" for a while: wait for it.
    if (s.code == 0x04 && s.qualifier == 1 && attempt < 120) {
      // The remaining seconds are turned into a pause between 50 and 1000 ms: 3 seconds left give
      // 1000, a moment already past gives 50. With 120 retries the pauses add up to two minutes at
      // most.
      sleepMs(std::min(1000L, std::max(50L, (d.readyAt - now) * 1000)));
      continue;
    }
    // With -V the first attempt has already printed its sense block.
    if (o.scsiVerbose == 0) printSenseFailure("test unit ready", kCdb, s);
    throw Exception("No disk / Wrong disk!");
  }
}

// The capability listing of a real drive (mode page 2A), from what the
// simulated one can do: CDs for every writer, DVDs for one with a DVD speed.
int CdrecordDummy::capabilities(const Options& o) {
  // Reads the state without asking for readiness, so the listing also works for an empty or open
  // drive.
  VirtualDrive d = drives_.read(drives_.require(o.dev));
  printInquiry(d);
  line("");
  line("Drive capabilities, per MMC-3 page 2A:");
  line("");
  bool writer = d.role == Role::Writer;
  bool dvd = d.maxDvdSpeed > 0;
  struct Cap {
    const char* medium;
    bool reads, writes;
  };
  // A positive DVD speed marks a DVD drive. A reader is said to read DVD-ROM whatever its speed,
  // while a writer needs the DVD speed for that too.
  const Cap caps[] = {{"CD-R", true, writer},
                      {"CD-RW", true, writer},
                      {"DVD-ROM", dvd || !writer, false},
                      {"DVD-R", dvd, writer && dvd},
                      {"DVD-RAM", dvd, writer && dvd}};
  for (const Cap& c : caps) {
    line(std::string("  Does ") + (c.reads ? "" : "not ") + "read " + c.medium + " media");
    // A DVD-ROM is pressed, so it gets no line about writing.
    if (std::string(c.medium) != "DVD-ROM")
      line(std::string("  Does ") + (c.writes ? "" : "not ") + "write " + c.medium + " media");
  }
  line("  Does support test writing");
  line("");
  // One CD speed step counts as 176 kB/s, so 52x shows as 9152.
  line(strprintf("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)", d.maxCdSpeed * 176, d.maxCdSpeed,
                 d.maxDvdSpeed));
  return 0;
}

int CdrecordDummy::inquiry(const Options& o) {
  int index = drives_.require(o.dev);
  VirtualDrive d = drives_.read(index);
  int bus, target, lun;
  busAddress(d.address, bus, target, lun);
  line("scsidev: '" + o.dev + "'");
  line(strprintf("scsibus: %d target: %d lun: %d", bus, target, lun));
  if (o.scsiVerbose > 0) {
    line(strprintf("Executing 'inquiry' command on Bus %d Target %d, Lun %d timeout 40s", bus, target, lun));
    line("CDB:  12 00 00 00 24 00");
    line("cmd finished after 0.000s timeout 40s");
    line("Got 36 (0x24), expecting 36 (0x24) bytes of data.");
  }
  // Called for its -V trace and because it uses up a fault waiting for this command; the inquiry
  // data is printed whether or not the drive is ready.
  unitReady(index, o, false);
  printInquiry(d);
  return 0;
}

void CdrecordDummy::printDiscInfo(const VirtualDrive& d) {
  // The caller must have made sure that a disc is present.
  const Disc& disc = *d.disc;
  line("Current Secsize: 2048");
  // DVD and BD media have no ATIP, so they get a short listing of their own and return before the
  // CD lines.
  if (isGrowisofsMedium(disc.kind)) {
    line(isBd(disc.kind) ? "Mounted media class:      BD" : "Mounted media class:      DVD");
    line(std::string("Mounted media type:       ") + mediumLabel(disc.kind));
    line(isErasable(disc.kind) ? "Disk Is erasable" : "Disk Is not erasable");
    line("Manufacturer:             KELVANE");
    // The server takes index -1 for a DVD+RW that the CD path cannot write.
    if (disc.kind != MediumKind::DvdPlusR) line("Manuf. index: -1");
    return;
  }
  if (disc.kind == MediumKind::CdRom) {
    line("No ATIP: a pressed CD-ROM.");
    return;
  }
  bool rw = disc.kind == MediumKind::CdRw;
  line("ATIP info from disk:");
  line("  Indicated writing power: 4");
  line("  Is not unrestricted");
  line(rw ? "  Is erasable" : "  Is not erasable");
  line(rw ? "  Disk sub type: High speed Rewritable (CAV) media (1)"
          : "  Disk sub type: Medium Type A, high Beta category (A+) (3)");
  line("  ATIP start of lead in:  -11634 (97:26/66)");
  line(strprintf("  ATIP start of lead out: %ld (", disc.capacity) + msf(disc.capacity) + ")");
  line(rw ? "Disk type:    Phase change" : "Disk type:    Short strategy type (Phthalocyanine or similar)");
  line(rw ? "Manuf. index: 12" : "Manuf. index: 11");
  line("Manufacturer: Kelvane simulated media");
}

int CdrecordDummy::atip(const Options& o) {
  int index = drives_.require(o.dev);
  VirtualDrive d = unitReady(index, o, true);
  printInquiry(d);
  if (d.role == Role::Writer) printDriver();
  printDiscInfo(d);
  return 0;
}

int CdrecordDummy::toc(const Options& o) {
  int index = drives_.require(o.dev);
  VirtualDrive d = unitReady(index, o, true);
  const Disc& disc = *d.disc;
  // The first test guards the use of the last track further down. A disc spoilt by a failed write
  // is refused in the same way.
  if (disc.blank() || disc.damaged) {
    message("Cannot read TOC header");
    message("Cannot read TOC/PMA");
    return kStatusFailed;
  }
  line(strprintf("first: 1 last %zu", disc.tracks.size()));
  for (size_t i = 0; i < disc.tracks.size(); ++i) {
    const DiscTrack& t = disc.tracks[i];
    // The number in brackets is the address in units of 512 bytes, four to a sector, so sector 16
    // shows 64. Control 4 marks a data track.
    line(strprintf("track:%4zu lba: %9ld (%9ld) ", i + 1, t.start, t.start * 4) + msfColons(t.start) +
         strprintf(" adr: 1 control: %d mode: %d", t.audio ? 0 : 4, t.audio ? -1 : 1));
  }
  // The lead-out begins where the last track ends and takes its control value from that track.
  long lout = disc.tracks.back().end();
  line(strprintf("track:lout lba: %9ld (%9ld) ", lout, lout * 4) + msfColons(lout) +
       strprintf(" adr: 1 control: %d mode: -1", disc.tracks.back().audio ? 0 : 4));
  return 0;
}

int CdrecordDummy::msinfo(const Options& o) {
  int index = drives_.require(o.dev);
  VirtualDrive d = unitReady(index, o, true);
  const Disc& disc = *d.disc;
  if (disc.blank() || disc.damaged) {
    message("Cannot read session offset");
    return kStatusFailed;
  }
  // A negative address means that nothing can be appended.
  long nwa = disc.nextWritable();
  if (nwa < 0) {
    message("Cannot read first writable address");
    return kStatusFailed;
  }
  // The pair mkisofs needs to build a further session: where the last session starts, and where
  // the new one will.
  line(strprintf("%ld,%ld", disc.lastSessionStart(), nwa));
  return 0;
}

// Goes straight to the update without a readiness test, because the tray must also move when there
// is no disc.
int CdrecordDummy::trayCommand(const Options& o, bool open) {
  int index = drives_.require(o.dev);
  long now = DriveSet::now();
  drives_.update(index, [&](VirtualDrive& d) {
    if (open)
      d.openTray(now);
    else
      d.closeTray(now);
  });
  return 0;
}

int CdrecordDummy::requestedSpeed(const VirtualDrive& d, const Options& o) const {
  // The limit comes from the medium in the drive; an empty drive counts as holding a CD.
  int max = !d.disc               ? d.maxCdSpeed
            : isBd(d.disc->kind)  ? d.maxBdSpeed
            : isDvd(d.disc->kind) ? d.maxDvdSpeed
                                  : d.maxCdSpeed;
  // Keeps the result at 1 or more, since the timings divide by the speed.
  if (max <= 0) max = 1;
  // A CD-RW is held to 10x: a 48x writer asked for speed=16 gives 10, and so does one asked for no
  // speed.
  if (d.disc && d.disc->kind == MediumKind::CdRw) max = std::min(max, 10);
  return o.speed <= 0 ? max : std::min(o.speed, max);
}

void CdrecordDummy::countdown(int seconds, bool dummy, bool wait) {
  raw(strprintf("Last chance to quit, starting %s write in %4d seconds.", dummy ? "dummy" : "real", seconds));
  for (int i = seconds - 1; i >= 0; --i) {
    if (wait) sleepMs(1000);
    // The thirteen backspaces wipe exactly the four-digit number and " seconds." printed before.
    // Without wait the same text appears at once, so the output looks the same to a caller that
    // parses it.
    raw(strprintf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i));
  }
  raw(" Operation starts.\n");
}

int CdrecordDummy::blank(const Options& o) {
  static const char* const kWhole[] = {"all", "disc", "disk", "fast", "minimal"};
  bool whole = std::find(std::begin(kWhole), std::end(kWhole), o.blank) != std::end(kWhole);
  // The type is checked before the drive is looked at, so a bad one is reported even with no disc
  // inserted.
  if (!whole && o.blank != "session" && o.blank != "unclose") {
    message("Bad blanking type '" + o.blank + "'.");
    blankModes();
    return kStatusFailed;
  }
  bool fastMode = o.blank == "fast" || o.blank == "minimal";
  int index = drives_.require(o.dev);
  if (drives_.read(index).role == Role::Reader)
    throw Exception("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  VirtualDrive d = unitReady(index, o, true);
  printInquiry(d);
  printDriver();
  printDiscInfo(d);
  const Disc& disc = *d.disc;
  line(strprintf("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", disc.capacity,
                 disc.freeBlocks(), disc.freeBlocks()));
  int speed = requestedSpeed(d, o);
  line(strprintf("Speed set to %d KB/s", speed * 176));
  static const std::string kCdb = "A1 00 00 00 00 00 00 00 00 00 00 00";
  // Media of this class are turned away with a plain message; other unsuitable ones, such as a
  // CD-R, get a sense failure from the tests below.
  if (isGrowisofsMedium(disc.kind))
    throw Exception(std::string("Blanking is not supported for ") + mediumLabel(disc.kind) +
                    " media: overwrite them with growisofs.");
  if (disc.kind != MediumKind::CdRw) {
    printSenseFailure("blank unit", kCdb, SenseData{5, 0x30, 5, "cannot write medium - incompatible format"});
    throw Exception("Cannot blank disk, aborting.");
  }
  if (o.blank == "session" && (disc.blank() || disc.damaged))
    throw Exception("Cannot blank the last session: the disk holds none.");
  line(strprintf("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.",
                 static_cast<double>(speed), o.dummy ? "dummy" : "real"));
  // The drive is not marked yet, so during the countdown the disc can still be taken out or
  // exchanged.
  countdown(o.gracetime >= 0 ? o.gracetime : kDefaultGracetime, o.dummy, realtime());

  SenseData fault;
  bool failing = false;
  long serial = disc.serial;
  // Comparing the serial, testing for idleness and setting the busy mark belong in one update.
  // Split up, another run could claim the drive between the test and the mark.
  drives_.update(index, [&](VirtualDrive& v) {
    if (!v.disc || v.disc->serial != serial) throw Exception("The medium was changed.");
    v.requireIdle();
    SenseFault& f = v.faults.sense;
    // A due fault is only noted here and reported after the update. The drive is then not marked
    // busy, so there is nothing to release.
    if (f.on == "blank" && Faults::take(f.times)) {
      fault = SenseData{f.key, f.code, f.qualifier, f.text};
      failing = true;
    } else if (!o.dummy) {
      v.markBusy("blanking");
    }
  });
  if (failing) {
    printSenseFailure("blank unit", kCdb, fault);
    throw Exception("Cannot blank disk, aborting.");
  }
  line(whole ? (fastMode ? "Blanking PMA, TOC, pregap" : "Blanking entire disk")
             : (o.blank == "session" ? "Blanking last session" : "Unclosing last session"));
  // A pacer with rate 0, used merely as a stopwatch for the closing line.
  Pacer pacer(0);
  if (realtime() && !o.dummy) {
    // At 10x a fast blanking takes 240 / 10 + 5 = 29 seconds; a full one of 359849 sectors takes
    // 4797 / 10 + 5 = 484.
    long seconds = fastMode ? 240 / speed + 5 : disc.capacity / kSectorsPerSecond / speed + 5;
    // "session" and "unclose" take a fixed time whatever the speed.
    if (!whole) seconds = 10;
    sleepMs(static_cast<int>(seconds * 1000));
  }
  if (!o.dummy) {
    drives_.update(index, [&](VirtualDrive& v) {
      v.clearBusy();
      Disc& dd = *v.disc;
      std::error_code ec;
      if (whole) {
        // The file names are known only from the track list, so the files have to go before the
        // list is cleared. The error code keeps a file that is already gone from raising an
        // exception.
        for (const DiscTrack& t : dd.tracks)
          if (!t.file.empty()) std::filesystem::remove(v.discDir() + "/" + t.file, ec);
        std::filesystem::remove(v.imagePath(), ec);
        dd.tracks.clear();
        dd.damaged = false;
      } else if (o.blank == "session") {
        // Removes tracks from the end while they belong to the last session: with sessions 1, 1,
        // 2, 2 the first two tracks stay. The image file is left alone.
        int last = dd.sessions();
        while (!dd.tracks.empty() && dd.tracks.back().session == last) {
          if (!dd.tracks.back().file.empty())
            std::filesystem::remove(v.discDir() + "/" + dd.tracks.back().file, ec);
          dd.tracks.pop_back();
        }
      }
      // Blanking of any type makes the disc appendable again; for "unclose" this is the whole
      // effect.
      dd.closed = false;
      // With tracks still to write the tray stays shut, because the write that follows needs the
      // disc; write() ejects it at the end.
      if (o.eject && o.tracks.empty()) v.openTray(DriveSet::now());
    });
  }
  line(strprintf("Blanking time: %8.3fs", pacer.elapsed()));
  return 0;
}

CdrecordDummy::Source CdrecordDummy::openSource(const TrackArg& arg) {
  Source s;
  s.arg = arg;
  s.sectorSize = arg.audio ? kAudioSector : kDataSector;
  if (arg.path == "-") {
    s.fd = 0;
    s.stream = true;
    // -1 when no tsize= was given: the track then runs to the end of the input.
    s.bytes = arg.tsize;
    if (arg.audio) throw Exception("Audio tracks cannot come from standard input here.");
  } else {
    // Only names of optical devices are looked up in the drive set. A name it does not know is
    // opened as an ordinary path.
    int drive = (arg.path.compare(0, 7, "/dev/sr") == 0 || arg.path.compare(0, 8, "/dev/scd") == 0)
                    ? drives_.find(arg.path)
                    : -1;
    std::string path = arg.path;
    if (drive >= 0) {
      // A raw device of the drive set: read the disc in that drive.
      VirtualDrive src = drives_.read(drive);
      // The readiness test comes first, because the disc may be used only when one is present.
      if (!src.ready(DriveSet::now()) || src.disc->blank())
        throw Exception("Cannot open '" + arg.path + "': no readable disc in the simulated drive " +
                        src.address + ".");
      path = src.imagePath();
    }
    s.owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!s.owned) throw Exception::fromErrno("Cannot open '" + arg.path + "'");
    s.fd = s.owned.get();
    struct stat st;
    if (fstat(s.fd, &st) != 0) throw Exception::fromErrno("Cannot stat '" + arg.path + "'");
    s.bytes = st.st_size;
    if (arg.audio) {
      WavInfo w = WavFile::parse(s.fd, st.st_size, arg.path);
      if (!w.cdAudio()) throw Exception("Inappropriate audio coding in '" + arg.path + "'.");
      // Narrows the track to the samples, so that the WAV header is not written as sound.
      s.offset = w.dataOffset;
      s.bytes = w.dataBytes;
    } else if (arg.isosize) {
      // The volume size from the file system replaces the file size: 1000 blocks give 2048000
      // bytes, and whatever follows them is left out. If the file is shorter than that,
      // writeTrack() fails with a premature end.
      long blocks = IsoImage::volumeBlocks(s.fd, 0);
      if (blocks < 0) throw Exception("Cannot read the ISO-9660 size of '" + arg.path + "'.");
      s.bytes = static_cast<long long>(blocks) * kDataSector;
    } else if (drive >= 0) {
      // The size of a drive's image file is not taken as the size of a track, so the caller has to
      // ask for the file system's size.
      throw Exception("Track size of '" + arg.path + "' unknown: use -isosize.");
    }
    // For a file tsize= can shorten a track but not lengthen it: 20m on a 10 MB file leaves 10 MB.
    if (arg.tsize >= 0) s.bytes = std::min(s.bytes, arg.tsize);
  }
  return s;
}

long long CdrecordDummy::writeTrack(WriteRun& run, Source& s, int number, long start, int pcm) {
  // The fifo: data is read ahead of the simulated laser; its fill is what
  // the progress lines show.
  Pacer pacer(run.rate);
  // got counts bytes read and put counts bytes written. A negative limit means reading until the
  // input ends.
  long long got = 0, put = 0, limit = s.bytes;
  // The data starts at head and is fill bytes long, wrapping round at the end of the buffer. Both
  // start at 0 because the previous track emptied the buffer.
  size_t head = 0, fill = 0;
  bool eof = false;
  long long lastMB = -1;
  const long long totalMB = s.bytes < 0 ? -1 : s.bytes / kMB;
  auto progress = [&](bool force) {
    long long mb = put / kMB;
    // Prints only when the whole megabyte changes, not for each chunk; force is for the closing
    // line.
    if (mb == lastMB && !force) return;
    lastMB = mb;
    // Without realtime pacing the fill means nothing, so a full fifo is reported.
    int fifoPct = realtime() ? static_cast<int>(fill * 100 / kFifoSize) : 100;
    if (realtime()) run.minFill = std::min(run.minFill, fifoPct);
    // The average rate so far, as a multiple of 1x. In the first tenth of a second it would be
    // erratic, so the nominal speed is shown.
    double x = realtime() && pacer.elapsed() > 0.1
                   ? put / pacer.elapsed() / (run.dvd ? kDvdSpeed1x : kCdSpeed1x)
                   : run.speed;
    if (totalMB >= 0)
      raw(strprintf("\rTrack %02d: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %4.1fx.", number, mb,
                    totalMB, fifoPct, 99, x));
    else
      raw(strprintf("\rTrack %02d: %4lld MB written (fifo %3d%%) [buf %3d%%] %4.1fx.", number, mb, fifoPct,
                    99, x));
  };
  while (true) {
    bool canRead = !eof && fill < run.fifo.size() && (limit < 0 || got < limit);
    // The loop ends only when nothing can be read and the fifo is empty, so everything that was
    // read has also been written.
    if (!canRead && fill == 0) break;
    // Until the next chunk is due at the simulated speed, keep filling the run.fifo.
    int due = fill > 0 ? pacer.waitMs(std::min<long long>(kChunk, static_cast<long long>(fill))) : -1;
    if (canRead && due != 0) {
      long long room = static_cast<long long>(run.fifo.size() - fill);
      // Never reads past the track's limit, so input beyond tsize= stays unread.
      if (limit >= 0) room = std::min(room, limit - got);
      // The first free byte: with head at 4000000 and 300000 bytes stored, it wraps to 105696. The
      // span then stops at the end of the buffer, so filling across the edge takes two reads.
      size_t tail = (head + fill) % run.fifo.size();
      size_t span = std::min(static_cast<size_t>(room), run.fifo.size() - tail);
      // Waiting for input with nothing to write (due < 0) is a plain
      // blocking read; poll only to write the next chunk on time.
      if (s.stream && due > 0) {
        struct pollfd p = {s.fd, POLLIN, 0};
        int r = poll(&p, 1, due);
        if (r < 0 && errno != EINTR) throw Exception::fromErrno("poll");
        // After a timeout or a signal the loop starts over, and the chunk that has become due is
        // written.
        if (r <= 0) continue;
      }
      // Files are read at an explicit position, so the file offset, which parsing may have moved,
      // does not matter. Standard input can only be read in order.
      ssize_t n = s.stream ? ::read(s.fd, run.fifo.data() + tail, span)
                           : pread(s.fd, run.fifo.data() + tail, span, s.offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Exception::fromErrno("read error on '" + s.arg.path + "'");
      // Whether the end came too early is decided after the loop, once the rest of the fifo has
      // been written.
      if (n == 0) eof = true;
      fill += static_cast<size_t>(n);
      got += n;
      ++run.fifoPuts;
      if (fill == run.fifo.size()) ++run.fifoFull;
      continue;
    }
    // A piece may not cross the end of the buffer, since one write needs contiguous memory.
    size_t n = std::min<size_t>(
        {static_cast<size_t>(realtime() ? kChunk : kFastChunk), fill, run.fifo.size() - head});
    // Counted in a dummy run too, so that a simulation takes as long as a real write.
    pacer.advance(static_cast<long long>(n));
    if (!run.dummy) {
      // Audio is appended to the track's own file; data goes to its place in the image. For a
      // track at sector 1000 with 65536 bytes written, that is byte 2113536.
      ssize_t w = pcm >= 0 ? ::write(pcm, run.fifo.data() + head, n)
                           : pwrite(run.image, run.fifo.data() + head, n,
                                    static_cast<long long>(start) * kDataSector + put);
      // A short write, as on a full file system, is treated as a failure and not resumed.
      if (w != static_cast<ssize_t>(n)) throw Exception::fromErrno("cannot store the written data");
      run.wrote = true;
    }
    head = (head + n) % run.fifo.size();
    fill -= n;
    put += static_cast<long long>(n);
    run.doneAll += static_cast<long long>(n);
    progress(false);
    // Taken over the whole write and not the track: 150 of 600 MB gives 25. If there is nothing to
    // write it counts as 100.
    int percent = run.allBytes > 0 ? static_cast<int>(run.doneAll * 100 / run.allBytes) : 100;
    // Checked after the piece is stored, so a failing write leaves partial data behind, as the
    // byte count in the message says.
    if (run.faults.senseDue(percent)) {
      const SenseFault& sense = run.faults.sense;
      raw("\n");
      printSenseFailure("write_g1", kWriteCdb, SenseData{sense.key, sense.code, sense.qualifier, sense.text});
      line(strprintf("write track data: error after %lld bytes", put));
      throw Exception("A write error occured.");
    }
    // If this ends the process, the cleanup in write() does not run, and the drive keeps its busy
    // mark.
    run.faults.crashIfDue(percent);
  }
  // Only a track of known size can end too early; without one, the end of the input is the end of
  // the track.
  if (limit >= 0 && put < limit) {
    raw("\n");
    throw Exception(
        strprintf("Premature end of input on track %d after %lld of %lld bytes.", number, put, limit));
  }
  // Settles the size of a track whose length was unknown; writeTracks() relies on it when it asks
  // for the blocks afterwards.
  s.bytes = put;
  progress(true);
  raw("\n");
  return put;
}

long CdrecordDummy::printTrackPlan(const std::vector<Source>& sources, int track0, bool dao) {
  long sectors = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    // Numbering goes on from the tracks already on the disc: with two there, the first new one is
    // 03.
    int n = track0 + static_cast<int>(i) + 1;
    if (s.arg.audio) {
      long blocks = s.blocks();
      line(strprintf("Track %02d: audio %4lld MB (", n, s.megabytes()) + playTime(blocks) +
           (s.arg.pad ? ") no preemp pad" : ") no preemp"));
    } else if (s.bytes < 0) {
      line(strprintf("Track %02d: data  unknown length", n));
    } else {
      line(strprintf("Track %02d: data  %4lld MB        ", n, s.megabytes()));
    }
    // Counts what writeTracks() will lay out: the gap before each track but the first, and two
    // run-out sectors per track outside disc-at-once. The two must stay in step, or the free space
    // check goes wrong. A track of unknown length adds no data sectors.
    sectors += s.blocks() + (i > 0 ? Disc::kTrackGap : 0) + (dao ? 0 : 2);
  }
  // The megabytes count each sector as 2048 bytes, audio sectors too.
  line(strprintf("Total size:     %4lld MB (", sectors * kDataSector / kMB) + playTime(sectors) +
       strprintf(") = %ld sectors", sectors));
  return sectors;
}

std::vector<DiscTrack> CdrecordDummy::writeTracks(WriteRun& run, std::vector<Source>& sources,
                                                  const VirtualDrive& d, long nwa, int track0, bool dao) {
  std::vector<DiscTrack> written;
  long start = nwa;
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    int number = track0 + static_cast<int>(i) + 1;
    // The first track starts at the next writable address, later ones a gap after the previous
    // track's end.
    if (i > 0) start = written.back().end() + Disc::kTrackGap;
    line(strprintf("Starting new track at sector: %ld", start));
    DiscTrack t;
    // d is the state from before the write, so all the tracks of one run get the same new session
    // number.
    t.session = d.disc->sessions() + 1;
    t.audio = s.arg.audio;
    t.start = start;
    t.runout = dao ? 0 : 2;
    UniqueFd pcm;
    // Audio gets a file of its own, because the image is addressed in 2048-byte sectors. A dummy
    // run creates none.
    if (t.audio && !run.dummy) {
      t.file = strprintf("track%02d.pcm", number);
      pcm.reset(::open((d.discDir() + "/" + t.file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!pcm) throw Exception::fromErrno("cannot create " + t.file);
    }
    long long put = writeTrack(run, s, number, start, t.audio ? pcm.get() : -1);
    // The bytes are what was stored, the blocks what the track occupies: 4097 bytes with -pad give
    // 4097 and 18. The padding is counted but not written. Must follow writeTrack(), which settles
    // the size.
    t.bytes = put;
    t.blocks = s.blocks();
    line(strprintf("Track %02d: Total bytes read/written: %lld/%lld (%ld sectors).", number, put,
                   static_cast<long long>(t.blocks) * s.sectorSize, t.blocks));
    // Kept in a local list; the disc learns of the tracks in write(), after all of them have
    // succeeded.
    written.push_back(t);
  }
  return written;
}

int CdrecordDummy::write(const Options& o) {
  int index = drives_.require(o.dev);
  if (drives_.read(index).role == Role::Reader)
    throw Exception("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");

  // Open the tracks first: a missing file fails before the drive is touched.
  std::vector<Source> sources;
  long long knownBytes = 0;
  bool unknownSize = false;
  for (const TrackArg& arg : o.tracks) {
    Source s = openSource(arg);
    if (s.bytes < 0)
      unknownSize = true;
    else
      knownBytes += s.bytes;
    sources.push_back(std::move(s));
  }
  // A CD numbers its tracks with two digits, up to 99.
  if (sources.size() > 99) throw Exception("Too many tracks specified.");
  int stdinTracks = 0;
  for (const Source& s : sources) stdinTracks += s.stream;
  // A second track could not tell where the first one ended in the shared input.
  if (stdinTracks > 1) throw Exception("Only one track may come from standard input.");

  // With -useinfo each audio track's text is read from its ".inf" file;
  // -text puts it into the lead-in, which only a disc-at-once write has.
  std::vector<InfText> texts(sources.size());
  bool cdText = false;
  for (size_t i = 0; o.useinfo && i < sources.size(); ++i) {
    if (!sources[i].arg.audio || sources[i].stream) continue;
    texts[i] = readInf(sources[i].arg.path);
    if (!texts[i].found) message("WARNING: no info file for '" + sources[i].arg.path + "'.");
    cdText = cdText || texts[i].found;
  }
  // The warning has to come before the next line, which clears cdText in just this case.
  if (o.text && !o.dao && cdText) message("WARNING: CD-Text is written in -dao mode only: none is written.");
  cdText = cdText && o.text && o.dao;

  printInquiry(drives_.read(index));
  printDriver();
  line(strprintf("FIFO size      : %ld = %ld KB", kFifoSize, kFifoSize / 1024));
  // From here on d holds a disc; the plan, the limits and the track numbers rest on this copy.
  VirtualDrive d = unitReady(index, o, true);
  const int track0 = static_cast<int>(d.disc->tracks.size());
  long sectors = printTrackPlan(sources, track0, o.dao);

  const Disc& disc = *d.disc;
  if (disc.kind == MediumKind::CdRom) {
    // A pressed disc fails with a sense block, as a refused write command would, before any
    // countdown.
    printSenseFailure("write_g1", kWriteCdb,
                      SenseData{5, 0x30, 5, "cannot write medium - incompatible format"});
    throw Exception("A write error occured.");
  }
  printDiscInfo(d);
  if (isGrowisofsMedium(disc.kind) && disc.kind != MediumKind::DvdPlusR)
    throw Exception(std::string("Found ") + mediumLabel(disc.kind) +
                    " media: this simulated writer writes it with growisofs only.");
  long nwa = disc.nextWritable();
  if (nwa < 0) throw Exception("Cannot read first writable address");

  // Faults of this write are taken now, so that a later run does not see them again.
  WriteRun run;
  run.dummy = o.dummy;
  WriteFaults& faults = run.faults;
  drives_.update(index, [&](VirtualDrive& v) {
    // A dummy run leaves the faults in place for the next real write.
    if (!o.dummy) faults = WriteFaults::take(v, true);
  });
  bool mayNotFit = faults.mayNotFit;
  long current = disc.freeBlocks();
  long remaining = current - sectors;
  // Forces a figure 250 sectors below the limit for a further session, so a multisession caller
  // gets the time to stop.
  if (faults.noRoom) remaining = std::min(remaining, kRoomForSession - 250);
  // With an unknown size the plan is too small to judge by, so no warning is derived from it.
  if (!unknownSize && sectors > current) mayNotFit = true;
  line(strprintf("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", disc.capacity, current,
                 remaining));
  if (mayNotFit) {
    message("WARNING: Data may not fit on current disk.");
    if (o.overburn)
      message("Notice: Overburning active. Trying to write more than the official disk capacity.");
  }
  int speed = requestedSpeed(d, o);
  bool dvd = isDvd(disc.kind);
  line(strprintf("Speed set to %d KB/s", dvd ? speed * 1385 : speed * 176));
  line(strprintf("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.",
                 static_cast<double>(speed), o.dummy ? "dummy" : "real", o.dao ? "SAO" : "TAO",
                 o.multi ? "multi" : "single"));
  // A caller that watches the output gives up at this line when the data may
  // not fit or a multisession write leaves no room for the next session: give
  // it the grace time to do so even when the simulation runs at full speed.
  int grace = o.gracetime >= 0 ? o.gracetime : kDefaultGracetime;
  bool callerMayStop = mayNotFit || (o.multi && remaining < kRoomForSession);
  if (!realtime() && callerMayStop) grace = std::min(grace, 2);
  countdown(grace, o.dummy, realtime() || callerMayStop);
  // Comes after the countdown, so that a watching caller has seen the warning and had its chance
  // to stop.
  if (mayNotFit && !o.overburn)
    throw Exception("Data does not fit on the disc. Use -overburn to write it anyway.");
  if (o.waiti && stdinTracks > 0) {
    raw("Waiting for reader process to fill input buffer ... ");
    struct pollfd p = {0, POLLIN, 0};
    // Waits without a time limit and takes nothing from the input; a signal merely restarts the
    // wait.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    line("input buffer ready.");
  }
  if (!o.dummy) line("Performing OPC...");
  if (cdText) line("Writing CD-Text.");

  // From here on the disc is changed: a tool that dies now leaves it spoilt.
  long serial = disc.serial;
  if (!o.dummy) {
    // The countdown and the wait for input may have taken long, so the disc is checked again in
    // the update that sets the busy mark.
    drives_.update(index, [&](VirtualDrive& v) {
      if (v.discChanged(serial)) throw Exception("The medium was changed.");
      v.requireIdle();
      v.markBusy("writing");
    });
  }
  std::vector<DiscTrack> written;
  // Releases the drive after a failure. The disc counts as damaged only if data reached it, so an
  // error before the first write leaves it as it was; the disc may also be gone by now.
  auto giveUp = [&]() {
    if (o.dummy) return;
    drives_.update(index, [&](VirtualDrive& v) {
      v.clearBusy();
      if (run.wrote && v.disc) v.disc->damaged = true;
    });
  };
  Pacer total(0);
  try {
    UniqueFd image;
    if (!o.dummy) {
      // Opened without truncation, because earlier sessions live in the same file.
      image.reset(::open(d.imagePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!image) throw Exception::fromErrno("cannot open " + d.imagePath());
    }
    run.image = image.get();
    run.speed = speed;
    run.dvd = dvd;
    // 8x on a CD gives 1228800 bytes per second; 0 turns pacing off.
    run.rate = realtime() ? speed * (dvd ? kDvdSpeed1x : kCdSpeed1x) : 0;
    run.allBytes = unknownSize ? static_cast<long long>(disc.capacity) * kDataSector : knownBytes;
    run.fifo.resize(kFifoSize);
    written = writeTracks(run, sources, d, nwa, track0, o.dao);
    if (!unknownSize && written.back().end() > disc.capacity && !o.overburn) {
      throw Exception("Write past the end of the medium.");
    }
    line(strprintf("Writing  time: %8.3fs", total.elapsed()));
    line(strprintf("Average write speed %5.1fx.", static_cast<double>(speed)));
    line(strprintf("Min drive buffer fill was %d%%", 99));
    line("Fixating...");
    // A higher speed shortens the pause, up to two seconds: 4x gives 2000 ms, 40x gives 500.
    int fixation = realtime() ? std::min(2000, 20000 / speed) : 0;
    sleepMs(fixation);
    line(strprintf("Fixating time: %8.3fs", fixation / 1000.0));
  } catch (...) {
    // Catches exceptions of any type, so the busy mark does not outlive a failed run; the error
    // then goes on to run().
    giveUp();
    throw;
  }
  if (!o.dummy) {
    // The busy mark, the new tracks and the closed flag change in one update, so the disc is not
    // seen idle with half its tracks.
    drives_.update(index, [&](VirtualDrive& v) {
      v.clearBusy();
      // The album texts are set by the first write on an empty disc only, and the first track with
      // a non-empty value supplies them.
      if (cdText && v.disc->tracks.empty()) {
        for (const InfText& t : texts) {
          if (v.disc->albumTitle.empty()) v.disc->albumTitle = t.albumTitle;
          if (v.disc->albumPerformer.empty()) v.disc->albumPerformer = t.albumPerformer;
        }
      }
      for (size_t i = 0; i < written.size(); ++i) {
        if (cdText) {
          // texts and written both hold one entry per source in the same order, so the index fits
          // both.
          written[i].title = texts[i].title;
          written[i].performer = texts[i].performer;
        }
        v.disc->tracks.push_back(written[i]);
      }
      // Without -multi no further session can follow.
      v.disc->closed = !o.multi;
      // Comes last, when the disc's new state is complete.
      if (o.eject) v.openTray(DriveSet::now());
    });
  }
  message(strprintf("fifo had %ld puts and %ld gets.", run.fifoPuts, run.fifoPuts));
  message(
      strprintf("fifo was 0 times empty and %ld times full, min fill was %d%%.", run.fifoFull, run.minFill));
  return 0;
}

}  // namespace kelvane::vdrive
