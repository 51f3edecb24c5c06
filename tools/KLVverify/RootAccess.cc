/*
 * Uses root's effective rights just long enough to open the devices that the given check accepts,
 * then drops them. The source path is first examined under the caller's ids, and only if it is a
 * block device there does root open it, after the disc's device. The drop comes last because the
 * opens need root, while descriptors already open stay readable afterwards.
 */
#include "KLVverify/RootAccess.h"

#include <fcntl.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"

namespace kelvane::klvverify {

namespace {

// The caller's rights for a moment (the saved ids keep root's), and back.
class AsCaller {
 public:
  AsCaller() : euid_(geteuid()), egid_(getegid()) { ok_ = setegid(getgid()) == 0 && seteuid(getuid()) == 0; }
  // Also runs when the constructor got only halfway, say with the group changed but not the user,
  // so both ids are put back.
  ~AsCaller() {
    if (seteuid(euid_) != 0 || setegid(egid_) != 0) _exit(2);  // never go on half-privileged
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t euid_;
  gid_t egid_;
  bool ok_ = false;
};

UniqueFd openDrive(const std::string& path, int flags, const RootAccess::DriveCheck& accepted) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) throw Exception("cannot open " + path + ": " + strerror(errno));
  std::string why;
  // The check gets the open descriptor, not the path, so what it accepts is what is read later,
  // even if the path changes meanwhile.
  if (!accepted(fd.get(), &why)) throw Exception("refusing " + path + ": " + why);
  return fd;
}

}  // namespace

bool RootAccess::startedPrivileged() { return geteuid() != getuid() || getegid() != getgid(); }

bool RootAccess::dropPrivileges() {
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
  // Gone for good, not only set aside.
  return uid == 0 || (setuid(0) != 0 && geteuid() == uid);
}

bool RootAccess::isOpticalDrive(int fd, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != SCSI_CDROM_MAJOR) {
    *why = "not a CD, DVD or BD drive";
    return false;
  }
  return true;
}

RootAccess::Opened RootAccess::open(const std::string& source, const std::string& device,
                                    const DriveCheck& accepted) {
  Opened opened;
  // Without effective root, as after a set-group-id start, nothing is opened and the result stays
  // empty, but the rights are still dropped.
  if (geteuid() == 0) {
    // Whether the source is a device, as the caller sees it: root looks at
    // nothing in the source but a drive.
    bool sourceIsDevice = false;
    dev_t sourceDevice = 0;
    {
      AsCaller caller;
      if (!caller.ok()) throw Exception("cannot take the caller's rights");
      struct stat st;
      if (stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        sourceIsDevice = true;
        sourceDevice = st.st_rdev;
      }
    }
    opened.disc = openDrive(device, 0, accepted);
    if (sourceIsDevice) {
      opened.source = openDrive(source, O_NOFOLLOW, accepted);
      struct stat st;
      // The path may name another drive since the caller's stat, so the device numbers must match.
      if (fstat(opened.source.get(), &st) != 0 || st.st_rdev != sourceDevice)
        throw Exception("refusing " + source + ": it changed while it was opened");
    }
  }
  if (!dropPrivileges()) throw Exception("cannot give up the privileges of a set-user-id copy");
  return opened;
}

}  // namespace kelvane::klvverify
