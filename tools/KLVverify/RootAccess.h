// RootAccess: what KLVverify does with root's rights when it runs from a
// set-user-id root file for the daemon's group, and only that: it opens the
// written disc's device, and a master disc's device named as the source,
// each of which must be an accepted drive, and then gives root up for good.
// The source tree is looked at only with the caller's own rights, so no link
// in it leads root anywhere. Used once per process, from main (and by its
// test in a child process that plays a set-user-id start).
#pragma once

#include <functional>
#include <string>

#include "base/UniqueFd.h"

namespace kelvane::klvverify {

class RootAccess {
 public:
  /// Whether fd is a device that a set-user-id run may read; false with the
  /// reason in *why otherwise.
  using DriveCheck = std::function<bool(int fd, std::string* why)>;

  struct Opened {
    UniqueFd disc;
    UniqueFd source;  // only when the source is a master disc's device
  };

  /// Whether this process runs with another user's or group's rights than
  /// its caller's (it was started from a set-user-id or set-group-id file).
  static bool startedPrivileged();
  /// Gives such rights up for good: the real, effective and saved ids all
  /// become the caller's. False when that fails.
  static bool dropPrivileges();

  /// Opens device, and source when the caller sees a block device there,
  /// with root's rights; both must pass accepted. Then gives root up for
  /// good. Throws Exception (the text for the last output line) when a
  /// device is refused or cannot be opened, or the rights cannot be given
  /// up. REQUIRES: startedPrivileged().
  static Opened open(const std::string& source, const std::string& device, const DriveCheck& accepted);

  /// A CD, DVD or BD drive of this machine: a SCSI CD-ROM block device
  /// (/dev/sr*), the only kind of device the writers and readers are.
  static bool isOpticalDrive(int fd, std::string* why);
};

}  // namespace kelvane::klvverify
