/*
 * Simulates copying a CD from one virtual drive to another, with output in the style of cdrdao.
 * run() reads the arguments and hands them to copy(), which takes snapshots of both drives,
 * refuses unsuitable discs, marks the recorder busy, moves the data in chunks and finally records
 * the tracks on the target disc. A simulation walks the same path without storing anything.
 * Changes to the recorder's state go through drives_.update(). Failures travel as exceptions:
 * copy() clears the busy mark, and run() prints the message and returns 1.
 */
#include "vdrive/CdrdaoDummy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "vdrive/Pacer.h"
#include "vdrive/ToolMain.h"

namespace kelvane::vdrive {

namespace {

constexpr int kFailed = 1;
constexpr long long kMB = 1024 * 1024;
// Bytes per second at single speed: 75 sectors of 2048 bytes, 153600 in all.
constexpr double kSpeed1x = 75.0 * 2048;

// Formats a sector count as minutes, seconds and frames, at 75 frames a second and so 4500 a
// minute. 10000 sectors give 02:13:25: 2 minutes leave 1000 sectors, which are 13 seconds and 25
// frames.
std::string msf(long sectors) {
  return strprintf("%02ld:%02ld:%02ld", sectors / 4500, sectors / 75 % 60, sectors % 75);
}

UniqueFd openOrThrow(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) throw Exception::fromErrno("ERROR: cannot open " + path);
  return fd;
}

}  // namespace

CdrdaoDummy::CdrdaoDummy(DriveSet& drives, std::string programName)
    : drives_(drives), program_(std::move(programName)) {}

void CdrdaoDummy::line(const std::string& text) { writeAll(1, text + "\n"); }

int CdrdaoDummy::run(const std::vector<std::string>& args) {
  try {
    line(std::string("Cdrdao-Dummy version ") + KELVANE_VERSION + " - simulated drives of Kelvane");
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      line("Usage: " + program_ +
           " copy [--simulate] [--speed N] [--eject] [--source-device DEV] --device DEV");
      return args.empty() ? kFailed : 0;
    }
    if (args[0] != "copy")
      throw Exception("ERROR: only the command 'copy' is simulated, not '" + args[0] + "'.");
    std::string source, target;
    int speed = 0;
    bool simulate = false, eject = false;
    // Options that take a value, and flags that change nothing here.
    static const char* const kValued[] = {"--source-driver", "--driver",        "-v",
                                          "--buffers",       "--paranoia-mode", "--datafile",
                                          "--read-subchan",  "--cddb-servers",  "--tmpdir"};
    static const char* const kFlags[] = {"-n",          "--on-the-fly", "--fast-toc",
                                         "--keepimage", "--overburn",   "--with-cddb",
                                         "--force",     "--reload",     "--buffer-under-run-protection"};
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Takes the next argument as the option's value and moves i past it, so the loop does not
      // read it as an option. a still refers to the option itself, because it was bound before i
      // moved.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw Exception("ERROR: option " + a + " needs a value.");
        return args[++i];
      };
      if (a == "--source-device")
        source = value();
      else if (a == "--device")
        target = value();
      else if (a == "--speed")
        speed = atoi(value().c_str());
      else if (a == "--simulate")
        simulate = true;
      else if (a == "--eject")
        eject = true;
      else if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued))
        value();
      else if (std::find(std::begin(kFlags), std::end(kFlags), a) == std::end(kFlags))
        throw Exception("ERROR: Illegal option: " + a);
    }
    if (target.empty()) throw Exception("ERROR: no recording device given (--device).");
    // A missing source falls back to the recorder, which copy() then refuses as a copy with one
    // drive.
    if (source.empty()) source = target;
    return copy(source, target, speed, simulate, eject);
  } catch (const Exception& e) {
    line(e.message());
    return kFailed;
  }
}

