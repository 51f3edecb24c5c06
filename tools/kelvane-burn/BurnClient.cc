/*
 * Drives one client run against the burning server: run picks the steps for the command word,
 * connect opens the connection and announces the user, and the other methods send command lines
 * and file data and wait for each reply. Server lines arrive through onLine, which shows them and
 * gathers the hints that the listing, project and receipt methods read back after their command.
 * Burning goes in a fixed order: session, options, uploads, then the job in finishJob. Failures
 * travel as ClientError with an exit status, while a failed receipt check is kept in checkFailed_
 * until the connection has been closed with quit.
 */
#include "kelvane-burn/BurnClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "kelvane-burn/ArgumentEscape.h"
#include "kelvane-burn/ExitStatus.h"
#include "kelvane-burn/ReceiptCheck.h"
#include "server/ArgumentCodec.h"

namespace kelvane::burn {
namespace {

// Upload data goes in pieces of this size: each is one command and one reply,
// so the server's answer (a full session, a full disk) comes early.
constexpr size_t kBlockSize = 1 << 20;

// Compared with the whole reply text in check, so it must equal the server's wording to the last
// character for the login advice to appear.
constexpr const char* kAnonymousRefusal = "Anonymous use is not permitted.";

// Builds the error but leaves the throw to the caller. It reads errno, so call it straight after
// the system call that failed.
ClientError localError(const std::string& what, const std::string& path) {
  return ClientError{ExitStatus::kLocalError, what + " " + path + ": " + errorText(errno), ""};
}

// Trailing slashes go first, since otherwise the part after the last slash would be empty:
// "music/a.wav" gives "a.wav".
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only prefixes the current directory and resolves nothing: "../x.iso" in /tmp becomes
// "/tmp/../x.iso".
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) throw localError("cannot find the current directory for", path);
  return std::string(cwd) + "/" + path;
}

}  // namespace

// Returns the lower-cased extension, which doubles as the kind word of putTrack: "Song.WAV" gives
// "wav". An empty result means the file is no accepted audio track.
std::string audioKind(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "wav" || ext == "mp3" || ext == "ogg" ? ext : "";
}

BurnClient::BurnClient(const Options& options, ProgressDisplay& display)
    : options_(options), display_(display) {}

std::string BurnClient::arg(const std::string& text) const { return escapeArgument(text, options_.encoding); }

// Collects hints without their prefix: "HINT receipt abc" is stored as "receipt abc". The tracker
// is created after the connection object, so a line passed on before that finds it null and is
// only shown.
void BurnClient::onLine(const std::string& line) {
  display_.serverLine(line);
  if (line.compare(0, 5, "HINT ") == 0) hints_.push_back(line.substr(5));
  if (tracker_) display_.show(tracker_->interpret(line), *tracker_);
}

// Turns a refusal into an exception and hands a good reply through. The anonymous refusal gets its
// own exit status and advice; other refusals become kCommandFailed with the caller's context.
Reply BurnClient::check(const Reply& reply, const std::string& context) {
  if (reply.ok) return reply;
  if (reply.text == kAnonymousRefusal)
    throw ClientError{ExitStatus::kRefused, context + ": the server needs a login (--user NAME)", reply.line};
  throw ClientError{ExitStatus::kCommandFailed, context, reply.line};
}

// Clearing first means that hints_ afterwards holds only what arrived since this command was sent.
// Callers that read hints_ must do so before the next must or mustWithData, which empties it
// again.
Reply BurnClient::must(const std::string& line, const std::string& context) {
  hints_.clear();
  return check(connection_->command(line), context);
}

Reply BurnClient::mustWithData(const std::string& line, std::string_view data, const std::string& context) {
  hints_.clear();
  return check(connection_->commandWithData(line, data), context);
}

