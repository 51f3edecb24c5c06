/*
 * Carries out one DVD or BD write against a simulated drive, storing the data in the disc's image
 * file and printing progress and failure lines. Control runs through parse(), plan(), measure(),
 * write() and record(), with a Request and a Plan handed along. Data comes from an image file or
 * from a mkisofs child through a pipe, and copy() puts it at the session's start sector. The drive
 * is marked busy at the start of write() and released by record(), or by write() itself on
 * failure. Failures travel as Fatal or Exception up to run(), which turns them into a printed line
 * and an exit status.
 */
#include "vdrive/GrowisofsDummy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "vdrive/IsoImage.h"
#include "vdrive/Pacer.h"
#include "vdrive/RealTool.h"
#include "vdrive/ToolMain.h"

extern char** environ;

namespace kelvane::vdrive {

namespace {

constexpr long long kSector = 2048;
constexpr double kDvd1x = 1385000.0;

// The failure lines of the real tool begin with ":-(" and end the run with an
// errno-like status.
struct Fatal {
  std::string text;
  int status;
};

// Starts program with its standard output on out and its standard error on err, or on /dev/null
// when err is negative. args[0] must be the program name, as it becomes argv[0]. The caller owns
// the returned pid and has to reap() it.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error first: err may be our standard output, which the next step replaces.
  if (err >= 0)
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The duplicate made by dup2 does not carry close-on-exec, so the child keeps descriptor 1 while
  // the O_CLOEXEC pipe ends it was made from close at exec.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno, so rc is what gets reported.
  if (rc != 0) throw Fatal{":-( unable to run " + program + ": " + errorText(rc), 1};
  return pid;
}

// Waits for the child and folds both ways of ending into one number, as a shell does: exit 3 gives
// 3, death by signal 9 gives 137. Callers can thus treat any nonzero result as failure.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The sectors "mkisofs -print-size" reports for these arguments.
long printSize(const std::string& mkisofs, std::vector<std::string> args) {
  // The options go in behind args[0], the program name, so the vector must not be empty. args is a
  // copy, which leaves the command in the Plan fit for the real run.
  args.insert(args.begin() + 1, {"-quiet", "-print-size"});
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw Fatal{":-( pipe failed", 1};
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = spawn(mkisofs, args, writeEnd.get(), -1);
  // Our copy of the write end must be closed before reading; while it is open, read() would never
  // report end of file and the loop would hang.
  writeEnd.reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(readEnd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  int status = reap(pid);
  long size = -1;
  if (status != 0 || sscanf(out.c_str(), "%ld", &size) != 1)
    throw Fatal{":-( mkisofs could not measure the image", 1};
  return size;
}

// Joins the arguments with single blanks for display only. Nothing is escaped, so the result must
// not be used as a command line to run.
std::string quoted(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

GrowisofsDummy::GrowisofsDummy(DriveSet& drives, std::string programName)
    : drives_(drives), program_(std::move(programName)) {}

std::string GrowisofsDummy::versionLine() {
  return "growisofs 7.1 (simulated drives of Kelvane: writes to files, not to discs)";
}

void GrowisofsDummy::raw(const std::string& text) { writeAll(1, text); }

void GrowisofsDummy::line(const std::string& text) { raw(text + "\n"); }

GrowisofsDummy::Request GrowisofsDummy::parse(const std::vector<std::string>& args) {
  Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version" || a == "-version") {
      r.version = true;
      return r;
    }
    // Both "-Z /dev/sr0" and "-Z/dev/sr0" are accepted. The first form takes the following
    // argument as the device and steps i past it, so it does not also reach mkisofs.
    if (a.compare(0, 2, "-Z") == 0 || a.compare(0, 2, "-M") == 0) {
      if (!r.device.empty()) throw Fatal{":-( -Z and -M may be given only once", 22};
      r.append = a[1] == 'M';
      std::string dev = a.size() > 2 ? a.substr(2) : (i + 1 < args.size() ? args[++i] : "");
      if (dev.empty()) throw Fatal{std::string(":-( ") + a + " needs a device", 22};
      // Splits at the first "=": "/dev/sr0=/dev/zero" gives device "/dev/sr0" and imageFile
      // "/dev/zero". Without "=", the whole text is the device and imageFile stays empty, which
      // later selects the mkisofs path.
      size_t eq = dev.find('=');
      r.device = dev.substr(0, eq);
      if (eq != std::string::npos) r.imageFile = dev.substr(eq + 1);
    } else if (a.compare(0, 19, "-use-the-force-luke") == 0) {
      r.force = true;
    } else if (a == "-dry-run") {
      r.dryRun = true;
    } else if (a == "-dvd-compat") {
      r.compat = true;
    } else if (a.compare(0, 7, "-speed=") == 0) {
      // A value that is not a number becomes 0, which copy() treats like no speed at all and
      // replaces with the drive's maximum.
      r.speed = atoi(a.c_str() + 7);
    } else if (a == "-overburn" || a == "-poor-man") {
    } else {
      // Whatever is not recognised above goes to mkisofs in its original order, options and paths
      // alike.
      r.mkisofsArgs.push_back(a);
    }
  }
  // These checks need the whole command line, so they come after the loop; a version request has
  // returned before them and needs no device.
  if (r.device.empty()) throw Fatal{":-( no device given: use -Z /dev/srN or -M /dev/srN", 22};
  if (r.append && !r.imageFile.empty()) throw Fatal{":-( an image file can only be written with -Z", 22};
  for (const std::string& a : r.mkisofsArgs)
    if (a == "-o" || a == "-output") throw Fatal{":-( -o[utput] option is not permitted", 22};
  if (r.imageFile.empty() && r.mkisofsArgs.empty())
    throw Fatal{":-( no mkisofs arguments and no image to write", 22};
  return r;
}

// Works on a copy of the drive's state and changes nothing on the disc. write() therefore compares
// the disc's serial again before it starts.
GrowisofsDummy::Plan GrowisofsDummy::plan(const Request& r) {
  Plan p;
  p.index = drives_.find(r.device);
  if (p.index < 0)
    throw Fatal{":-( unable to open64(\"" + r.device + "\",O_RDONLY): No such file or directory", 2};
  VirtualDrive d = drives_.read(p.index);
  // Polls once a second, at most 120 times, rereading the state each time. If the drive is still
  // not ready then, the checks below judge it by the last copy read.
  for (int wait = 0; d.becomingReady(DriveSet::now()) && wait < 120; ++wait) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    d = drives_.read(p.index);
  }
  if (d.trayOpen || !d.disc)
    throw Fatal{":-( unable to open64(\"" + r.device + "\",O_RDONLY): No medium found", 123};
  if (d.role != Role::Writer || !isGrowisofsMedium(d.disc->kind) || (isBd(d.disc->kind) && d.maxBdSpeed <= 0))
    throw Fatal{":-( " + r.device + ": media is not recognized as recordable DVD: " +
                    std::to_string(static_cast<int>(d.disc->kind)),
                124};
  p.drive = d;
  const Disc& disc = *d.disc;
  p.rw = isOverwritable(disc.kind);
  line(std::string("growisofs-dummy: ") + mediumLabel(disc.kind) + " in the simulated drive " + d.address +
       ".");