int CdrdaoDummy::copy(const std::string& sourceText, const std::string& targetText, int speed, bool simulate,
                      bool eject) {
  int si = drives_.require(sourceText), ti = drives_.require(targetText);
  if (si == ti)
    throw Exception("ERROR: copying with one drive is not simulated: give a reader as --source-device.");
  long now = DriveSet::now();
  VirtualDrive src = drives_.read(si), dst = drives_.read(ti);
  line(src.address + ": " + src.vendor + " " + src.model + " Rev: " + src.revision);
  line("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)");
  line("");
  line(dst.address + ": " + dst.vendor + " " + dst.model + " Rev: " + dst.revision);
  line("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)");
  line("");
  if (dst.role != Role::Writer) throw Exception("ERROR: " + dst.address + " is not a recorder.");
  if (!src.ready(now)) throw Exception("ERROR: Unit not ready, giving up. (source " + src.address + ")");
  if (!dst.ready(now)) throw Exception("ERROR: Unit not ready, giving up. (recorder " + dst.address + ")");
  const Disc master = *src.disc;
  if (master.blank() || master.damaged)
    throw Exception("ERROR: Cannot read the table of contents of the source disc.");
  const Disc& disc = *dst.disc;
  if (!isRecordable(disc.kind) || isGrowisofsMedium(disc.kind))
    throw Exception(std::string("ERROR: The recorder holds a ") + mediumLabel(disc.kind) +
                    ", not a CD-R or CD-RW.");
  if (!disc.blank() || disc.damaged) throw Exception("ERROR: Medium in recorder is not empty.");
  if (master.usedBlocks() > disc.capacity)
    throw Exception("ERROR: The source disc does not fit on the medium.");

  // A CD-RW is held to speed 10 even in a faster recorder. With maxCdSpeed 48 and a CD-RW, a
  // request of 16 becomes 10 and 4 stays 4. Zero or less, which is also what atoi makes of text
  // without a number, takes the limit itself.
  int max = disc.kind == MediumKind::CdRw ? std::min(dst.maxCdSpeed, 10) : dst.maxCdSpeed;
  speed = speed <= 0 ? max : std::min(speed, max);
  line(strprintf("Starting copy at speed %d...", speed));
  line("Reading toc data...");
  line("");
  line("Track   Mode    Flags  Start                Length");
  line("------------------------------------------------------------");
  long long totalBytes = 0;
  for (size_t i = 0; i < master.tracks.size(); ++i) {
    const DiscTrack& t = master.tracks[i];
    line(strprintf("%2zu      %-5s   %d      ", i + 1, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4) +
         msf(t.start) + strprintf("(%6ld)     ", t.start) + msf(t.blocks) + strprintf("(%6ld)", t.blocks));
    totalBytes += t.bytes;
  }
  long lout = master.usedBlocks();
  line(strprintf("Leadout %-5s   %d      ", master.tracks.back().audio ? "AUDIO" : "DATA",
                 master.tracks.back().audio ? 0 : 4) +
       msf(lout) + strprintf("(%6ld)", lout));
  line("");
  line(strprintf("Starting write at speed %d...", speed));
  line(simulate ? "Simulation mode: nothing is written." : "Performing write calibration...");

  // Faults of the recorder act on this write; a crash leaves the disc spoilt.
  WriteFaults faults;
  long serial = disc.serial;
  // The snapshot may be out of date by now, so the disc and the idle state are checked again in
  // the same update that marks the drive busy. A simulation passes the same checks but takes no
  // faults and leaves the drive unmarked.
  drives_.update(ti, [&](VirtualDrive& v) {
    if (v.discChanged(serial)) throw Exception("ERROR: The medium was changed.");
    v.requireIdle();
    if (simulate) return;
    faults = WriteFaults::take(v);
    v.markBusy("writing");
  });
  // Turns true once a chunk is stored. A failure before that, such as a source file that cannot be
  // opened, does not mark the target disc damaged.
  bool wrote = false;
  try {
    UniqueFd image, masterImage;
    if (!simulate) image = openOrThrow(dst.imagePath(), O_RDWR | O_CREAT);
    bool anyData = false;
    for (const DiscTrack& t : master.tracks) anyData = anyData || !t.audio;
    if (anyData) masterImage = openOrThrow(src.imagePath(), O_RDONLY);
    Pacer pacer(drives_.settings().realtime ? speed * kSpeed1x : 0);
    long long done = 0, lastMB = -1;
    const long long totalMB = totalBytes / kMB;
    std::vector<char> buf(64 * 1024);
    for (size_t i = 0; i < master.tracks.size(); ++i) {
      const DiscTrack& t = master.tracks[i];
      line(strprintf("Writing track %02zu (mode %s)...", i + 1, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1"));
      UniqueFd pcmIn, pcmOut;
      if (t.audio) {
        pcmIn = openOrThrow(src.discDir() + "/" + t.file, O_RDONLY);
        // The file keeps its source name because the track list, copied unchanged at the end,
        // refers to it.
        if (!simulate) pcmOut = openOrThrow(dst.discDir() + "/" + t.file, O_WRONLY | O_CREAT | O_TRUNC);
      }
      long long off = 0;
      while (off < t.bytes) {
        size_t want =
            static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), t.bytes - off));
        // An audio track has a file of its own and starts at 0, while data tracks lie in a shared
        // image at their disc position. A data track with start 1000 at off 65536 is read at 1000
        // * 2048 + 65536 = 2113536 and written to the same place in the target image.
        long long from = t.audio ? off : static_cast<long long>(t.start) * 2048 + off;
        ssize_t n = pread(t.audio ? pcmIn.get() : masterImage.get(), buf.data(), want, from);
        // A short read is fine, since off moves on by n. Reaching the end of the file before
        // t.bytes is an error.
        if (n <= 0) throw Exception("ERROR: Read error on the source disc.");
        pacer.advance(n);
        if (!simulate) {
          ssize_t w = t.audio ? ::write(pcmOut.get(), buf.data(), static_cast<size_t>(n))
                              : pwrite(image.get(), buf.data(), static_cast<size_t>(n), from);
          if (w != n) throw Exception::fromErrno("ERROR: cannot store the written data");
          wrote = true;
        }
        off += n;
        done += n;
        long long mb = done / kMB;
        if (mb != lastMB) {
          lastMB = mb;
          line(strprintf("Wrote %lld of %lld MB (Buffer %d%%).", mb, totalMB, 100));
        }
        // Percent of the whole copy, not of the track, rounded down: 150 MB of 600 MB give 25. The
        // chunk is already stored when a fault is looked for, so even a fault on the first one
        // spoils the disc.
        int percent = totalBytes > 0 ? static_cast<int>(done * 100 / totalBytes) : 100;
        if (faults.senseDue(percent))
          throw Exception(strprintf("ERROR: Write data failed: sense key %X, code %02X, qualifier %02X (",
                                    faults.sense.key, faults.sense.code, faults.sense.qualifier) +
                          faults.sense.text + ").");
        faults.crashIfDue(percent);
      }
    }
    line(strprintf("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.", lout));
    line("Flushing cache...");
  } catch (...) {
    // Whatever was thrown, the recorder must not stay busy. A simulation never marked it, so there
    // is nothing to clear.
    if (!simulate) {
      drives_.update(ti, [&](VirtualDrive& v) {
        v.clearBusy();
        if (wrote && v.disc) v.disc->damaged = true;
      });
    }
    throw;
  }
  if (!simulate) {
    // The track list goes onto the disc only after all data is stored, in the same update that
    // ends the busy state. The tray is opened here too, so eject acts only after a completed real
    // write.
    drives_.update(ti, [&](VirtualDrive& v) {
      v.clearBusy();
      v.disc->tracks = master.tracks;
      v.disc->closed = true;
      if (eject) v.openTray(DriveSet::now());
    });
  }
  line(simulate ? "Simulation finished successfully." : "Writing finished successfully.");
  return 0;
}

}  // namespace kelvane::vdrive
