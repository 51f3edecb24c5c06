/*
 * Keeps a set of simulated drives as directories on disk, creates them on first use and maps
 * device texts to drive indexes. The constructor makes sure the set exists and then caches the bus
 * addresses, whose positions are the indexes used everywhere else. Access to one drive's state
 * runs through update, which locks, loads, applies the passed time, calls the change and saves;
 * read is an update that only copies. Creation and reset take the lock of the whole set instead of
 * a drive's lock.
 */
#include "vdrive/DriveSet.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/Exception.h"
#include "base/Format.h"
#include "vdrive/DriveLock.h"
#include "vdrive/KeyValueFile.h"

namespace kelvane::vdrive {

namespace {

// The outcome is judged by stat, not by the error code, so a directory that already exists passes.
// The code only adds detail to the message.
void makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception("cannot create the drive directory " + path + (ec ? ": " + ec.message() : std::string()));
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "b,t,l" with three numbers and nothing else; the normalised text or "".
std::string scsiAddress(const std::string& text) {
  int b, t, l, n = 0;
  // %n stores the characters consumed and is not counted in the result, hence 3. Comparing it with
  // the length rejects trailing text: "0,1,0x" stops at 5 of 6 characters.
  if (sscanf(text.c_str(), "%d,%d,%d%n", &b, &t, &l, &n) != 3 || static_cast<size_t>(n) != text.size())
    return "";
  return strprintf("%d,%d,%d", b, t, l);
}

// The N of "/dev/srN", "/dev/scdN" or a bare "N"; -1 otherwise.
int deviceNumber(const std::string& text) {
  std::string digits;
  // The empty prefix matches any text, so it must come last. Another path such as "/dev/sg0" then
  // arrives whole and fails the digit test below.
  for (const char* prefix : {"/dev/sr", "/dev/scd", ""}) {
    std::string p = prefix;
    if (text.compare(0, p.size(), p) == 0) {
      digits = text.substr(p.size());
      break;
    }
  }
  // Three digits at most keep stoi well within the range of int.
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(digits);
}

}  // namespace

std::string DriveSet::defaultDir() {
  const char* dir = getenv("KELVANE_VDRIVE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/vdrive";
  throw Exception("neither KELVANE_VDRIVE_DIR nor HOME is set: no place for the simulated drives");
}

long DriveSet::now() { return static_cast<long>(time(nullptr)); }

DriveSet::DriveSet(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  makeDirs(dir_);
  if (!exists(driveDir(0) + "/" + VirtualDrive::kStateFile)) {
    DriveLock lock(dir_ + "/lock");
    // Asked again under the lock, because another process may have created the set while this one
    // waited; without it, that set would be overwritten.
    if (!exists(driveDir(0) + "/" + VirtualDrive::kStateFile)) {
      createDrives(kDefaultWriters, kDefaultReaders);
      if (!exists(dir_ + "/settings")) saveSettings(Settings());
    }
  }
  loadAddresses();
}

void DriveSet::loadAddresses() {
  addresses_.clear();
  for (int i = 0; i < kMaxDrives; ++i) {
    std::string state = driveDir(i) + "/" + VirtualDrive::kStateFile;
    // Stops at the first gap, so drives must be numbered without holes for the later ones to be
    // found.
    if (!exists(state)) break;
    addresses_.push_back(KeyValueFile::read(state).get("address"));
  }
  if (addresses_.empty()) throw Exception("no simulated drives in " + dir_);
}

void DriveSet::createDrives(int writers, int readers) const {
  for (int i = 0; i < writers + readers; ++i) {
    bool writer = i < writers;
    // Eight targets to a bus: drive 7 is "0,7,0" and drive 8 is "1,0,0".
    std::string address = strprintf("%d,%d,0", i / 8, i % 8);
    // Today's drives, named as they answer on the bus: no model name says
    // "writer", so the server has to ask them what they can write.
    static const struct {
      const char* vendor;
      const char* model;
      bool bd;
    } kWriters[] = {{"TSSTcorp", "CDDVDW SH-S223F", false},
                    {"HL-DT-ST", "BD-RE BH16NS40", true},
                    {"ATAPI", "iHAS124", false},
                    {"HL-DT-ST", "DVDRAM GH24NSD1", false}};
    // The table repeats when there are more writers than rows, so writer 5 gets row 1. Readers
    // count their model number down from 16 instead.
    const auto& w = kWriters[static_cast<size_t>(i) % (sizeof kWriters / sizeof kWriters[0])];
    std::string vendor = writer ? w.vendor : "ATAPI";
    std::string model = writer ? w.model : strprintf("DVD-ROM DH%dNS10", 16 - (i - writers));
    makeDirs(driveDir(i));
    VirtualDrive drive(driveDir(i), i, address, writer ? Role::Writer : Role::Reader, vendor, model);
    if (writer && w.bd) drive.maxBdSpeed = 16;
    if (writer) drive.disc = drive.freshDisc(MediumKind::CdR);
    drive.save();
  }
}

int DriveSet::find(const std::string& text) const {
  std::string t = text;
  if (t.compare(0, 4, "dev=") == 0) t = t.substr(4);
  // A text starting with a slash is a device path and keeps its colons. Otherwise everything up to
  // the last colon is dropped, so "dev=ATAPI:0,1,0" becomes "0,1,0".
  if (t.empty() || t[0] != '/') {
    size_t colon = t.rfind(':');
    if (colon != std::string::npos) t = t.substr(colon + 1);
  }
  std::string address = scsiAddress(t);
  if (!address.empty()) {
    for (int i = 0; i < count(); ++i)
      if (addresses_[i] == address) return i;
    // A well-formed address that no drive has ends the search here and is not tried as a device
    // number.
    return -1;
  }
  int n = deviceNumber(t);
  return n >= 0 && n < count() ? n : -1;
}

int DriveSet::require(const std::string& text) const {
  int i = find(text);
  if (i < 0) throw Exception("no simulated drive at '" + text + "'");
  return i;
}

std::string DriveSet::driveDir(int index) const { return dir_ + strprintf("/drive%d", index); }

VirtualDrive DriveSet::read(int index) const {
  VirtualDrive result;
  update(index, [&](VirtualDrive& d) { result = d; });
  return result;
}

// The change works on a copy in memory that reaches the disk only when it returns normally. It
// must not call read or update for the same drive: that would wait for the lock this call already
// holds.
void DriveSet::update(int index, const std::function<void(VirtualDrive&)>& change) const {
  if (index < 0 || index >= count()) throw Exception(strprintf("no simulated drive %d", index));
  DriveLock lock(driveDir(index) + "/lock");
  VirtualDrive drive = VirtualDrive::load(driveDir(index));
  Settings s = settings();
  drive.tick(now(), s.keepRemoved);
  try {
    change(drive);
  } catch (...) {
    // Keep what time did (a feed, a spoilt disc) but none of the failed change.
    VirtualDrive ticked = VirtualDrive::load(driveDir(index));
    ticked.tick(now(), s.keepRemoved);
    ticked.save();
    throw;
  }
  drive.save();
}

Settings DriveSet::settings() const {
  KeyValueFile f = KeyValueFile::read(dir_ + "/settings");
  Settings s;
  std::string speed = f.get("speed", "fast");
  if (speed != "fast" && speed != "realtime")
    throw Exception(dir_ + "/settings: speed must be fast or realtime, not '" + speed + "'");
  s.realtime = speed == "realtime";
  s.keepRemoved = static_cast<int>(f.getInt("keepRemoved", 5));
  return s;
}

void DriveSet::saveSettings(const Settings& settings) const {
  KeyValueFile f;
  f.set("speed", settings.realtime ? "realtime" : "fast");
  f.setInt("keepRemoved", settings.keepRemoved);
  f.write(dir_ + "/settings", "simulated drives: speed fast or realtime");
}

void DriveSet::reset(int writers, int readers) {
  if (writers < 0 || readers < 0 || writers + readers < 1 || writers + readers > kMaxDrives)
    throw Exception(strprintf("a drive set has 1 to %d drives", kMaxDrives));
  DriveLock lock(dir_ + "/lock");
  // Covers every possible index and skips gaps, so drives left over from a larger set go too.
  for (int i = 0; i < kMaxDrives; ++i) {
    if (!exists(driveDir(i))) continue;
    std::error_code ec;
    std::filesystem::remove_all(driveDir(i), ec);
    if (ec) throw Exception("cannot remove " + driveDir(i) + ": " + ec.message());
  }
  createDrives(writers, readers);
  loadAddresses();
}

}  // namespace kelvane::vdrive
