/*
 * Keeps a simulated drive in a directory: a state file of keys and values, the medium in one
 * subdirectory and discs taken out in another. load builds the object, tick catches up with what
 * fell due or died meanwhile, the tray and medium methods change it, and save writes it back.
 * Field changes stay in memory until save, whereas takeOut and insert change the disc directories
 * at once. A recorded process marks the drive busy, and the methods that move the tray or the disc
 * refuse to work until that mark is cleared.
 */
#include "vdrive/VirtualDrive.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "vdrive/KeyValueFile.h"

namespace kelvane::vdrive {

namespace {

// The numbers of the injected faults as the state file keeps them.
struct SenseInt {
  const char* key;
  int SenseFault::*field;
};
// load and save both walk these tables, so a number added here is read and written without further
// code.
constexpr SenseInt kSenseInts[] = {
    {"fault.sense.key", &SenseFault::key},
    {"fault.sense.code", &SenseFault::code},
    {"fault.sense.qualifier", &SenseFault::qualifier},
    {"fault.sense.atPercent", &SenseFault::atPercent},
    {"fault.sense.times", &SenseFault::times},
};
struct FaultInt {
  const char* key;
  int Faults::*field;
  int fallback;
};
// The drive's own numbers as the state file keeps them, with the value an
// older state file without the key stands for.
struct DriveInt {
  const char* key;
  int VirtualDrive::*field;
  int fallback;
};
constexpr DriveInt kDriveInts[] = {
    {"maxCdSpeed", &VirtualDrive::maxCdSpeed, 48}, {"maxDvdSpeed", &VirtualDrive::maxDvdSpeed, 8},
    {"maxBdSpeed", &VirtualDrive::maxBdSpeed, 0},  {"autoFeedDelay", &VirtualDrive::autoFeedDelay, 2},
    {"spinUp", &VirtualDrive::spinUp, 0},          {"busyPid", &VirtualDrive::busyPid, 0},
};
constexpr FaultInt kFaultInts[] = {
    {"fault.mayNotFit", &Faults::mayNotFit, 0},     {"fault.noRoom", &Faults::noRoom, 0},
    {"fault.crash.atPercent", &Faults::crashAt, 0}, {"fault.crash.signal", &Faults::crashSignal, 9},
    {"fault.crash.times", &Faults::crashTimes, 0},
};

std::string padded(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot.
long long processStartTime(int pid) {
  FILE* f = fopen(strprintf("/proc/%d/stat", pid).c_str(), "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The name may hold a ")" as well, so the search runs from the end.
  const char* p = strrchr(buf, ')');  // the command name may hold blanks
  if (p == nullptr) return 0;
  long long start = 0;
  // After ")": state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime.
  if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %lld",
             &start) != 1)
    return 0;
  return start;
}

// A pid can be reused, so the start time must match too. A start of 0 means it could not be read
// when recorded; then the pid alone decides.
bool processAlive(int pid, long long start) {
  if (pid <= 0) return false;
  // Signal 0 only tests for the process; EPERM means that it exists but belongs to another user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  return start == 0 || processStartTime(pid) == start;
}

}  // namespace

// A count of 2 yields true twice and then false; a negative count yields true each time and is not
// used up.
bool Faults::take(int& times) {
  if (times == 0) return false;
  if (times > 0) --times;
  return true;
}

// Uses up the counts in the drive and copies the details, so the write can go on with its own
// record. Without room, the two faults about space keep their counts for a later call.
WriteFaults WriteFaults::take(VirtualDrive& v, bool room) {
  WriteFaults w;
  if (room) {
    w.mayNotFit = Faults::take(v.faults.mayNotFit);
    w.noRoom = Faults::take(v.faults.noRoom);
  }
  if (Faults::take(v.faults.crashTimes)) {
    w.crash = true;
    w.crashAt = v.faults.crashAt;
    w.crashSignal = v.faults.crashSignal;
  }
  if (v.faults.sense.on == "write" && Faults::take(v.faults.sense.times)) {
    w.senseFault = true;
    w.sense = v.faults.sense;
  }
  return w;
}

void WriteFaults::crashIfDue(int percent) const {
  if (!crash || percent < crashAt) return;
  // Restores the default action so that a handler of the tool cannot catch the signal. If raise
  // returns all the same, the exit status follows the shell convention, such as 137 for signal 9.
  signal(crashSignal, SIG_DFL);
  raise(crashSignal);
  _exit(128 + crashSignal);
}