  // Where the new session goes, and what mkisofs imports.
  if (r.append) {
    if (disc.blank() || disc.damaged || disc.nextWritable() < 0)
      throw Fatal{":-( " + r.device + ": no previous session to append to, use -Z", 1};
    p.nwa = disc.nextWritable();
  } else if (!p.rw && !disc.blank()) {
    // A write-once disc can be started only while blank. An overwritable one may be started anew
    // over old content, at most with the warning below.
    throw Fatal{":-( " + r.device + ": media is not blank, use -M to append to a DVD+R", 1};
  } else if (!disc.blank() && !r.force && r.imageFile.empty()) {
    line("WARNING: " + r.device + " already carries isofs!");
  }
  std::string shown;  // the command as the real tool shows it
  if (r.imageFile.empty()) {
    p.mkisofs = RealTool::find("KELVANE_REAL_MKISOFS", {"mkisofs", "genisoimage"});
    p.command = {p.mkisofs};
    if (r.append) {
      // On a DVD+RW the descriptors of the newest session sit at sector 16;
      // on a DVD+R each session keeps its own.
      p.command.insert(
          p.command.end(),
          {"-C", strprintf("%ld,%ld", p.rw ? 0L : disc.lastSessionStart(), p.nwa), "-M", d.imagePath()});
      // The shown numbers differ from those passed on purpose: the real command gives the start of
      // the old session, while the printed line shows 16 for it. The second number, the start of
      // the new session, is the same in both.
      shown = strprintf("mkisofs -C 16,%ld -M ", p.nwa) + r.device + " ";
    } else {
      shown = "mkisofs ";
    }
    p.command.insert(p.command.end(), r.mkisofsArgs.begin(), r.mkisofsArgs.end());
    shown += quoted(r.mkisofsArgs);
  } else {
    shown = "builtin_dd if=" + r.imageFile;
  }
  // seek counts output blocks of 32 KiB, each holding 16 sectors of 2048 bytes, so a session
  // starting at sector 4096 is shown as seek=256.
  line("Executing '" + shown +
       strprintf(" | builtin_dd of=%s obs=32k seek=%ld'", r.device.c_str(), p.nwa / 16));
  return p;
}