// The order matters: the tracker exists before identify sends the first command, and the interrupt
// handler is in place by then too.
void BurnClient::connect(Job job, int copies) {
  connection_ = std::make_unique<BurnConnection>(
      options_.host, options_.port, !options_.waitForGreeting,
      [this](const std::string& line) { onLine(line); }, Encryption{options_.tls, options_.caFile});
  if (options_.verbose)
    for (const std::string& line : connection_->greeting()) display_.note(line);
  // Zero leaves the connection's own silence limit untouched.
  if (options_.silenceLimit > 0) connection_->setSilenceLimit(std::chrono::seconds(options_.silenceLimit));
  tracker_ = std::make_unique<ProgressTracker>(job, copies);
  // The first Ctrl-C during a job sends a line: any input ends the server's
  // wait for a drive or a disc, and the job answers with its refusal. A write
  // that has begun does not read input and goes on; a second Ctrl-C leaves.
  connection_->setInterruptHandler([this] {
    // Restoring the default action here is what makes the second Ctrl-C end the client at once.
    signal(SIGINT, SIG_DFL);
    // Outside a job there is no server wait to cancel, so the signal is raised again and now meets
    // the default action, as if it had never been caught.
    if (!jobRunning_) {
      raise(SIGINT);
      return;
    }
    display_.note(
        "Cancelling: the server stops waiting; a write that has begun goes on "
        "(Ctrl-C again leaves at once)");
    // finishJob is still waiting inside command for the job's reply, so this line goes out without
    // waiting for an answer of its own.
    connection_->sendUnanswered("noop");
  });
  identify();
}

// The protocol version goes first because the arguments of the lines after it are already escaped
// by that version's rules.
void BurnClient::identify() {
  must("setProtocol " + std::to_string(kProtocolVersion), "announcing the protocol");
  must("client kelvane-burn " + arg(KELVANE_VERSION), "identifying the client");
  utsname u{};
  if (uname(&u) == 0) must("system " + arg(u.sysname) + " " + arg(u.release), "identifying the system");
  const passwd* pw = getpwuid(getuid());
  // getpwuid returns null for a user id without an entry. The fallback must not be empty, since
  // escapeArgument throws for empty text.
  std::string name = pw && pw->pw_name && *pw->pw_name ? pw->pw_name : "unknown";
  must("user " + std::to_string(getuid()) + " " + arg(name), "identifying the user");
  if (options_.user.empty()) return;
  // The password travels only in this line; it is never printed or logged.
  Reply r = connection_->command("login " + arg(options_.user) + " " + arg(options_.password));
  // The login bypasses must so that a refusal of whatever wording ends with kRefused; check would
  // give most of them kCommandFailed.
  if (!r.ok) throw ClientError{ExitStatus::kRefused, "login as " + options_.user + " refused", r.line};
}

// The test uses the command word, not just the list of paths: burn-project has its paths in the
// project rather than in args, and still gets newSession because its command is not "burn".
void BurnClient::openSession() {
  // Only burn without paths works on what the session already holds: the
  // server puts files added later into a new data track, which is not burned.
  const bool existing = options_.command == "burn" && options_.args.empty();
  if (options_.session.empty()) {
    must("newSession", "opening a session");
  } else if (existing) {
    // Hints from openSession are shown here, before applyOptions sends its first command and
    // clears them.
    must("openSession " + arg(options_.session), "opening the session " + options_.session);
    for (const std::string& h : hints_) display_.note("Session " + options_.session + ": " + h);
  } else {
    must("newSession " + arg(options_.session), "opening the session " + options_.session);
  }
}