VirtualDrive::VirtualDrive(std::string dir, int index_, std::string address_, Role role_, std::string vendor_,
                           std::string model_)
    : index(index_),
      address(std::move(address_)),
      role(role_),
      vendor(std::move(vendor_)),
      model(std::move(model_)),
      dir_(std::move(dir)) {
  if (role == Role::Reader) maxDvdSpeed = 0;
}

VirtualDrive VirtualDrive::load(const std::string& dir) {
  KeyValueFile f = KeyValueFile::read(dir + "/" + kStateFile);
  if (!f.has("address")) throw Exception("no drive state in " + dir);
  VirtualDrive d;
  d.dir_ = dir;
  d.index = static_cast<int>(f.getInt("index"));
  d.address = f.get("address");
  d.role = f.get("role") == "reader" ? Role::Reader : Role::Writer;
  d.vendor = f.get("vendor");
  d.model = f.get("model");
  d.revision = f.get("revision", "1.00");
  for (const DriveInt& k : kDriveInts) d.*k.field = static_cast<int>(f.getInt(k.key, k.fallback));
  d.trayOpen = f.get("tray") == "open";
  d.nextSerial = f.getInt("nextSerial", 1);
  std::string feed = f.get("autoFeed", "off");
  d.autoFeed = feed == "off" ? MediumKind::None : parseMedium(feed);
  d.autoClose = f.getInt("autoClose") != 0;
  d.feedAt = f.getInt("feedAt");
  d.readyAt = f.getInt("readyAt");
  d.busyStart = f.getInt("busyStart");
  d.busyWhat = f.get("busy");
  for (const SenseInt& k : kSenseInts) d.faults.sense.*k.field = static_cast<int>(f.getInt(k.key));
  d.faults.sense.text = f.get("fault.sense.text");
  d.faults.sense.on = f.get("fault.sense.on", "write");
  for (const FaultInt& k : kFaultInts) d.faults.*k.field = static_cast<int>(f.getInt(k.key, k.fallback));
  struct stat st;
  // The medium file decides whether a disc is present; the "medium" key that save writes is not
  // read back.
  if (stat((d.discDir() + "/" + Disc::kMediumFile).c_str(), &st) == 0) d.disc = Disc::load(d.discDir());
  return d;
}

void VirtualDrive::save() const {
  KeyValueFile f;
  f.setInt("index", index);
  f.set("address", address);
  f.set("role", role == Role::Reader ? "reader" : "writer");
  f.set("vendor", vendor);
  f.set("model", model);
  f.set("revision", revision);
  for (const DriveInt& k : kDriveInts) f.setInt(k.key, this->*k.field);
  f.set("tray", trayOpen ? "open" : "closed");
  f.set("medium", disc ? mediumName(disc->kind) : "none");
  f.setInt("nextSerial", nextSerial);
  f.set("autoFeed", autoFeed == MediumKind::None ? "off" : mediumName(autoFeed));
  f.setInt("autoClose", autoClose);
  f.setInt("feedAt", feedAt);
  f.setInt("readyAt", readyAt);
  f.setInt("busyStart", busyStart);
  f.set("busy", busyWhat);
  for (const SenseInt& k : kSenseInts) f.setInt(k.key, faults.sense.*k.field);
  f.set("fault.sense.text", faults.sense.text);
  f.set("fault.sense.on", faults.sense.on);
  for (const FaultInt& k : kFaultInts) f.setInt(k.key, faults.*k.field);
  if (disc) {
    mkdir(discDir().c_str(), 0755);
    disc->save(discDir());
  }
  f.write(dir_ + "/" + kStateFile, "simulated drive " + address + " (medium in disc/)");
}

void VirtualDrive::tick(long now, int keepRemoved) {
  // This comes before the feed check, so a drive left busy by a dead process can be fed in the
  // same call.
  if (busyPid != 0 && !processAlive(busyPid, busyStart)) {
    // The tool died while the laser was on: like a real disc, it is spoilt.
    if (disc) disc->damaged = true;
    clearBusy();
  }
  // With a delay of 2, a tray opened at 100 is due at 102: a tick at 101 does nothing, and the
  // first one from 102 on acts once. Auto-feed goes before auto-close.
  if (feedAt != 0 && now >= feedAt && busyPid == 0) {
    feedAt = 0;
    if (trayOpen && autoFeed != MediumKind::None)
      insert(freshDisc(autoFeed), now, keepRemoved);
    else if (trayOpen && autoClose)
      closeTray(now);
  }
}

