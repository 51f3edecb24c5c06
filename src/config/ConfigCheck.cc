#include "config/ConfigCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/SharedMutex.h"
#include "base/UniqueFd.h"
#include "base/Version.h"
#include "config/Config.h"
#include "net/TLSContext.h"
#include "process/Process.h"

namespace kelvane {
namespace {

// "/opt/spool//" becomes "/opt/spool"; a path made of slashes alone becomes empty.
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// stat follows links, so a link to nothing counts as missing. The kind of file does not matter: a
// directory exists too.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "/usr/bin/sox" gives "sox", and a name without a slash comes back whole. A path ending in a
// slash gives an empty string, which prepareTool() tests for.
std::string fileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the mode grants the user the rights given as "others" bits
// (S_IROTH | S_IWOTH ...): the owner's bits for the owner, the group's for
// the group, else the others'.
bool permits(const struct stat& st, uid_t user, gid_t group, mode_t others) {
  // The others' bits are the lowest three of the mode, so a shift by 3 gives the group's and by 6
  // the owner's: read and write, 06, becomes 0600 for the owner. The first class that fits decides
  // alone, as in the kernel: an owner without the right is refused even when the group or the
  // others have it.
  const mode_t need = st.st_uid == user ? others << 6 : st.st_gid == group ? others << 3 : others;
  return (st.st_mode & need) == need;
}

// A directory the user may list and enter.
bool isReadableDirectory(const std::string& path, uid_t user, gid_t group) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && permits(st, user, group, S_IROTH | S_IXOTH);
}

// Splits at any run of white space and yields no empty words; shownVersion() relies on that when
// it looks at a word's first character. The casts are needed because isspace is undefined for
// negative char values.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) ++p;
    size_t b = p;
    while (p < line.size() && !isspace(static_cast<unsigned char>(line[p]))) ++p;
    // Equal positions mean that just trailing white space was left, which is no word.
    if (p > b) out.push_back(line.substr(b, p - b));
  }
  return out;
}

// Returns s.size() when nothing but white space follows. That is still a valid start for substr
// and compare, so callers need no test of their own.
size_t skipSpace(const std::string& s, size_t p) {
  while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// The first word at or after p (leading white space skipped), or empty.
std::string wordAt(const std::string& s, size_t p) {
  p = skipSpace(s, p);
  size_t b = p;
  while (p < s.size() && !isspace(static_cast<unsigned char>(s[p]))) ++p;
  return s.substr(b, p - b);
}

// Reads "%d,%d,%d" at the start of text as sscanf would.
std::optional<std::string> scanAddress(const std::string& text) {
  int a, b, c;
  // %d skips leading white space and the text after the third number is ignored, so a whole
  // scanbus line such as "\t0,1,0\t  1) ..." gives "0,1,0". Printing the numbers again normalises
  // them ("0,01,0" also gives "0,1,0"), so addresses can be compared as strings.
  if (sscanf(text.c_str(), "%d,%d,%d", &a, &b, &c) != 3) return std::nullopt;
  return strprintf("%d,%d,%d", a, b, c);
}

}  // namespace

// Runs a tool to its end and returns its output lines with its result. A non-zero result is not an
// error here; each caller decides what it means. A time-out is turned into an Exception that names
// the whole command, so the status page can show which tool hung.
ConfigCheck::ToolOutput ConfigCheck::runTool(const std::string& program,
                                             const std::vector<std::string>& args) {
  Process p(program);
  for (const auto& a : args) p.addArg(a);
  ToolOutput out;
  p.start();
  // A tool that hangs (a drive that never answers) must not hold the check,
  // and with it the daemon's start or every status page, for ever; the
  // Process kills it when it goes.
  const int seconds = probeSeconds_.load();
  try {
    while (auto line = p.readLine(seconds)) out.lines.push_back(std::move(*line));
  } catch (const TimeoutError&) {
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    throw Exception(command + " gave no answer for " + std::to_string(seconds) + " seconds");
  }
  out.result = p.getResult();
  return out;
}

void ConfigCheck::reload() {
  std::lock_guard<std::mutex> oneAtATime(config_.reloadSerialMutex());
  Log& log = Log::get();
  log.info("Config::reload() started");
  for (const auto& item : config_.items())
    log.log(1, "<" + item.name + "> <" + valueText(item.activeValue) + ">");
  // Read and checked aside: pages and new connections go on meanwhile with
  // the configuration in place, and see the new one whole or not at all.
  Config fresh = config_;
  fresh.clearFirstError();
  try {
    fresh.readFile();
    ConfigCheck(fresh).check();
  } catch (const Exception& e) {
    fresh.setFirstError(e);
  } catch (const std::exception& e) {
    fresh.setFirstError(Exception(std::string("configuration check failed: ") + e.what()));
  }
  // A copy, not a move: what other threads read without the lock (the
  // item table, the paths fixed at construction) keeps its place in memory.
  WriterLock swapping(config_.reloadMutex());
  config_ = fresh;
}