// Sends only options that were given; zero or empty means the server's own setting stays. A
// refusal throws, so later options are not sent. The volume ID is escaped twice to survive two
// decodings: "My Disc" becomes "My%20Disc", then "My%2520Disc".
void BurnClient::applyOptions() {
  const Options& o = options_;
  // The line is built before the flag is looked at, even when the flag is false. A text passed
  // through arg therefore cannot use this helper, because escapeArgument throws for an empty one;
  // the volume ID and boot image are tested by an if instead. For errors the context keeps just
  // the command word: "setSpeed 8" is reported as "sending setSpeed".
  auto set = [&](bool on, const std::string& line) {
    if (on) must(line, "sending " + line.substr(0, line.find(' ')));
  };
  set(o.speed > 0, "setSpeed " + std::to_string(o.speed));
  set(o.copies > 0, "setCopies " + std::to_string(o.copies));
  set(o.joliet, "setJoliet");
  set(o.rockRidge, "setRockRidge");
  set(o.hfs, "setHFS");
  // The server decodes the volume ID once more after the argument decoding.
  if (!o.volumeId.empty()) must("setVolumeID " + arg(arg(o.volumeId)), "setting the volume ID");
  set(!o.multisession, "setCloseCD");
  set(o.dao, "setDAO");
  set(o.verify, "setVerify");
  set(!o.medium.empty(), "setMedium " + o.medium);
  set(o.simulate, "setLaserOff");
  set(o.blankFirst, "setBlankTOC");
  set(o.warnIfNotEmpty, "setWarnIfNotEmpty");
  if (!o.bootImage.empty()) must("setBootImage " + arg(o.bootImage), "setting the boot image");
  set(o.format, "setFormat");
  set(o.dvdVideo, "setDVDVideo");
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

// The permission bits that travel: set-user-id, set-group-id and sticky bits
// have no business in a shared spool directory or on a disc.
unsigned permissions(const struct stat& st) { return static_cast<unsigned>(st.st_mode & 0777); }

// Walks one directory depth first and appends its entries under the remote prefix. The ancestors
// vector holds the device and inode of each directory on the way down to this one. With a null
// skipped, entries that cannot be uploaded are passed over silently.
void scanDirectory(const std::string& local, const std::string& remote, std::vector<DirId>& ancestors,
                   std::vector<UploadEntry>& out, std::vector<std::string>* skipped) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(local.c_str()), closedir);
  if (!dir) throw localError("cannot read the directory", local);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // readdir promises no order; sorting makes the upload order the same on each run over the same
  // tree.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = local + "/" + name;
    std::string target = remote.empty() ? name : remote + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link is uploaded as what it points to, and a dangling link
    // ends the whole scan with an error.
    if (stat(path.c_str(), &st) != 0) throw localError("cannot read", path);
    UploadEntry entry{path,
                      target,
                      S_ISDIR(st.st_mode),
                      permissions(st),
                      static_cast<long long>(st.st_mtime),
                      static_cast<uint64_t>(st.st_size)};
    if (S_ISDIR(st.st_mode)) {
      DirId id{st.st_dev, st.st_ino};
      // A link back to a directory on the current path would recurse without end. Only ancestors
      // count: a link to a sibling directory is followed, and its contents are uploaded a second
      // time under the link's name.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        if (skipped) skipped->push_back(path + " (a link to a directory above it)");
        continue;
      }
      ancestors.push_back(id);
      scanDirectory(path, target, ancestors, out, skipped);
      ancestors.pop_back();
      // A directory's stat size is no upload data; left in, it would inflate the total that
      // uploadPaths adds up for the progress display.
      entry.size = 0;
      // The directory's entry comes after everything inside it, so its mkdir, with mode and time,
      // is sent once its contents are there. For "a/b.txt" the order is "a/b.txt", then "a".
      out.push_back(entry);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(entry);
    } else if (skipped) {
      skipped->push_back(path + " (neither a file nor a directory)");
    }
  }
}

}  // namespace

// A named directory contributes its contents but not itself: "photos" holding "a/b.txt" yields the
// remote name "a/b.txt". A named file is placed at the top under its base name.
std::vector<UploadEntry> collectUploads(const std::vector<std::string>& paths,
                                        std::vector<std::string>* skipped) {
  std::vector<UploadEntry> out;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw localError("cannot read", path);
    if (S_ISDIR(st.st_mode)) {
      // Starting the chain with the named directory itself lets a link back to it be recognised
      // too.
      std::vector<DirId> ancestors{{st.st_dev, st.st_ino}};
      scanDirectory(path, "", ancestors, out, skipped);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({path, baseName(path), false, permissions(st), static_cast<long long>(st.st_mtime),
                     static_cast<uint64_t>(st.st_size)});
    } else {
      // Something the user named outright is an error, whereas the same thing found inside a
      // directory is merely skipped.
      throw ClientError{ExitStatus::kLocalError, path + " is neither a file nor a directory", ""};
    }
  }
  return out;
}

