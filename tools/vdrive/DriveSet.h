// DriveSet: the simulated drives of one state directory. The directory holds
// "settings" (key=value: speed mode, removed discs kept), "lock" (guards the
// creation and reset of the set) and one directory per drive, "drive0",
// "drive1", ... in bus order, each with its own "lock". Several tool runs may
// touch different drives at once; each drive's state is read and rewritten
// only under that drive's DriveLock. The object itself is not shared.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vdrive/VirtualDrive.h"

namespace kelvane::vdrive {

struct Settings {
  bool realtime = false;  // pace transfers like a drive at the requested speed
  int keepRemoved = 5;    // written discs kept per drive after they were taken out
};

class DriveSet {
 public:
  static constexpr int kDefaultWriters = 2;
  static constexpr int kDefaultReaders = 1;
  static constexpr int kMaxDrives = 16;

  /// $KELVANE_VDRIVE_DIR, else $HOME/vdrive. Throws Exception when neither is set.
  static std::string defaultDir();
  /// Seconds since the epoch (the clock of every state file).
  static long now();

  /// Opens the set in dir, creating it with the default drives on first use.
  /// Throws Exception when the directory cannot be made or read.
  explicit DriveSet(std::string dir);

  const std::string& dir() const { return dir_; }
  int count() const { return static_cast<int>(addresses_.size()); }
  const std::string& address(int index) const { return addresses_.at(index); }

  /// The drive a device text names: a SCSI address "b,t,l" (also after "dev="
  /// or a transport prefix such as "ATAPI:"), a raw device "/dev/srN" or
  /// "/dev/scdN" (N counts the drives in bus order), or the plain number N.
  /// -1 when there is no such drive.
  int find(const std::string& text) const;
  /// As find, but throws Exception "no simulated drive at <text>".
  int require(const std::string& text) const;
  std::string driveDir(int index) const;

  /// The drive's current state (time applied and saved). Throws Exception.
  VirtualDrive read(int index) const;
  /// Under the drive's lock: loads it, applies time, calls change, saves it
  /// (also when change throws, for the time already applied; then rethrows).
  void update(int index, const std::function<void(VirtualDrive&)>& change) const;

  Settings settings() const;
  void saveSettings(const Settings& settings) const;

  /// Replaces every drive (and its media) by fresh ones. Throws Exception.
  void reset(int writers, int readers);

 private:
  void createDrives(int writers, int readers) const;
  void loadAddresses();

  std::string dir_;
  std::vector<std::string> addresses_;  // by index
};

}  // namespace kelvane::vdrive