void ConfigCheck::check() {
  Config& c = config_;
  if (c.userId != geteuid() || c.groupId != getegid())
    throw Exception::format(
        "Restart %s as root (enter /etc/init.d/Kelvane restart) to set user %s and group %s!", kProductName,
        c.userName.c_str(), c.groupName.c_str());

  struct Dir {
    const char* name;
    const std::string& path;
  };
  for (const Dir& d : {Dir{"homeDir", c.homeDir}, Dir{"logDir", c.logDir}, Dir{"spoolDir", c.spoolDir}}) {
    if (!exists(withoutTrailingSlashes(d.path)))
      throw Exception(std::string(d.name) + " " + d.path + " does not exist");
  }

  checkTLS();

  if (c.active(Items::cdrdao)) resolveProgram(Items::cdrdaoPath, kSuffix | kCopy | kRoot);
  resolveProgram(Items::cdrecordPath, kSuffix | kCopy | kRoot);
  if (c.active(Items::DVDSupport)) {
    resolveProgram(Items::DVDplusRW_formatPath, kSuffix);
    resolveProgram(Items::growisofsPath, kSuffix);
    checkGrowisofs();
  }
  resolveProgram(Items::mkisofsPath, kCopy | kRoot);
  resolveProgram(Items::mpg123Path, 0);
  resolveProgram(Items::ogg123Path, 0);
  resolveProgram(Items::setSchedulerPath, kRoot);
  resolveProgram(Items::soxPath, 0);
  if (c.verify) resolveProgram(Items::verifyPath, kSuffix | kRoot);

  if (geteuid() != 0) checkAccessRights();

  probeMkisofs();
  probeCdrecord();
  probeGracetime();
  detectDevices();
  for (size_t n = 0; n < c.writers.size(); ++n) inquireWriter(static_cast<int>(n));
  if (!c.active(Items::simulation)) checkRawDevices();

  if (c.MP3decoding) probeMpg123();
  if (c.active(Items::audioCDSupport)) {
    probeOgg123();
    probeSox();
  }

  c.spoolSizingNotice.clear();
  if (c.maxOpenSessions == 0) {
    const int writers = static_cast<int>(std::min<size_t>(c.writers.size(), Config::kMaxDevices));
    auto [perSession, sessions] =
        autoSessions(c.maxMBytesInSpoolDir, c.maxMBytesPerSession, c.imageOnTheFly, writers);
    c.spoolSizingNotice = spoolSizingNotice(c.maxMBytesInSpoolDir, perSession, c.imageOnTheFly, writers);
    if (!c.spoolSizingNotice.empty()) Log::get().log(1, "configuration check: " + c.spoolSizingNotice);
    c.maxMBytesPerSession = perSession;
    c.maxOpenSessions = sessions;
  }
}

void ConfigCheck::checkTLS() const {
  const Config& c = config_;
  const std::string& certificate = c.TLScertificateFile;
  const std::string& keyFile = c.TLSkeyFile;
  const char* both =
      "TLS on portNo needs both <tt>TLScertificateFile</tt> (the PEM certificate chain) and "
      "<tt>TLSkeyFile</tt> (its PEM private key); see the README's part on encrypted "
      "connections.";
  if (certificate.empty() != keyFile.empty())
    throw Exception(certificate.empty() ? "TLSkeyFile is set but TLScertificateFile is not"
                                        : "TLScertificateFile is set but TLSkeyFile is not")
        .setAdvice(both);
  if (certificate.empty()) {
    if (c.TLSonly)
      throw Exception("TLSonly is on but no TLScertificateFile and TLSkeyFile are set").setAdvice(both);
    return;
  }
  // The same checks run again on every renewal (SIGHUP).
  TLSContext::checkKeyFile(keyFile, c.groupName);
  struct stat st;
  if (::stat(certificate.c_str(), &st) != 0)
    throw Exception("Cannot find TLScertificateFile " + certificate + ".");
  TLSContext::Key key;
  if (::access(keyFile.c_str(), R_OK) == 0) key = TLSContext::readKey(keyFile);
  TLSContext::forServer(certificate, key.get());
}

int ConfigCheck::spoolNeeded(int sessionMB, bool imageOnTheFly, int writers) {
  const long long sessions = writers + 1 + (imageOnTheFly ? 0 : writers);
  return static_cast<int>(std::min<long long>(sessions * sessionMB, std::numeric_limits<int>::max()));
}

std::string ConfigCheck::spoolSizingNotice(int spoolMB, int sessionMB, bool imageOnTheFly, int writers) {
  if (writers <= 0) return "";
  const int needed = spoolNeeded(sessionMB, imageOnTheFly, writers);
  if (spoolMB >= needed) return "";
  return strprintf(
      "maxMBytesInSpoolDir %d does not hold a session of maxMBytesPerSession %d MB for each of the %d "
      "writers "
      "and one more%s: the %d sessions that maxOpenSessions=auto opens share the spool, and an upload may "
      "find "
      "it full. Raise maxMBytesInSpoolDir to %d (or lower maxMBytesPerSession).",
      spoolMB, sessionMB, writers, imageOnTheFly ? "" : " besides the writers' images", writers + 1, needed);
}

std::pair<int, int> ConfigCheck::autoSessions(int spoolMB, int sessionMB, bool imageOnTheFly, int writers) {
  auto [perSession, sessions] = spoolSessions(spoolMB, sessionMB, imageOnTheFly);
  // A writer without a session to burn stays idle while users wait: every
  // writer gets one, and one more is there to upload into. The spool's
  // budget still holds for their bytes together.
  return {perSession, std::max(sessions, writers + 1)};
}