// One file is a putFileStart, a putFileContinue for each block read, and a putFileEnd; an empty
// file sends no putFileContinue. The counter done runs on across files, so the progress covers the
// whole upload.
void BurnClient::uploadFile(const UploadEntry& entry, uint64_t& done) {
  UniqueFd fd(open(entry.local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw localError("cannot open", entry.local);
  const std::string context = "uploading " + entry.local;
  must("putFileStart " + arg(entry.remote), context);
  std::string block(kBlockSize, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), block.data(), block.size());
    // A signal such as Ctrl-C can interrupt the read before any data arrives; nothing is lost, so
    // it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw localError("cannot read", entry.local);
    if (n == 0) break;
    mustWithData("putFileContinue " + std::to_string(n),
                 std::string_view(block.data(), static_cast<size_t>(n)), context);
    done += static_cast<uint64_t>(n);
    display_.show(tracker_->uploaded(done), *tracker_);
  }
  // The mode travels in octal without a leading zero: 0644 is sent as "644".
  must(strprintf("putFileEnd %o %lld", entry.mode, entry.mtime), context);
}

void BurnClient::uploadPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> skipped;
  std::vector<UploadEntry> entries = collectUploads(paths, &skipped);
  for (const std::string& s : skipped) display_.error("skipped " + s);
  uint64_t total = 0, done = 0;
  int files = 0;
  // The total comes from the sizes seen during the scan, while done counts bytes really read, so
  // the two differ if a file changes in between.
  for (const UploadEntry& e : entries) total += e.size;
  display_.show(tracker_->startUpload(total), *tracker_);
  for (const UploadEntry& e : entries) {
    if (e.directory) {
      must(strprintf("mkdir %s %o %lld", arg(e.remote).c_str(), e.mode, e.mtime),
           "making the directory " + e.remote);
    } else {
      uploadFile(e, done);
      // Remembers remote and local name together for the check in takeReceipt, only after the
      // server has accepted the whole file.
      uploaded_.emplace_back(e.remote, e.local);
      ++files;
    }
  }
  display_.show(tracker_->uploaded(done), *tracker_);
  display_.note(strprintf("Uploaded %d files, %zu directories, %.1f MB", files,
                          entries.size() - static_cast<size_t>(files),
                          static_cast<double>(total) / (1024.0 * 1024.0)));
}

