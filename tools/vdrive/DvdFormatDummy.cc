/*
 * Imitates the command that formats a rewritable DVD, on a simulated drive. run parses the
 * arguments, then touches the drive in two separate updates: the first checks the medium and marks
 * the drive busy, the second clears the mark and empties the disc. The progress display runs
 * between them without the drive's lock, so other tools can still read the state meanwhile.
 * Refusals and errors return 1.
 */
#include "vdrive/DvdFormatDummy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "vdrive/ToolMain.h"

namespace kelvane::vdrive {

DvdFormatDummy::DvdFormatDummy(DriveSet& drives) : drives_(drives) {}

void DvdFormatDummy::raw(const std::string& text) { writeAll(1, text); }

int DvdFormatDummy::run(const std::vector<std::string>& args) {
  raw(std::string("* DVD+RW format utility of the simulated drives of Kelvane, version ") + KELVANE_VERSION +
      ".\n");
  std::string device;
  bool force = false;
  for (const std::string& a : args) {
    // Only the first six characters are compared, so "-force=full" counts as well.
    if (a.compare(0, 6, "-force") == 0)
      force = true;
    else if (a == "-lead-out" || a == "-blank" || a.compare(0, 5, "-ssa=") == 0)
      continue;
    else if (!a.empty() && a[0] == '-') {
      raw("- unknown option " + a + "\n");
      return 1;
    } else {
      device = a;
    }
  }
  if (device.empty()) {
    raw("- usage: dvd+rw-format-dummy [-force] /dev/srN\n");
    return 1;
  }
  int index = drives_.find(device);
  if (index < 0) {
    raw(":-( unable to open(\"" + device + "\",O_RDONLY): No such file or directory\n");
    return 1;
  }
  long serial = 0;
  MediumKind kind = MediumKind::None;
  bool refused = false;
  std::string failure;
  // Refusals are recorded rather than thrown or printed here, so the output comes after the lock
  // is released.
  drives_.update(index, [&](VirtualDrive& d) {
    long now = DriveSet::now();
    if (d.trayOpen || !d.disc || !d.ready(now)) {
      failure = ":-( unable to open(\"" + device + "\",O_RDONLY): No medium found";
    } else if (!isOverwritable(d.disc->kind)) {
      failure = ":-( mounted media doesn't appear to be DVD+RW, DVD-RW or BD-RE";
    } else if ((kind = d.disc->kind, d.disc->formatted && !force)) {
      // The condition above also stores kind, so the medium can be named whether the format is
      // refused or goes on.
      refused = true;
    } else if (d.busyPid != 0) {
      failure = ":-( " + device + " is busy";
    } else {
      serial = d.disc->serial;
      d.markBusy("formatting");
    }
  });
  if (!failure.empty()) {
    raw(failure + "\n");
    return 1;
  }
  raw(std::string("* ") + mediumLabel(kind) + " media detected.\n");
  if (refused) {
    raw(":-( media is already formatted, use -force to format it anew\n");
    return 1;
  }
  bool realtime = drives_.settings().realtime;
  // The percentage is redrawn in place: each update backs over the last one.
  raw("* formatting ");
  std::string last;
  // Both steps divide 1000, so the display ends at 100.0%. Real time makes 201 updates of 50 ms,
  // about 10 seconds; fast mode makes 9.
  for (int tenth = 0; tenth <= 1000; tenth += realtime ? 5 : 125) {
    if (realtime) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = strprintf("%.1f%%", tenth / 10.0);
    raw(std::string(last.size(), '\b') + text);
    last = text;
  }
  raw("\n");
  drives_.update(index, [&](VirtualDrive& d) {
    d.clearBusy();
    // The disc may have been swapped during the display, and the serial tells. The busy mark is
    // cleared first, so the drive is freed in that case too.
    if (!d.disc || d.disc->serial != serial) return;
    std::error_code ec;
    std::filesystem::remove(d.imagePath(), ec);
    d.disc->tracks.clear();
    d.disc->formatted = true;
    d.disc->damaged = false;
  });
  return 0;
}

}  // namespace kelvane::vdrive