std::pair<int, int> ConfigCheck::spoolSessions(int spoolMB, int sessionMB, bool imageOnTheFly) {
  // Sizes that leave no session of at least 1 MB would divide by zero.
  if (sessionMB <= 0)
    throw Exception::format("maxMBytesPerSession %d is too small: it must be at least 1", sessionMB);
  int needed = imageOnTheFly ? 1 : 2;  // without images on the fly one image stays free
  if (spoolMB < needed)
    throw Exception::format(
        "maxMBytesInSpoolDir %d is too small for maxOpenSessions=auto: it must be at least %d", spoolMB,
        needed);
  if (imageOnTheFly) {
    if (spoolMB < sessionMB) sessionMB = spoolMB;
    return {sessionMB, spoolMB / sessionMB};
  }
  if (spoolMB < 2 * static_cast<long long>(sessionMB)) sessionMB = spoolMB / 2;
  return {sessionMB, (spoolMB - sessionMB) / sessionMB};
}

// Searches PATH in order, as a shell does: a name containing a slash is taken as it is, and the
// first entry that holds the name wins. Existence is all that is tested, not the right to execute.
// A name found nowhere comes back unchanged, so that the later failure names it as configured.
std::string ConfigCheck::findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  if (path == nullptr) return name;
  std::string entries = path;
  size_t start = 0;
  for (;;) {
    size_t colon = entries.find(':', start);
    std::string entry = entries.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty PATH entry stands for the current directory, where the bare name is already the
    // right path.
    std::string candidate = entry.empty() ? name : entry + "/" + name;
    if (exists(candidate)) return candidate;
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

void ConfigCheck::checkRunAsRoot(const std::string& path) const {
  struct stat st;
  bool found = stat(path.c_str(), &st) == 0;
  checkRunAsRoot(path, found ? &st : nullptr, geteuid(), getegid(), config_.groupName, config_.configFile());
}

void ConfigCheck::checkRunAsRoot(const std::string& path, const struct stat* file, uid_t daemonUid,
                                 gid_t daemonGid, const std::string& groupName,
                                 const std::string& configFile) {
  if (file == nullptr) throw Exception("Cannot find " + path + ".");
  if (daemonUid == 0) return;
  if (file->st_uid != 0 || !(file->st_mode & S_ISUID)) {
    Exception e("Cannot run " + path + " as root.");
    e.setAdvice("Try one of\n<ul>\n<li>run<br>[chown root." + groupName + " " + path + "<br>\nchmod 4750 " +
                path + "]</li>\n<li>set <b>user=root</b> in " + configFile + "</li></ul>");
    throw e;
  }
  if ((file->st_mode & S_IXOTH) || ((file->st_mode & S_IXGRP) && file->st_gid == daemonGid)) return;
  Exception e("Cannot run " + path + " as root.");
  e.setAdvice("Try one of\n<ul>\n<li>set <b>group=" + Config::groupNameOf(file->st_gid) + "</b> in " +
              configFile + "</li>\n<li>set <b>user=root</b> in " + configFile + "</li></ul>");
  throw e;
}

std::string ConfigCheck::resolveProgram(ItemKey<std::string> key, unsigned flags) {
  Config& c = config_;
  std::string name = c.configured(key);
  if ((flags & kSuffix) && c.active(Items::simulation)) name += "-dummy";
  std::string path = findInPath(withoutTrailingSlashes(name));
  // A simulated tool drops every privilege it is started with, so it needs
  // none: it is run as it is, never through a copy (one left by an older
  // start may still be set-user-id root) and needs no set-user-id bit.
  const bool simulated = isSimulatedTool(path);
  if ((flags & kCopy) && !simulated) {
    std::string copy = c.homeDir + "/bin/" + fileNamePart(path);
    if (exists(copy)) path = copy;
  }
  if (simulated && (flags & (kCopy | kRoot))) {
    if (!exists(path)) throw Exception("Cannot find " + path + ".");
  } else if (flags & (kCopy | kRoot)) {
    checkRunAsRoot(path);
  }
  ConfigItem& item = c.item(key);
  item.activeValue = path;
  item.unset = false;
  Log::get().log(2, std::string(key.name) + " = " + path);
  return path;
}

bool ConfigCheck::isSimulatedTool(const std::string& path) {
  const std::string file = fileNamePart(path);
  static const std::string kSuffix = "-dummy";
  return file.size() > kSuffix.size() &&
         file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

UniqueFd ConfigCheck::openRootBinDir(const std::string& homeDir) {
  Log& log = Log::get();
  if (geteuid() != 0) return UniqueFd();  // a copy not root's would be of no use
  // homeDir is the administrator's choice and is followed; everything in it
  // belongs to the daemon's user, so from here on nothing is followed and
  // every step goes through the directory's descriptor: once it is open, a
  // rename of homeDir/bin by that user changes nothing of what we act on.
  UniqueFd home(::open(withoutTrailingSlashes(homeDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return UniqueFd();
  if (::mkdirat(home.get(), "bin", 0755) == 0) log.verbose("mkdir " + homeDir + "/bin");
  UniqueFd bin(::openat(home.get(), "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!bin || ::fstat(bin.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log.log(1,
            homeDir + "/bin is not a directory that only root may change: no private tool copies made there");
    return UniqueFd();
  }
  return bin;
}

void ConfigCheck::prepareTool(ItemKey<std::string> key, bool simulation) {
  Config& c = config_;
  std::string name = c.active(key);
  if (simulation) name += "-dummy";
  std::string program = findInPath(withoutTrailingSlashes(name));
  struct stat st;
  std::string file = fileNamePart(program);
  if (stat(program.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || file.empty()) return;

  UniqueFd bin = openRootBinDir(c.homeDir);
  if (!bin) return;
  const std::string copy = c.homeDir + "/bin/" + file;
  // Any old copy goes (it was made by root in root's directory): a copy
  // left of a simulated tool too.
  if (::unlinkat(bin.get(), file.c_str(), 0) != 0 && errno == EISDIR) {
    std::error_code ignored;
    std::filesystem::remove_all("/proc/self/fd/" + std::to_string(bin.get()) + "/" + file, ignored);
  }
  // The simulated tools need no privileges and take their work from the
  // caller's environment: they never become set-user-id root.
  if (isSimulatedTool(program)) {
    Log::get().log(
        2, "not prepared " + std::string(key.name) + " = " + program + ": a simulated tool runs as it is");
    return;
  }

  Log::get().verbose("cp -p " + program + " " + copy);
  UniqueFd from(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Made empty and private, filled, and only then given the group and the
  // set-user-id bit: nobody can run a half-written copy as root.
  UniqueFd to(::openat(bin.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!to) return;
  char piece[65536];
  for (;;) {
    ssize_t n = ::read(from.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(to.get(), std::string_view(piece, static_cast<size_t>(n))))) {
      (void)::unlinkat(bin.get(), file.c_str(), 0);  // a failed copy shows up as a failed root check
      return;
    }
    if (n == 0) break;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to.get(), times);
  (void)!::fchown(to.get(), 0, c.groupId);
  (void)::fchmod(to.get(), 04710);
  (void)::fchmod(bin.get(), 0755);
  Log::get().log(2, "prepared " + std::string(key.name) + " = " + copy);
}

// Takes the first output line that does not mention ".mkisofsrc" as the version line, because such
// a message can come before it. No output at all and nothing but such lines fail alike.
void ConfigCheck::probeMkisofs() {
  ToolOutput out = runTool(config_.active(Items::mkisofsPath), {"-version"});
  // Points into out.lines, which must not change until the index is worked out from the pointer at
  // the end.
  const std::string* accepted = nullptr;
  for (const auto& line : out.lines) {
    if (line.find(".mkisofsrc") == std::string::npos) {
      accepted = &line;
      break;
    }
  }
  if (accepted == nullptr) throw Exception("Cannot run mkisofs");
  Log::get().info(*accepted);
  if (out.result != 0) throw Exception("Error running mkisofs -version");
  std::vector<std::string> w = words(*accepted);
  if (w.size() < 2) throw Exception("Cannot get the version of mkisofs");
  config_.mkisofsVersion = shownVersion(out.lines, static_cast<size_t>(accepted - out.lines.data()));
}

// Unlike mkisofs, the first line counts whatever it says. It is logged before the result is
// tested, so the log shows the tool's own words when it fails.
void ConfigCheck::probeCdrecord() {
  ToolOutput out = runTool(config_.active(Items::cdrecordPath), {"-version"});
  if (out.lines.empty()) throw Exception("can't run cdrecord");
  Log::get().info(out.lines[0]);
  if (out.result != 0) throw Exception("error running cdrecord -version");
  std::vector<std::string> w = words(out.lines[0]);
  if (w.size() < 2) throw Exception("can't get version of cdrecord");
  config_.cdrecordVersion = shownVersion(out.lines, 0);
}

// Debian's tools open their version output with a line for front ends that
// look for the older programs' names:
//   "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd"
//   "Wodim 1.1.11"
// and
//   "mkisofs 2.01 is not what you see here. This line is only a fake for too clever"
//   "GUIs and other frontend applications. In fact, this program is:"
//   "genisoimage 1.1.11 (Linux)"
// What the About page shows is the program really installed: the first
// later line that starts with a name and a version number.
std::string ConfigCheck::shownVersion(const std::vector<std::string>& lines, size_t accepted) {
  // The digit test tells a version line from plain text: "Wodim 1.1.11" and "genisoimage 1.1.11
  // (Linux)" pass, "GUIs and other ..." does not.
  auto nameAndVersion = [](const std::string& line) -> std::optional<std::string> {
    std::vector<std::string> w = words(line);
    if (w.size() < 2 || !isdigit(static_cast<unsigned char>(w[1][0]))) return std::nullopt;
    return w[0] + " " + w[1];
  };
  const std::string& line = lines.at(accepted);
  std::vector<std::string> w = words(line);
  // Two marks, one for each form of the line: the first is looked for in the first word, the
  // second anywhere in the line.
  bool frontEndLine = (!w.empty() && w[0].find("-to-tell-frontends-") != std::string::npos) ||
                      line.find("is not what you see here") != std::string::npos;
  if (frontEndLine) {
    for (size_t i = accepted + 1; i < lines.size(); ++i)
      if (auto v = nameAndVersion(lines[i])) return *v;
  }
  // Used for an ordinary version line, and when no line after a front-end line fits. A line of a
  // single word is shown whole.
  return w.size() >= 2 ? w[0] + " " + w[1] : line;
}

// A help line: "\tgracetime=#\tset the grace time before starting to write to #."
void ConfigCheck::probeGracetime() {
  // A cdrecord whose help does not list the option is no error: the item then keeps its value, and
  // the tool's result is not looked at.
  ToolOutput out = runTool(config_.active(Items::cdrecordPath), {"-help"});
  for (const auto& line : out.lines) {
    if (line.find("gracetime=#") != std::string::npos) {
      ConfigItem& item = config_.item(Items::gracetime);
      item.activeValue = 2;
      item.unset = false;
    }
  }
}

// "Version 0.59r (1999/Jun/15)" (old) and
// "\tversion 1.31.2; written and copyright by Michael Hipp and others" (today).
std::optional<std::string> ConfigCheck::mpg123Version(const std::string& line) {
  // The old form must start the line. 7 is the length of "Version", and wordAt() skips the blank,
  // so the example gives "0.59r".
  if (line.starts_with("Version")) {
    std::string word = wordAt(line, 7);
    if (!word.empty()) return word;
    return std::nullopt;
  }
  size_t p = skipSpace(line, 0);
  if (line.compare(p, 8, "version ") != 0) return std::nullopt;
  std::string word = wordAt(line, p + 8);
  while (!word.empty() && (word.back() == ';' || word.back() == ',')) word.pop_back();
  // The digit keeps out help lines that merely begin with the word "version". In the example the
  // word is "1.31.2;", which loses its semicolon and passes as "1.31.2".
  if (word.empty() || !isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;
  return word;
}

// "ogg123 from vorbis-tools 1.4.2": the text after the first word up to a ":".
std::optional<std::string> ConfigCheck::ogg123Version(const std::string& line) {
  // The example gives "from vorbis-tools 1.4.2": everything after the program's name is kept, not
  // just the number. A line of one word has nothing left and gives no version.
  size_t begin = skipSpace(line, 0);
  std::string first = wordAt(line, begin);
  if (first.empty()) return std::nullopt;
  size_t p = skipSpace(line, begin + first.size());
  size_t end = line.find(':', p);
  if (end == std::string::npos) end = line.size();
  if (end == p) return std::nullopt;
  return line.substr(p, end - p);
}

// "sox: Version 12.17.3" (old) and "sox:      SoX v14.4.2" (today).
std::optional<std::string> ConfigCheck::soxVersion(const std::string& line) {
  size_t colon = line.find(':');
  // A program name must stand before the colon, so a line that starts with one is refused.
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  size_t p = skipSpace(line, colon + 1);
  std::string word;
  // 7 and 5 are the lengths of the two marks. The second includes the "v", so "SoX v14.4.2" gives
  // "14.4.2" without it.
  if (line.compare(p, 7, "Version") == 0)
    word = wordAt(line, p + 7);
  else if (line.compare(p, 5, "SoX v") == 0)
    word = wordAt(line, p + 5);
  if (word.empty()) return std::nullopt;
  return word;
}

// "growisofs 5.21" (old) and
// "* growisofs by <appro@fy.chalmers.se>, version 7.1, front-ending to genisoimage: ..." (today).
std::optional<std::pair<int, int>> ConfigCheck::growisofsVersion(const std::string& line) {
  int major, minor;
  if (sscanf(line.c_str(), "growisofs %d.%d", &major, &minor) == 2) return std::make_pair(major, minor);
  size_t by = line.find("growisofs by ");
  if (by == std::string::npos) return std::nullopt;
  size_t v = line.find(", version ", by);
  if (v == std::string::npos) return std::nullopt;
  if (sscanf(line.c_str() + v, ", version %d.%d", &major, &minor) == 2) return std::make_pair(major, minor);
  return std::nullopt;
}

void ConfigCheck::checkGrowisofs() {
  std::string path = config_.active(Items::growisofsPath);
  std::string advice =
      "Install the dvd+rw-tools 5.2 or above and/or adjust <b>growisofsPath</b> in " + config_.configFile();
  ToolOutput out = runTool(path, {"--version"});
  if (out.lines.empty()) throw Exception("Cannot run growisofs (" + path + ")").setAdvice(advice);
  auto version = growisofsVersion(out.lines[0]);
  if (!version) throw Exception("growisofs --version failed").setAdvice(advice);
  auto [major, minor] = *version;
  if (major < 5 || (major == 5 && minor < 2))
    throw Exception(strprintf("growisofs %d.%d is to old", major, minor)).setAdvice(advice);
  config_.growisofsVersion = strprintf("growisofs %d.%d", major, minor);
}

std::string ConfigCheck::audioAdvice(const char* pathItem, const char* install) const {
  const std::string& file = config_.configFile();
  return std::string("Try one of\n<ul>\n<li>install ") + install + " and/or adjust <b>" + pathItem +
         "</b> in " + file + "</li>\n<li>set <b>audioCDSupport=off</b> in " + file + "</li></ul>";
}

// The first line that yields a version ends the search. If none does, the version field stays as
// it was and the check goes on; an mpg123 without any output is an error.
void ConfigCheck::probeMpg123() {
  std::string path = config_.active(Items::mpg123Path);
  ToolOutput out = runTool(path, {"--longhelp"});
  if (out.lines.empty()) throw Exception("cannot run mpg123 (" + path + ")");
  for (const auto& line : out.lines) {
    if (auto v = mpg123Version(line)) {
      config_.mpg123Version = *v;
      break;
    }
  }
}

void ConfigCheck::probeOgg123() {
  std::string path = config_.active(Items::ogg123Path);
  ToolOutput out = runTool(path, {"--version"});
  if (out.lines.empty())
    throw Exception("Cannot run ogg123 (" + path + ")")
        .setAdvice(audioAdvice("ogg123Path", "the vorbis-tools"));
  for (const auto& line : out.lines) {
    // There is no break, so the last line that parses gives the version.
    if (auto v = ogg123Version(line)) config_.ogg123Version = *v;
  }
  if (config_.ogg123Version.find("1.0rc") != std::string::npos)
    throw Exception("ogg123 " + config_.ogg123Version + " does not work with Varnholt. Get 1.0!");
}

void ConfigCheck::probeSox() {
  std::string path = config_.active(Items::soxPath);
  ToolOutput out = runTool(path, {"-h"});
  if (out.lines.empty())
    throw Exception("Cannot run sox (" + path + ")").setAdvice(audioAdvice("soxPath", "sox"));
  for (const auto& line : out.lines) {
    if (auto v = soxVersion(line)) config_.soxVersion = *v;
  }
}

bool ConfigCheck::isWriterModel(const std::string& model) {
  if (model.find("CDROM") != std::string::npos || model.find("CD-ROM") != std::string::npos) return false;
  for (const char* mark : {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"}) {
    if (model.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Prefers the older scd name where it exists. The sr name is returned untested; for writers
// checkRawDevices() finds out later whether it is there.
std::string ConfigCheck::rawDevicePath(int n) {
  std::string scd = strprintf("/dev/scd%d", n);
  if (exists(scd)) return scd;
  return strprintf("/dev/sr%d", n);
}

// Runs the bus scan and leaves its reading to applyScanbus(), which gets probeWriter() as a
// callback and so starts no tool by itself.
void ConfigCheck::detectDevices() {
  ToolOutput out = runTool(config_.active(Items::cdrecordPath), {"-scanbus"});
  applyScanbus(out.lines, out.result, [this](const std::string& address, const std::string& raw) {
    return probeWriter(address, raw);
  });
}

// The capability listing of "cdrecord dev=... -prcap":
//   "  Does read CD-R media"
//   "  Does write CD-R media"
//   "  Does not write DVD-RAM media"
std::optional<bool> ConfigCheck::writerFromCapabilities(const std::vector<std::string>& lines) {
  // Stays empty until a capability line is seen, which tells "no listing" from "cannot write". One
  // "Does write" line settles it as true; other capability lines alone leave false.
  std::optional<bool> writer;
  for (const auto& line : lines) {
    size_t p = skipSpace(line, 0);
    // Lines about other abilities, without the word "media", say nothing about writing discs and
    // are passed over.
    if (line.compare(p, 5, "Does ") != 0 || line.find(" media", p) == std::string::npos) continue;
    if (line.compare(p, 11, "Does write ") == 0) return true;
    if (line.compare(p, 15, "Does not write ") == 0 || line.compare(p, 10, "Does read ") == 0 ||
        line.compare(p, 14, "Does not read ") == 0)
      writer = false;
  }
  return writer;
}

// The kernel's table, one column per drive (the newest first):
//   "drive name:\t\tsr1\tsr0"
//   "Can write CD-R:\t\t1\t0"
//   "Can write DVD-R:\t\t1\t0"
std::optional<bool> ConfigCheck::writerFromKernelTable(const std::string& table,
                                                       const std::string& driveName) {
  // The rows are collected first and judged after the loop, so the "drive name" row may stand
  // anywhere. In the example sr0 is column 1, where both rows hold "0", so the answer is false;
  // sr1 is column 0 and gives true.
  std::vector<std::vector<std::string>> rows;
  std::optional<size_t> column;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    // A last line without a line break is still read.
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::vector<std::string> values = words(line.substr(colon + 1));
    if (key == "drive name") {
      for (size_t i = 0; i < values.size(); ++i)
        if (values[i] == driveName) column = i;
    } else if (key.rfind("Can write ", 0) == 0) {
      rows.push_back(values);
    }
  }
  // A drive missing from the table, or a table without "Can write" rows, gives no answer rather
  // than a no.
  if (!column || rows.empty()) return std::nullopt;
  // A single "1" in the drive's column is enough. Rows too short to have that column are skipped.
  for (const auto& row : rows)
    if (*column < row.size() && row[*column] == "1") return true;
  return false;
}

std::optional<bool> ConfigCheck::probeWriter(const std::string& address, const std::string& rawDevice) {
  try {
    ToolOutput out = runTool(config_.active(Items::cdrecordPath), {"dev=" + address, "-prcap"});
    if (auto writer = writerFromCapabilities(out.lines)) return writer;
  } catch (const Exception& e) {
    // A drive that does not answer is judged by the next source.
    Log::get().log(1, e.message());
  }
  // The kernel knows only the real drives.
  if (config_.active(Items::simulation)) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(kernelTable_.c_str(), "re"), fclose);
  if (!file) return std::nullopt;
  std::string table;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file.get())) > 0) table.append(buf, n);
  // The kernel names its drives "sr<n>"; old systems had "/dev/scd<n>" too.
  std::string name = fileNamePart(rawDevice);
  if (name.rfind("scd", 0) == 0) name = "sr" + name.substr(3);
  return writerFromKernelTable(table, name);
}

// A scanbus line: "\t0,1,0\t  1) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable CD-ROM".
void ConfigCheck::applyScanbus(const std::vector<std::string>& lines, int result, const WriterProbe& probe) {
  Config& c = config_;
  Log& log = Log::get();
  for (auto& w : c.writers) w.rawDevice.clear();
  for (auto& r : c.readers) r.rawDevice.clear();
  bool detectReaders = c.readers.empty();
  bool detectWriters = c.writers.empty();
  int n = 0;
  for (const auto& line : lines) {
    if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos) continue;
    log.info(line);
    std::optional<std::string> address = scanAddress(line);
    if (!address) continue;
    // The model is the 16 characters after the third quote (vendor, model, revision).
    std::string model;
    size_t quote = 0;
    int quotes = 0;
    for (size_t p = 0; p < line.size() && quotes < 3; ++p) {
      if (line[p] == '\'') {
        ++quotes;
        quote = p;
      }
    }
    if (quotes == 3) model = line.substr(quote + 1, 16);
    std::string raw = rawDevicePath(n);
    auto isWriter = [&] {
      std::optional<bool> answer = probe ? probe(*address, raw) : std::nullopt;
      return answer ? *answer : isWriterModel(model);
    };

    auto writer = std::find_if(c.writers.begin(), c.writers.end(),
                               [&](const WriterDevice& w) { return w.device == *address; });
    auto reader = std::find_if(c.readers.begin(), c.readers.end(),
                               [&](const ReaderDevice& r) { return r.device == *address; });
    if (!detectWriters && writer != c.writers.end()) {
      writer->rawDevice = raw;
    } else if (!detectReaders && reader != c.readers.end()) {
      reader->type = model;
      reader->rawDevice = raw;
    } else if (detectWriters && isWriter()) {
      if (c.writers.size() >= Config::kMaxDevices) {
        log.log(1, strprintf("more than %d CD-writers, ignoring ", Config::kMaxDevices) + *address);
      } else {
        WriterDevice w;
        w.device = *address;
        w.rawDevice = raw;
        c.writers.push_back(std::move(w));
      }
    } else if (detectReaders) {
      if (c.readers.size() >= Config::kMaxDevices) {
        log.log(1, strprintf("more than %d CD-ROMs, ignoring ", Config::kMaxDevices) + *address);
      } else {
        ReaderDevice r;
        r.device = *address;
        r.type = model;
        r.rawDevice = raw;
        c.readers.push_back(std::move(r));
      }
    }
    ++n;
  }
  log.info(strprintf("CDROMs = %d, writers = %d", static_cast<int>(c.readers.size()),
                     static_cast<int>(c.writers.size())));
  if (result != 0) log.log(1, "error running cdrecord -scanbus");

  if (c.writers.empty()) throw Exception("Cannot autodetect the CDwriter.");
  for (const auto& r : c.readers) {
    if (r.rawDevice.empty()) throw Exception("Cannot find reader " + r.device);
    log.info("reader = " + r.device + ", readerRawDevice = " + r.rawDevice);
  }
  for (size_t i = 0; i < c.writers.size(); ++i) {
    WriterDevice& w = c.writers[i];
    if (w.rawDevice.empty()) throw Exception("Cannot find writer " + w.device);
    w.imageFile = strprintf("%s/cdimage%d.iso", c.spoolDir.c_str(), static_cast<int>(i));
    w.type = "unknown";
    w.inquired = false;
    log.info("writer = " + w.device + ", writerRawDevice = " + w.rawDevice);
  }
}

// Inquiry lines: "Vendor_info    : 'PLEXTOR '", "Identifikation : 'CD-R   PX-W1210A'",
// "Revision       : '1.10'"; Debian's cdrecord spells the model's key in
// English: "Identification : 'DRW-24D3ST      '".
void ConfigCheck::inquireWriter(int n) {
  WriterDevice& w = config_.writers.at(n);
  ToolOutput out = runTool(config_.active(Items::cdrecordPath), {"dev=" + w.device, "-inq"});
  std::string text;
  for (const auto& line : out.lines) {
    std::string key = wordAt(line, 0);
    if (key != "Vendor_info" && key != "Identifikation" && key != "Identification" && key != "Revision")
      continue;
    size_t p = skipSpace(line, skipSpace(line, 0) + key.size());
    if (p >= line.size() || line[p] != ':') continue;
    p = skipSpace(line, p + 1);
    if (p >= line.size() || line[p] != '\'') continue;
    // The whole quoted field (models have inner blanks), without its padding.
    size_t close = line.find('\'', p + 1);
    std::string value = line.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value.empty()) continue;
    text += value + " ";
  }
  if (!text.empty()) text.pop_back();
  if (out.result != 0) throw Exception("error running cdrecord dev=" + w.device + " -inq");
  w.type = text;
  w.inquired = true;
}

void ConfigCheck::checkRawDevices() {
  for (const auto& w : config_.writers) {
    const std::string& path = w.rawDevice;
    if (!exists(path)) throw Exception("The raw device " + path + " does not exist!");
    if (access(path.c_str(), R_OK | W_OK) != 0)
      throw Exception("Cannot read and write the raw device " + path + "!")
          .setAdvice("Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown " +
                     config_.userName + " " + path + "\n$ chmod u+rw " + path + "</pre></td></tr></table>");
  }
}

void ConfigCheck::checkAccessRights() {
  const Config& c = config_;
  const std::string& user = c.userName;
  const std::string& group = c.groupName;
  std::string configDir = c.configDir().empty() ? "." : c.configDir();
  // The daemon writes in its configuration directory only to rewrite the
  // accounts file (a new copy renamed over it, beside the file the link
  // names when it is one). An accounts file linked into a directory of the
  // daemon's own leaves the configuration, which root reads at every
  // start, to root: then that directory must be writable, and the
  // configuration directory only readable.
  struct stat link;
  const bool linked = lstat(c.accountsFile().c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const std::string target = resolvedPath(c.accountsFile());
  const std::string accountsDir = std::filesystem::path(target).parent_path().string();
  if (!linked || target == c.accountsFile()) {
    if (!isReadWritable(configDir, c.userId, c.groupId, 0))
      throw Exception("configDir " + c.configDir() + " is not read and writable by user " + user +
                      " / group " + group + ".")
          .setAdvice("Try\n<ul>\n<li>run<br>[chown " + user + " " + c.configDir() + "]</li></ul>");
  } else {
    if (!isReadableDirectory(configDir, c.userId, c.groupId))
      throw Exception("configDir " + c.configDir() + " is not readable by user " + user + " / group " +
                      group + ".")
          .setAdvice("Try\n<ul>\n<li>run<br>[chmod a+rx " + c.configDir() + "]</li></ul>");
    if (!isReadWritable(accountsDir, c.userId, c.groupId, 0))
      throw Exception("The directory " + accountsDir + " of accountsFile " + c.accountsFile() +
                      " is not read and writable by user " + user + " / group " + group + ".")
          .setAdvice("Try\n<ul>\n<li>run<br>[chown " + user + " " + accountsDir + "]</li></ul>");
  }
  if (!isReadWritable(c.accountsFile(), c.userId, c.groupId, 1024))
    throw Exception("accountsFile " + c.accountsFile() + " is not read and writable by user " + user +
                    " / group " + group + ".")
        .setAdvice("Try\n<ul>\n<li>run<br>[chown " + user + " " + c.accountsFile() + "]</li></ul>");
  if (!isReadWritable(c.logDir, c.userId, c.groupId, 1024))
    throw Exception("logDir " + c.logDir + " or a file below it is not read and writable by user " + user +
                    " / group " + group + ".")
        .setAdvice("Try one of\n<ul>\n<li>change <b>logDir</b> in " + c.configFile() +
                   "</li>\n<li>run<br>[chown " + user + " " + c.logDir + " -R]</li></ul>");
  if (!isOwnedTree(c.spoolDir, c.userId))
    throw Exception("spoolDir " + c.spoolDir + " or a file below it is not owned by user " + user + ".")
        .setAdvice("Try one of\n<ul>\n<li>change <b>spoolDir</b> in " + c.configFile() +
                   "</li>\n<li>run<br>[chown " + user + " " + c.spoolDir + " -R]</li></ul>");
}

namespace {

// Calls visit for every entry of directory path but "." and ".."; false when
// the directory cannot be read or visit fails.
template <typename Visit>
bool everyEntry(const std::string& path, Visit visit) {
  // The holder closes the directory on every return, including the early one when visit fails.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return false;
  while (struct dirent* e = readdir(dir.get())) {
    // Following these two would lead the recursive callers back into the same directory or up out
    // of the tree.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!visit(path + "/" + e->d_name)) return false;
  }
  return true;
}

}  // namespace

bool ConfigCheck::isReadWritable(const std::string& path, uid_t user, gid_t group, int depth) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !permits(st, user, group, S_IROTH | S_IWOTH)) return false;
  if (S_ISDIR(st.st_mode) && depth > 0)
    return everyEntry(
        path, [&](const std::string& entry) { return isReadWritable(entry, user, group, depth - 1); });
  return true;
}

// lstat judges a link by its own owner and does not follow it. The walk therefore stays inside the
// tree and needs no depth limit.
bool ConfigCheck::isOwnedTree(const std::string& path, uid_t user) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_uid != user) return false;
  if (S_ISDIR(st.st_mode))
    return everyEntry(path, [&](const std::string& entry) { return isOwnedTree(entry, user); });
  return true;
}

}  // namespace kelvane