// Every file is checked for kind, existence and type before the first putTrack, so a bad name late
// in the list stops the run before any track data is sent.
void BurnClient::uploadTracks(const std::vector<std::string>& files, bool image) {
  struct Track {
    std::string path, kind;
    uint64_t size;
  };
  std::vector<Track> tracks;
  uint64_t total = 0, done = 0;
  for (const std::string& f : files) {
    std::string kind = image ? "image" : audioKind(f);
    if (kind.empty()) throw ClientError{ExitStatus::kUsage, f + " is not a .wav, .mp3 or .ogg file", ""};
    struct stat st;
    if (stat(f.c_str(), &st) != 0) throw localError("cannot read", f);
    if (!S_ISREG(st.st_mode)) throw ClientError{ExitStatus::kLocalError, f + " is not a file", ""};
    tracks.push_back({f, kind, static_cast<uint64_t>(st.st_size)});
    total += static_cast<uint64_t>(st.st_size);
  }
  display_.show(tracker_->startUpload(total), *tracker_);
  for (const Track& t : tracks) {
    UniqueFd fd(open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw localError("cannot open", t.path);
    const std::string context = "uploading " + t.path;
    std::string block(kBlockSize, '\0');
    // The first piece starts the track; "continue" appends the others to it.
    std::string kind = t.kind;
    for (;;) {
      ssize_t n = read(fd.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw localError("cannot read", t.path);
      // Ends a file that has sent data. An empty file still has its first kind here, so it falls
      // through and sends one putTrack with length 0, then leaves at the second test. A 2.5 MiB
      // wav sends "wav 1048576", "continue 1048576" and "continue 524288".
      if (n == 0 && kind == "continue") break;
      mustWithData("putTrack " + kind + " " + std::to_string(n),
                   std::string_view(block.data(), static_cast<size_t>(n)), context);
      done += static_cast<uint64_t>(n);
      display_.show(tracker_->uploaded(done), *tracker_);
      if (n == 0) break;
      kind = "continue";
    }
  }
}

// Runs the long command that does the actual work. jobRunning_ is true only around it, since the
// interrupt handler uses the flag to choose between cancelling and leaving.
void BurnClient::finishJob(const std::string& line, const std::function<void(bool)>& afterJob) {
  hints_.clear();
  jobRunning_ = true;
  Reply r = connection_->command(line);
  jobRunning_ = false;
  // Copied because afterJob may send commands of its own: takeReceipt clears hints_ and fills it
  // with the receipt.
  const std::vector<std::string> jobHints = hints_;
  // Called before the reply is checked, so a receipt is also fetched for a job that failed; the
  // check below may throw.
  if (afterJob) afterJob(r.ok);
  if (!r.ok) check(r, "");
  display_.finalLine(r.line);
  // The names the disc shows otherwise than given (shortened or changed
  // for Joliet, read as Latin-1): one result line each.
  for (const std::string& h : jobHints)
    if (h.rfind("Joliet name ", 0) == 0 || h.rfind("name read as Latin-1: ", 0) == 0)
      display_.result(unescapeName(h));
}

void BurnClient::quit() {
  try {
    connection_->command("quit");
  } catch (const ClientError&) {
    // The work is done; a connection that ends before the goodbye is no failure.
  }
}

// The receipt is taken inside finishJob, after the burn's reply but before the final line is
// shown.
void BurnClient::burnData(const std::vector<std::string>& paths) {
  // Options first: a refused one (verify on a server without it) ends the
  // run before any data is sent.
  openSession();
  applyOptions();
  if (!paths.empty()) uploadPaths(paths);
  finishJob("burnSession", [this](bool ok) { takeReceipt(ok); });
}

// Reports its own troubles through the display and checkFailed_ instead of throwing a refusal, so
// that finishJob can still report how the job ended.
void BurnClient::takeReceipt(bool jobSucceeded) {
  if (options_.receiptFile.empty() && !options_.check) return;
  hints_.clear();
  Reply r = connection_->command("getReceipt");
  if (!r.ok) {
    display_.error("no receipt: " + r.text);
    // After a failed job the missing receipt is not counted here, because finishJob throws the
    // job's own error anyway.
    if (jobSucceeded && options_.check) checkFailed_ = true;
    return;
  }
  // The document comes a line at a time, each as "HINT receipt <line>".
  std::string text;
  for (const std::string& h : hints_)
    if (h.rfind("receipt ", 0) == 0) text += h.substr(8) + "\n";
  if (!options_.receiptFile.empty()) {
    UniqueFd fd(open(options_.receiptFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !writeAll(fd.get(), text)) {
      display_.error("cannot write the receipt " + options_.receiptFile + ": " + errorText(errno));
      // An unwritten file fails the run only if a check was asked for. The check itself still goes
      // ahead, as it works on the text in memory.
      checkFailed_ = checkFailed_ || options_.check;
    } else {
      display_.result("Receipt: " + options_.receiptFile);
    }
  }
  if (!options_.check) return;
  // The case of burning an existing session without paths: there are no local files to compare
  // with.
  if (uploaded_.empty()) {
    display_.note("Nothing was uploaded in this run: the receipt is not checked");
    return;
  }
  try {
    if (!showCheck(text, uploaded_)) checkFailed_ = true;
  } catch (const ClientError& e) {
    // Caught here so that an error while checking does not hide the result of the burn; it counts
    // as a failed check.
    display_.error(e.message);
    checkFailed_ = true;
  }
}

bool BurnClient::showCheck(const std::string& receipt,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  ReceiptCheck c = checkReceipt(receipt, files);
  for (const std::string& p : c.problems) display_.error(p);
  if (c.ok()) {
    display_.result(
        strprintf("Checked: %d files match the receipt", c.matched) +
        (c.verified ? ", and the disc was read back and matched" : "; the disc was not read back"));
  } else {
    display_.error(strprintf("Check failed: %zu differences, %d files match", c.problems.size(), c.matched));
  }
  return c.ok();
}

// Checks against a receipt saved earlier, with no connection. The first argument is the receipt,
// the rest are the local paths; collectUploads gives them the same remote names an upload would.
void BurnClient::checkSaved() {
  std::optional<std::string> text = readFileText(options_.args[0]);
  if (!text) throw localError("cannot read the receipt", options_.args[0]);
  std::vector<std::string> paths(options_.args.begin() + 1, options_.args.end());
  std::vector<std::pair<std::string, std::string>> files;
  for (const UploadEntry& e : collectUploads(paths, nullptr))
    if (!e.directory) files.emplace_back(e.remote, e.local);
  // The message is empty because showCheck has already displayed the differences.
  if (!showCheck(*text, files)) throw ClientError{ExitStatus::kCheckFailed, "", ""};
}

// Empty texts are left out, since escapeArgument throws for them.
void BurnClient::applyCdText() {
  const Options& o = options_;
  if (!o.albumTitle.empty()) must("setAlbumTitle " + arg(o.albumTitle), "setting the CD's title");
  if (!o.albumPerformer.empty())
    must("setAlbumPerformer " + arg(o.albumPerformer), "setting the CD's performer");
  for (const auto& [track, text] : o.trackTitles)
    if (!text.empty())
      must("setTrackTitle " + std::to_string(track) + " " + arg(text), "setting the title of a track");
  for (const auto& [track, text] : o.trackPerformers)
    if (!text.empty())
      must("setTrackPerformer " + std::to_string(track) + " " + arg(text),
           "setting the performer of a track");
}

// The disc and track texts are sent before the track data, so a refused text ends the run before
// any upload.
void BurnClient::burnAudio(const std::vector<std::string>& files) {
  openSession();
  applyOptions();
  applyCdText();
  uploadTracks(files, false);
  finishJob("burnSession");
}

void BurnClient::burnImage(const std::string& file) {
  openSession();
  applyOptions();
  uploadTracks({file}, true);
  finishJob("burnSession");
}

void BurnClient::listSessions() {
  must("listSessions", "listing the sessions");
  for (const std::string& h : hints_) display_.result(unescapeName(h));
}

// Each hint is expected to hold five fields: "My%20Disc 12 0 34567 1700000000" shows as "My Disc"
// with 12 files, 0 tracks and 34567 KB.
void BurnClient::listProjects() {
  must("listProjects", "listing the projects");
  for (const std::string& h : hints_) {
    char name[1024];
    int files = 0, tracks = 0, kbytes = 0;
    long long mtime = 0;
    // An escaped name has no blanks, so %s takes it whole; the width 1023 leaves room for the
    // terminating null. A line of another form is shown as it came.
    if (std::sscanf(h.c_str(), "%1023s %d %d %d %lld", name, &files, &tracks, &kbytes, &mtime) != 5) {
      display_.result(h);
      continue;
    }
    char when[64] = "";
    time_t t = static_cast<time_t>(mtime);
    tm local{};
    // If the time cannot be converted, the column stays empty.
    if (localtime_r(&t, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    display_.result(strprintf("%-24s %s  %d files, %d tracks, %d KB", unescapeName(name).c_str(), when, files,
                              tracks, kbytes));
  }
}

// A project is the list of lines the server records for it: "type KIND
// ENCODING", then "add PATH" for every local path, escaped as sent.
void BurnClient::saveProject() {
  const std::string& name = options_.args[0];
  const std::string& kind = options_.args[1];
  std::vector<std::string> paths;
  // All paths are looked up before saveProject is sent, so a missing one does not leave a
  // half-recorded project. They are made absolute so that the project can be loaded from another
  // directory.
  for (size_t i = 2; i < options_.args.size(); ++i) {
    struct stat st;
    if (stat(options_.args[i].c_str(), &st) != 0) throw localError("cannot read", options_.args[i]);
    paths.push_back(absolutePath(options_.args[i]));
  }
  must("saveProject " + arg(name), "saving the project " + name);
  // Recorded with the project because loadProject needs it to decode the paths the way they were
  // escaped.
  const char* encoding = options_.encoding == NameEncoding::Unicode ? "unicode" : "bytes";
  must("type " + kind + " " + encoding, "saving the project " + name);
  for (const std::string& p : paths) must("add " + arg(p), "saving the project " + name);
  // Any command other than the recorded ones ends the recording.
  Reply r = must("noop", "saving the project " + name);
  display_.note("Project " + name + " saved with " + std::to_string(paths.size()) + " paths");
  display_.finalLine(r.line);
}

// Rebuilds kind and paths from the recorded lines. Both outputs are expected to be empty on entry.
void BurnClient::loadProject(std::string* kind, std::vector<std::string>* paths) {
  const std::string& name = options_.args[0];
  must("loadProject " + arg(name), "loading the project " + name);
  bool unicode = false;
  for (const std::string& h : hints_) {
    if (h.compare(0, 5, "type ") == 0) {
      std::string rest = h.substr(5);
      *kind = rest.substr(0, rest.find(' '));
      // Applies to the "add" lines after it, so the "type" line has to come first, as saveProject
      // writes it. "audio unicode" gives the kind "audio" and Unicode decoding.
      unicode = rest.find(" unicode") != std::string::npos;
    } else if (h.compare(0, 4, "add ") == 0) {
      paths->push_back(decodeArgument(h.substr(4), kProtocolVersion, unicode));
    }
  }
  // run relies on this check when it takes paths.front() for an image project.
  if (kind->empty() || paths->empty())
    throw ClientError{ExitStatus::kCommandFailed, "the project " + name + " names nothing to burn", ""};
}

void BurnClient::registerAccount() {
  Reply r = must("newAccount " + arg(options_.args[0]) + " " + arg(options_.args[1]),
                 "registering " + options_.args[0]);
  display_.finalLine(r.line);
}

void BurnClient::run() {
  const std::string& c = options_.command;
  // Handled before connect because checking a saved receipt needs no server.
  if (c == "check") return checkSaved();
  // Zero means the option was not given; the tracker then counts a single copy.
  const int copies = options_.copies > 0 ? options_.copies : 1;
  Job job = c == "copy"                                                          ? Job::kCopy
            : c == "blank"                                                       ? Job::kBlank
            : c == "burn" || c == "audio" || c == "image" || c == "burn-project" ? Job::kBurn
                                                                                 : Job::kOther;
  connect(job, copies);
  if (c == "burn") {
    burnData(options_.args);
  } else if (c == "audio") {
    burnAudio(options_.args);
  } else if (c == "image") {
    burnImage(options_.args[0]);
  } else if (c == "upload") {
    // Only fills the session; no options are sent and no job is started, so it can be burned by a
    // later run.
    openSession();
    uploadPaths(options_.args);
  } else if (c == "copy") {
    applyOptions();
    finishJob("burnCopy");
  } else if (c == "blank") {
    applyOptions();
    finishJob("blank " + options_.args[0]);
  } else if (c == "sessions") {
    listSessions();
  } else if (c == "projects") {
    listProjects();
  } else if (c == "save-project") {
    saveProject();
  } else if (c == "load-project" || c == "burn-project") {
    std::string kind;
    std::vector<std::string> paths;
    loadProject(&kind, &paths);
    if (c == "load-project") {
      display_.result(kind);
      for (const std::string& p : paths) display_.result(p);
    } else if (kind == "audio") {
      burnAudio(paths);
    } else if (kind == "image") {
      burnImage(paths.front());
    } else {
      // Any kind other than "audio" or "image" is burned as data.
      burnData(paths);
    }
  } else if (c == "register") {
    registerAccount();
  }
  quit();
  // Thrown only after quit, so a failed check still ends the connection in order and the job's
  // final line has already been shown.
  if (checkFailed_)
    throw ClientError{ExitStatus::kCheckFailed, "the receipt does not match the files uploaded", ""};
}

}  // namespace kelvane::burn