void GrowisofsDummy::measure(const Request& r, Plan& p, UniqueFd& input) {
  const Disc& disc = *p.drive.disc;
  p.blanking = r.imageFile == "/dev/zero";
  if (p.blanking) {
    p.total = static_cast<long long>(disc.capacity) * kSector;
  } else if (!r.imageFile.empty()) {
    input.reset(::open(r.imageFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) throw Fatal{":-( unable to open64(\"" + r.imageFile + "\",O_RDONLY): " + errorText(errno), 2};
    struct stat st;
    fstat(input.get(), &st);
    p.total = st.st_size;
  } else {
    // This extra mkisofs run only counts sectors; the run that produces the data is started in
    // write().
    p.total = static_cast<long long>(printSize(p.mkisofs, p.command)) * kSector;
  }
  long free = r.append ? disc.capacity - p.nwa : disc.capacity;
  // Rounds up to whole sectors: 2049 bytes need 2 blocks. The space check comes before write(), so
  // an image that is too large leaves the disc as it was.
  p.blocks = static_cast<long>((p.total + kSector - 1) / kSector);
  if (p.blocks > free)
    throw Fatal{
        strprintf(":-( %s: %ld blocks are free, %ld to be written!", r.device.c_str(), free, p.blocks), 28};
  if (p.rw && !disc.formatted) line(r.device + ": pre-formatting blank " + mediumLabel(disc.kind) + "...");
}

// Moves the data in chunks until the input ends, or until total is reached when blanking. wrote is
// an output that stays valid when this throws: it tells write() whether the image has been touched
// by a stored chunk.
long long GrowisofsDummy::copy(const Request& r, const Plan& p, int input, int image,
                               const WriteFaults& faults, bool& wrote) {
  int rate = r.speed > 0 ? std::min(r.speed, p.drive.maxDvdSpeed) : p.drive.maxDvdSpeed;
  Pacer pacer(drives_.settings().realtime ? rate * kDvd1x : 0);
  std::vector<char> buf(256 * 1024);
  long long done = 0;
  // Progress lines come about one percent apart. With next at 0 the first chunk always prints one.
  // For 104857600 bytes in full chunks of 262144, the first line comes at 262144 and the next at
  // 1310720, four chunks later.
  long long step = std::max<long long>(p.total / 100, 1), next = 0;
  for (;;) {
    ssize_t n;
    if (p.blanking) {
      // Blanking reads and stores nothing, it only advances the count, so a step may be 64 buffers
      // or 16 MiB. At the end total - done is 0, which leaves the loop below.
      n = static_cast<ssize_t>(std::min<long long>(static_cast<long long>(buf.size()) * 64, p.total - done));
    } else {
      n = ::read(input, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Fatal{":-( read error on the image", 5};
    }
    if (n <= 0) break;
    pacer.advance(n);
    if (!p.blanking) {
      // The offset is absolute within the image, so an appended session lands behind the earlier
      // ones. A short write counts as a failure too.
      if (pwrite(image, buf.data(), static_cast<size_t>(n), p.nwa * kSector + done) != n)
        throw Fatal{":-( cannot store the written data", 5};
      wrote = true;
    }
    done += n;
    // The second condition makes sure a line with written equal to total is printed even if the
    // last chunk falls short of the next step.
    if (done >= next || done == p.total) {
      next = done + step;
      double pct = p.total > 0 ? done * 100.0 / p.total : 100.0;
      line(strprintf("%13lld/%lld (%4.1f%%) @%.1fx, remaining 0:00 RBU 100.0%% UBU  99.0%%", done, p.total,
                     pct, static_cast<double>(rate)));
      int percent = static_cast<int>(pct);
      // Faults are looked at only when a progress line is due, so they follow the line for the
      // percentage they strike at.
      if (faults.senseDue(percent))
        throw Fatal{strprintf(":-[ LBA=%llxh: SENSE KEY=%Xh/ASC=%02Xh/ASCQ=%02Xh]: ", p.nwa + done / kSector,
                              faults.sense.key, faults.sense.code, faults.sense.qualifier) +
                        faults.sense.text,
                    5};
      faults.crashIfDue(percent);
    }
  }
  return done;
}

long long GrowisofsDummy::write(const Request& r, const Plan& p, UniqueFd input) {
  // Faults of this write; from here on the disc is changed.
  WriteFaults faults;
  long serial = p.drive.disc->serial;
  // This update stands outside the try block, so a refusal here does not run the cleanup that
  // clears the busy mark, which might belong to another run.
  drives_.update(p.index, [&](VirtualDrive& v) {
    if (v.discChanged(serial)) throw Fatal{":-( the medium was changed", 1};
    v.requireIdle();
    faults = WriteFaults::take(v);
    v.markBusy("writing");
  });
  bool wrote = false;
  pid_t child = -1;
  try {
    if (!p.blanking && r.imageFile.empty()) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) throw Fatal{":-( pipe failed", 1};
      input.reset(fds[0]);
      // writeEnd lives only in this block. Its closing leaves mkisofs as the sole writer, so
      // copy() sees end of file once the child is done.
      UniqueFd writeEnd(fds[1]);
      // mkisofs reports on our output, as it does under the real tool.
      child = spawn(p.mkisofs, p.command, writeEnd.get(), 1);
    }
    const std::string path = p.drive.imagePath();
    UniqueFd image(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!image) throw Fatal{":-( cannot open " + path, 5};
    if (!r.append && p.rw) {
      // Starting anew: the old file system is overwritten.
      if (ftruncate(image.get(), 0) != 0) throw Fatal{":-( cannot truncate " + path, 5};
    }
    long long done = copy(r, p, input.get(), image.get(), faults, wrote);
    if (child > 0) {
      int status = reap(child);
      // Cleared before the status check: the pid is already reaped, and the handler below must not
      // kill or wait for it again.
      child = -1;
      if (status != 0) throw Fatal{strprintf(":-( mkisofs has failed: %d", status), 1};
    }
    // Done last, once the data is complete and mkisofs has succeeded; until then sector 16 still
    // describes the previous session.
    if (r.append && p.rw) showNewSession(image.get(), p.nwa);
    return done;
  } catch (...) {
    // The child may be blocked writing into the pipe, so it is killed before the wait.
    if (child > 0) {
      kill(child, SIGKILL);
      reap(child);
    }
    drives_.update(p.index, [&](VirtualDrive& v) {
      v.clearBusy();
      // The disc may have left the drive meanwhile, hence the test of v.disc. A failure before the
      // first stored chunk does not mark it damaged.
      if (wrote && v.disc) v.disc->damaged = true;
    });
    throw;
  }
}

