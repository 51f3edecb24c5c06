// VirtualDrive: one simulated drive: its identity on the bus, its tray, the
// medium in it (a Disc in the subdirectory "disc"), the auto-feed setting and
// the faults injected for tests. Kept in the key=value file "state" of the
// drive's directory. A value object: DriveSet::update loads it under the
// drive's lock, lets time act on it (tick) and writes it back.
#pragma once

#include <optional>
#include <string>

#include "vdrive/Disc.h"
#include "vdrive/Medium.h"

namespace kelvane::vdrive {

enum class Role { Writer, Reader };

/// A sense error the drive reports once (or times times, -1 for always).
struct SenseFault {
  int key = 0;
  int code = 0;
  int qualifier = 0;
  std::string text;          // e.g. "write error"
  std::string on = "write";  // "write", "blank" or "unit" (TEST UNIT READY)
  int atPercent = 0;         // for "write": how far the write gets first
  int times = 0;             // 0: no fault
};

struct Faults {
  SenseFault sense;
  int mayNotFit = 0;  // writes that report "may not fit" (-1 always)
  int noRoom = 0;     // writes that report too little room for another session
  int crashAt = 0;    // percent at which the writing tool kills itself
  int crashSignal = 9;
  int crashTimes = 0;

  bool any() const { return sense.times != 0 || mayNotFit != 0 || noRoom != 0 || crashTimes != 0; }
  /// Counts one use of a fault with count times; false when it is not set.
  static bool take(int& times);
};

class VirtualDrive;

/// The faults one write meets. Taken from the drive when the write begins,
/// so that a later run does not meet them again.
struct WriteFaults {
  bool mayNotFit = false;
  bool noRoom = false;
  bool crash = false;
  int crashAt = 0;
  int crashSignal = 9;
  bool senseFault = false;
  SenseFault sense;

  /// Takes the crash and write sense faults of v, and with room also the
  /// may-not-fit and no-room ones (only cdrecord reports those).
  static WriteFaults take(VirtualDrive& v, bool room = false);
  /// The sense fault is due once the write has come this far.
  bool senseDue(int percent) const { return senseFault && percent >= sense.atPercent; }
  /// Ends the process with the crash signal once the write has come this
  /// far; the drive stays marked busy, so the next look at it finds the
  /// tool gone and the disc spoilt.
  void crashIfDue(int percent) const;
};

class VirtualDrive {
 public:
  static constexpr const char* kStateFile = "state";
  static constexpr const char* kDiscDir = "disc";
  static constexpr const char* kRemovedDir = "removed";

  VirtualDrive() = default;
  /// A new drive (not yet saved) in dir.
  VirtualDrive(std::string dir, int index, std::string address, Role role, std::string vendor,
               std::string model);

  /// Reads dir/state and the disc, if any. Throws Exception.
  static VirtualDrive load(const std::string& dir);
  /// Writes dir/state and the disc's medium file.
  void save() const;

  const std::string& dir() const { return dir_; }
  std::string discDir() const { return dir_ + "/" + kDiscDir; }
  std::string imagePath() const { return discDir() + "/" + Disc::kImageFile; }

  int index = 0;        // place in the bus scan: raw device /dev/sr<index>
  std::string address;  // "bus,target,lun"
  Role role = Role::Writer;
  std::string vendor, model, revision = "1.00";
  int maxCdSpeed = 48;
  int maxDvdSpeed = 8;
  int maxBdSpeed = 0;  // 0: the drive does not write BD media

  bool trayOpen = false;
  std::optional<Disc> disc;
  long nextSerial = 1;

  MediumKind autoFeed = MediumKind::None;  // None: off
  bool autoClose = false;                  // without auto-feed: push the tray back in, medium and all
  int autoFeedDelay = 2;                   // seconds after the tray opened
  long feedAt = 0;                         // epoch seconds of the pending feed, 0 none
  long readyAt = 0;                        // becoming ready until then
  int spinUp = 0;                          // seconds becoming ready after the tray closed

  int busyPid = 0;          // a tool is writing or blanking the disc
  long long busyStart = 0;  // its start time, so a reused pid is not taken for it
  std::string busyWhat;

  Faults faults;

  /// Applies what time has brought: a writing tool that died leaves its disc
  /// damaged; a pending auto-feed puts a fresh medium in and closes the tray
  /// (auto-close only closes it).
  /// keepRemoved bounds the written discs kept after they were taken out.
  void tick(long now, int keepRemoved);
  /// Medium present, tray closed and spun up.
  bool ready(long now) const { return !trayOpen && disc && now >= readyAt; }
  bool becomingReady(long now) const { return !trayOpen && disc && now < readyAt; }

  /// The disc with this serial is no longer in the closed drive.
  bool discChanged(long serial) const { return !disc || disc->serial != serial || trayOpen; }
  /// Throws Exception when a tool is busy with the disc.
  void requireIdle() const;
  /// Marks the disc as being written (or blanked) by this process.
  void markBusy(const std::string& what);
  void clearBusy();
  void openTray(long now);
  void closeTray(long now);
  /// Takes the disc out (tray open afterwards). A written disc is kept under
  /// removed/<serial>; a blank one is thrown away.
  void takeOut(int keepRemoved);
  /// Opens the tray, takes out what is there, puts in disc and closes the tray.
  void insert(Disc disc, long now, int keepRemoved);
  /// A fresh blank medium of this kind with the next serial.
  Disc freshDisc(MediumKind kind, long capacity = 0);

  /// The 8, 16 and 4 character fields of an inquiry, blank padded.
  std::string paddedVendor() const;
  std::string paddedModel() const;
  std::string paddedRevision() const;

 private:
  std::string dir_;
};

}  // namespace kelvane::vdrive