// Does not look whether the process still lives; tick clears the mark of a dead one. The process
// that set the mark is refused as well until it calls clearBusy.
void VirtualDrive::requireIdle() const {
  if (busyPid != 0)
    throw Exception(strprintf("drive %s is busy (%s, pid %d)", address.c_str(), busyWhat.c_str(), busyPid));
}

void VirtualDrive::markBusy(const std::string& what) {
  // Other processes see the mark only once save has written it.
  busyPid = static_cast<int>(getpid());
  busyStart = processStartTime(busyPid);
  busyWhat = what;
}

void VirtualDrive::clearBusy() {
  busyPid = 0;
  busyStart = 0;
  busyWhat.clear();
}

void VirtualDrive::openTray(long now) {
  requireIdle();
  trayOpen = true;
  if (autoFeed != MediumKind::None || autoClose) feedAt = now + autoFeedDelay;
}

void VirtualDrive::closeTray(long now) {
  requireIdle();
  // Only a tray that really closes on a disc starts the spin-up; closing a closed one leaves
  // readyAt alone.
  if (trayOpen && disc) readyAt = now + spinUp;
  trayOpen = false;
  feedAt = 0;
}

void VirtualDrive::takeOut(int keepRemoved) {
  requireIdle();
  trayOpen = true;
  if (!disc) return;
  std::error_code ec;
  // A blank, undamaged disc holds nothing worth exporting and is deleted; others are kept under
  // their serial.
  if (disc->blank() && !disc->damaged) {
    std::filesystem::remove_all(discDir(), ec);
  } else {
    std::string removed = dir_ + "/" + kRemovedDir;
    mkdir(removed.c_str(), 0755);
    std::string target = removed + "/" + std::to_string(disc->serial);
    // rename cannot replace a directory that still has files in it.
    std::filesystem::remove_all(target, ec);
    if (rename(discDir().c_str(), target.c_str()) != 0)
      throw Exception::fromErrno("cannot move " + discDir() + " to " + target);
    // Keep only the newest few discs that were taken out.
    std::vector<long> serials;
    for (const auto& entry : std::filesystem::directory_iterator(removed, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        serials.push_back(std::stol(name));
    }
    std::sort(serials.begin(), serials.end());
    // With serials 2, 5, 9 and two to keep, 0 + 2 < 3 deletes 2, and 1 + 2 < 3 ends the loop.
    // Adding instead of subtracting avoids unsigned wraparound when there are fewer discs than
    // keepRemoved. At 0 or below, even the disc just moved goes.
    for (size_t i = 0; i + static_cast<size_t>(std::max(keepRemoved, 0)) < serials.size(); ++i)
      std::filesystem::remove_all(removed + "/" + std::to_string(serials[i]), ec);
  }
  disc.reset();
}

void VirtualDrive::insert(Disc newDisc, long now, int keepRemoved) {
  takeOut(keepRemoved);
  std::error_code ec;
  std::filesystem::remove_all(discDir(), ec);
  if (mkdir(discDir().c_str(), 0755) != 0) throw Exception::fromErrno("cannot create " + discDir());
  disc = std::move(newDisc);
  trayOpen = true;
  // Starts the spin-up for the new disc and cancels a pending feed, which would otherwise swap it
  // out.
  closeTray(now);
}

// Each call uses up a serial, even if the disc is never inserted. Serials name the directories of
// removed discs, so a repeated one would replace an older disc.
Disc VirtualDrive::freshDisc(MediumKind kind, long capacity) { return Disc(kind, capacity, nextSerial++); }

// The widths 8, 16 and 4 are those of the vendor, product and revision fields in a SCSI INQUIRY
// reply.
std::string VirtualDrive::paddedVendor() const { return padded(vendor, 8); }
std::string VirtualDrive::paddedModel() const { return padded(model, 16); }
std::string VirtualDrive::paddedRevision() const { return padded(revision, 4); }

}  // namespace kelvane::vdrive