void GrowisofsDummy::showNewSession(int image, long nwa) {
  // A DVD+RW shows its newest session through the volume descriptors at sector 16.
  std::vector<char> vd(kSector);
  for (int i = 0; i < 16; ++i) {
    // With nwa 4096, sector 4112 is copied to 16, 4113 to 17 and so on. The descriptor of type 255
    // ends the set and is copied before the loop stops; a short read also ends it.
    if (pread(image, vd.data(), vd.size(), (nwa + 16 + i) * kSector) != kSector) break;
    if (pwrite(image, vd.data(), vd.size(), (16 + i) * kSector) != kSector)
      throw Fatal{":-( cannot update the volume descriptors", 5};
    if (static_cast<unsigned char>(vd[0]) == 255) break;
  }
}

void GrowisofsDummy::record(const Request& r, const Plan& p, long long done) {
  line(strprintf("builtin_dd: %lld*2KB out @ average %.1fx1352KBps", done / kSector, 1.0));
  line(r.device + ": flushing cache");
  if (p.rw) {
    line(r.device + ": stopping de-icing");
    line(r.device + ": writing lead-out");
  } else {
    line(r.device + ": closing session");
  }
  // The busy mark set in write() is held up to here, so it is cleared in the same update that
  // records the new tracks.
  drives_.update(p.index, [&](VirtualDrive& v) {
    v.clearBusy();
    Disc& dd = *v.disc;
    dd.damaged = false;
    if (p.rw) dd.formatted = true;
    // Old tracks go before the new one is numbered, so an image written with -Z becomes session 1.
    // Blanking adds none and leaves the list empty.
    if (!r.append) dd.tracks.clear();
    if (!p.blanking) {
      DiscTrack t;
      t.session = dd.sessions() + 1;
      t.start = p.nwa;
      t.blocks = p.blocks;
      t.bytes = done;
      dd.tracks.push_back(t);
    }
    if (!p.rw) dd.closed = r.compat;
  });
}

// A dry run ends after plan(), so it reports an unusable drive or disc but not an image that is
// too large.
int GrowisofsDummy::run(const std::vector<std::string>& args) {
  try {
    Request r = parse(args);
    if (r.version) {
      line(versionLine());
      return 0;
    }
    Plan p = plan(r);
    if (r.dryRun) return 0;
    UniqueFd input;
    measure(r, p, input);
    long long done = write(r, p, std::move(input));
    record(r, p, done);
    return 0;
  } catch (const Fatal& f) {
    line(f.text);
    return f.status;
  } catch (const Exception& e) {
    line(":-( " + e.message());
    return 1;
  }
}

}  // namespace kelvane::vdrive
