// The command table and the dispatcher of the protocol, with the commands
// that need neither a session nor a drive. Session commands are in
// ServerSession.cc, the burn commands in ServerBurn.cc.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "process/SendMail.h"
#include "client/AccountNames.h"
#include "client/Accounts.h"
#include "server/ArgumentCodec.h"
#include "server/ConnectionCounters.h"
#include "server/Server.h"
#include "store/Store.h"
#include "web/LoginThrottle.h"

#include "engine/Media.h"

namespace kelvane {
namespace {

using Handler = void (Server::*)(const Server::Command&);

// Every command word and its handler.
const std::unordered_map<std::string, Handler>& commandTable() {
  static const std::unordered_map<std::string, Handler> table = {
      {"blank", &Server::blank},
      {"burnCopy", &Server::burnCopy},
      {"burnSession", &Server::burnSession},
      {"changePassword", &Server::changePassword},
      {"client", &Server::client},
      {"closeSession", &Server::closeSession},
      {"getSessionInfo", &Server::getSessionInfo},
      {"linkFile", &Server::linkFile},
      {"linkTrack", &Server::linkTrack},
      {"list", &Server::list},
      {"listProjects", &Server::listProjects},
      {"listSessions", &Server::listSessions},
      {"loadProject", &Server::loadProject},
      {"login", &Server::login},
      {"mkdir", &Server::mkdir},
      {"newAccount", &Server::newAccount},
      {"newSession", &Server::newSession},
      {"noop", &Server::noop},
      {"openSession", &Server::openSession},
      {"putFile", &Server::putFile},
      {"putFileStart", &Server::putFileStart},
      {"putFileContinue", &Server::putFileContinue},
      {"putFileEnd", &Server::putFileEnd},
      {"putTrack", &Server::putTrack},
      {"quit", &Server::quit},
      {"remove", &Server::remove},
      {"resetOptions", &Server::resetOptions},
      {"saveProject", &Server::saveProject},
      {"setBlankTOC", &Server::setBlankTOC},
      {"setBootImage", &Server::setBootImage},
      {"setBurnOffline", &Server::setBurnOffline},
      {"setCloseCD", &Server::setCloseCD},
      {"setCopies", &Server::setCopies},
      {"setDAO", &Server::setDAO},
      {"setDVDVideo", &Server::setDVDVideo},
      {"setFormat", &Server::setFormat},
      {"setHFS", &Server::setHFS},
      {"setHideContents", &Server::setHideContents},
      {"setJoliet", &Server::setJoliet},
      {"setLaserOff", &Server::setLaserOff},
      {"setMedium", &Server::setMedium},
      {"setNotify", &Server::setNotify},
      {"setOverburn", &Server::setOverburn},
      {"setProtocol", &Server::setProtocol},
      {"setRockRidge", &Server::setRockRidge},
      {"setShowCdrecord", &Server::setShowCdrecord},
      {"setShowMkisofs", &Server::setShowMkisofs},
      {"setSpeed", &Server::setSpeed},
      {"setVerify", &Server::setVerify},
      {"setVolumeID", &Server::setVolumeID},
      {"setWarnIfNotEmpty", &Server::setWarnIfNotEmpty},
      {"system", &Server::system},
      {"user", &Server::user},
      {"vm", &Server::vm},
  };
  return table;
}

// The commands a connection may use before it has logged in when
// anonymous use is off.
bool passesAnonymousGate(const std::string& name) {
  static const char* const kAllowed[] = {"client", "login",  "newAccount", "setProtocol",
                                         "system", "user",   "vm"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* allowed) { return name == allowed; });
}

// Recorded into a project file instead of being executed.
bool isRecordedCommand(const std::string& name) {
  return name == "add" || name == "mkdir" || name == "mv" || name == "rm" || name == "type";
}

// What the log shows in place of a password.
constexpr const char* kMaskedPassword = "********";

// The leading decimal number of text, as the protocol has always read its
// numbers ("%d"); false when there is none or it does not fit an int (a
// wrapped value would be taken for a small one).
bool scanInt(const std::string& text, int& value) {
  int64_t n = 0;
  if (!leadingDecimal(text, n) || n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

// The arguments that name what a client stores, by command: they are kept
// as UTF-8 (decodeName). Everything else keeps the bytes the client sent:
// passwords and account names, so that existing accounts still match, and
// paths in the export directory, which name the administrator's files as
// they are on the disk.
bool isNameArgument(const std::string& command, size_t index) {
  static const std::unordered_map<std::string, unsigned> kNames = {
      {"newSession", 1u << 1},   {"openSession", 1u << 1}, {"getSessionInfo", 1u << 1},
      {"putFile", 1u << 1},      {"putFileStart", 1u << 1}, {"mkdir", 1u << 1},
      {"remove", 1u << 1},       {"linkFile", 1u << 2},     {"setBootImage", 1u << 1},
      {"setVolumeID", 1u << 1},
  };
  auto it = kNames.find(command);
  return it != kNames.end() && index < 32 && (it->second >> index & 1u) != 0;
}

void makeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string dir = path.substr(0, pos);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception::fromErrno("mkdir " + dir);
    }
  }
}

void requireArgs(const Server::Command& cmd, int n) {
  if (cmd.argc() != n) throw Exception("error in command");
}

}  // namespace

Server::Handler Server::findHandler(const std::string& name) {
  auto it = commandTable().find(name);
  return it == commandTable().end() ? nullptr : it->second;
}

void Server::dispatch(const std::string& received) {
  ++openCommands_;
  Command cmd;
  cmd.received = received;
  size_t pos = 0;
  while (cmd.words.size() < 5) {
    pos = received.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    size_t end = std::min(received.find(' ', pos), received.size());
    cmd.words.push_back(received.substr(pos, end - pos));
    pos = end;
  }
  const bool useUTF8 = !byteNames_ && config_.active(Items::useUTF8);
  for (size_t i = 1; i < cmd.words.size(); ++i) {
    cmd.words[i] = isNameArgument(cmd.words[0], i)
                       ? decodeName(cmd.words[i], options_.protocolVersion, useUTF8)
                       : decodeArgument(cmd.words[i], options_.protocolVersion, useUTF8);
  }

  const std::string name = cmd.words.empty() ? std::string() : cmd.words[0];
  std::vector<std::string> shown = cmd.words;
  if (name == "login" && shown.size() > 2) shown[2] = kMaskedPassword;
  if (name == "changePassword" && shown.size() > 1) shown[1] = kMaskedPassword;
  for (size_t i = 0; i < shown.size(); ++i) cmd.line += (i ? " " : "") + shown[i];

  // Each word is cut for the log: arguments of a thousand characters would
  // make every line of a flood a kilobyte.
  std::string logged = "command: <";
  for (size_t i = 0; i < shown.size(); ++i) {
    logged += i ? " " : "";
    logged += shown[i].size() > kMaxLoggedWord ? shown[i].substr(0, kMaxLoggedWord) + "..." : shown[i];
  }
  logged += ">";
  logText(name.rfind("putFile", 0) == 0 || name == "mkdir" ? 4 : 3, logged);

  if (!isLoggedIn() && !config_.anonymousUse && !passesAnonymousGate(name)) {
    skipRefusedUpload(cmd);
    throw Exception("Anonymous use is not permitted.");
  }

  if (projectFile_) {
    if (isRecordedCommand(name)) {
      std::string text = received + "\n";
      // A project is a list of commands; one without an end would fill the
      // home directory.
      const long size = ftell(projectFile_.get());
      const int64_t limit = static_cast<int64_t>(config_.maxKBytesPerProject) * 1024;
      if (limit > 0 && (size < 0 || size + static_cast<int64_t>(text.size()) > limit)) {
        closeProjectFile();
        throw Exception("project too large");
      }
      fwrite(text.data(), 1, text.size(), projectFile_.get());
      fflush(projectFile_.get());
      sendOK("%s", "");
      return;
    }
    if (name != "list") closeProjectFile();
  }

  if (name.empty()) throw Exception("empty command");
  Handler handler = findHandler(name);
  if (!handler) {
    saveLineStr(received);
    throw Exception("unknown command");
  }
  (this->*handler)(cmd);
  if (openCommands_ > 0) sendOK("%s", "");
}

void Server::saveLineStr(const std::string& received) {
  const int number = connections_.lineStrFiles.fetch_add(1);
  if (number >= kMaxLineStrFiles) {
    if (number == kMaxLineStrFiles)
      Log::get().log(1, strprintf("saveLineStr(): %d lines kept, no more until the restart", kMaxLineStrFiles));
    connections_.lineStrFiles.store(kMaxLineStrFiles + 1);  // no wrap-around, however many follow
    return;
  }
  const std::string dir = config_.logDir + "/lineStr";
  std::string path = strprintf("%s/pid%04d.%03d", dir.c_str(), static_cast<int>(getpid()), number);
  try {
    makeDirs(dir);
  } catch (const Exception&) {
    // the open below reports it
  }
  UniqueFile file = openFile(path, "we");
  if (!file) {
    Log::get().info("saveLineStr(): cannot save lineStr");
    return;
  }
  // The whole line buffer, as it was kept for diagnosis.
  char buffer[kMaxLine + 1] = {};
  memcpy(buffer, received.data(), std::min(received.size(), kMaxLine));
  if (fwrite(buffer, 1, sizeof buffer, file.get()) != sizeof buffer)
    Log::get().info("saveLineStr(): n != sizeof lineStr");
}

void Server::requireLogin() const {
  if (!isLoggedIn()) throw Exception("Not logged in.");
}

void Server::requireSession() const {
  if (!session_) throw Exception("no open session");
}

void Server::resetOptionsToDefaults() {
  Options defaults;
  defaults.protocolVersion = options_.protocolVersion;
  defaults.volumeID = options_.volumeID;
  const bool first = options_.protocolVersion == 1;
  defaults.closeCD = first;
  defaults.joliet = first;
  defaults.rockRidge = first;
  defaults.speed = config_.defaultSpeed;
  options_ = std::move(defaults);
}

void Server::closeProjectFile() {
  projectFile_.reset();
}

std::string Server::projectPath(const std::string& name) const {
  checkName(name);
  return truncated(config_.homeDir + "/" + userPathComponent() + "/" + name, kMaxLine);
}

// --- identity ---------------------------------------------------------------

void Server::client(const Command&) {}

void Server::vm(const Command&) {}

void Server::noop(const Command&) {}

void Server::quit(const Command&) {
  Log::get().info("connection terminated by client");
  quit_ = true;
}

void Server::system(const Command& cmd) {
  if (cmd.argc() >= 1) clientOS_ = cmd.arg(1);
  if (cmd.argc() >= 2) clientOSVersion_ = cmd.arg(2);
}

void Server::user(const Command& cmd) {
  if (cmd.argc() >= 1 && cmd.arg(1) != "noID") clientUserId_ = cmd.arg(1);
  if (cmd.argc() >= 2) {
    clientUserName_ = cmd.arg(2);
    // Once logged in, the pages show the account, whatever the client
    // declares afterwards.
    MutexLock lock(statusMutex_);
    if (!isLoggedIn()) statusUserName_ = clientUserName_;
  }
  if (user_ == "unknown") {
    if (clientUserId_ != "unknown")
      user_ = clientOS_ + "-" + clientUserId_ + "-" + clientUserName_;
    else
      user_ = clientOS_ + "-" + clientUserName_;
  }
}

void Server::login(const Command& cmd) {
  requireArgs(cmd, 2);
  if (options_.protocolVersion <= 2) {
    sendOK("LOGIN completed");
    return;
  }
  // Under way before the password is looked at, so that attempts side by
  // side (here and over the API, from one address) share one limit; one
  // that might pass it waits a moment for the others to be decided.
  const auto now = std::chrono::steady_clock::now();
  if (!loginThrottle_.attempt(peerName_, now, kLoginDecisionWait)) throw Exception(kLoginThrottled);
  struct Decided {
    LoginThrottle& throttle;
    const std::string& peer;
    std::chrono::steady_clock::time_point now;
    bool failed = true;
    ~Decided() { throttle.finished(peer, failed, now); }
  } decided{loginThrottle_, peerName_, now};
  std::string hash = accounts_.check(cmd.arg(1), cmd.arg(2));
  decided.failed = false;
  // The name as the accounts file holds it (the lookup matched that), not
  // as typed: it owns the sessions and goes into the history files.
  user_ = Accounts::field(cmd.arg(1));
  loginSecret_ = hash;
  {
    MutexLock lock(statusMutex_);
    statusUserName_ = user_;
  }
  loggedIn();
  sendOK("LOGIN completed");
}

void Server::changePassword(const Command& cmd) {
  requireArgs(cmd, 1);
  requireLogin();
  accounts_.changePassword(user_, Accounts::hashPassword(cmd.arg(1)));
}

void Server::newAccount(const Command& cmd) {
  requireArgs(cmd, 2);
  const std::string& name = cmd.arg(1);
  const std::string& eMail = cmd.arg(2);
  if (const char* refusal = accountNameRefusal(name)) throw Exception(refusal);
  // The address becomes the mail program's recipient argument.
  if (!isUsableEMailAddress(eMail)) throw Exception("invalid e-mail address");
  // Anybody may ask without logging in, and each request that gets this
  // far mails somebody.
  if (!accounts_.allowRegistration(peerName_))
    throw Exception("Too many account requests from this address; try again later.");

  // 8 capitals, uniform: bytes of 234 and above would favour the first letters.
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[16];
    ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception::fromErrno("getrandom");
    }
    for (ssize_t i = 0; i < n && password.size() < 8; ++i)
      if (bytes[i] < 234) password += static_cast<char>('A' + bytes[i] % 26);
  }

  Accounts& accounts = accounts_;
  accounts.add(name, Accounts::hashPassword(password), eMail);
  if (mailPassword(name, eMail, password)) {
    sendOK("added");
    return;
  }
  accounts.remove(name);
  throw Exception("Sending an eMail to " + eMail + " failed.");
}

bool Server::mailPassword(const std::string& name, const std::string& eMail,
                          const std::string& password) {
  return sendMail(eMail, "Varnholt Account", "User: " + name + ", Password: " + password + "\n");
}

// --- options ----------------------------------------------------------------

void Server::setBlankTOC(const Command&) { options_.blankTOC = true; }
void Server::setBurnOffline(const Command&) { options_.burnOffline = true; }
void Server::setCloseCD(const Command&) { options_.closeCD = true; }
void Server::setDAO(const Command&) { options_.DAO = true; }
void Server::setDVDVideo(const Command&) { options_.DVDVideo = true; }
void Server::setFormat(const Command&) { options_.format = true; }
void Server::setHFS(const Command&) { options_.HFS = true; }
void Server::setHideContents(const Command&) { options_.hideContents = true; }
void Server::setJoliet(const Command&) { options_.joliet = true; }
void Server::setLaserOff(const Command&) { options_.laserOff = true; }
void Server::setOverburn(const Command&) { options_.overburn = true; }
void Server::setRockRidge(const Command&) { options_.rockRidge = true; }
void Server::setWarnIfNotEmpty(const Command&) { options_.warnIfNotEmpty = true; }
void Server::setShowCdrecord(const Command&) { showCdrecord_ = true; }
void Server::setShowMkisofs(const Command&) { showMkisofs_ = true; }

void Server::resetOptions(const Command&) { resetOptionsToDefaults(); }

void Server::setBootImage(const Command& cmd) {
  if (cmd.argc() != 1) throw Exception("setBootImage <filename>");
  checkName(cmd.arg(1));
  options_.bootImage = cmd.arg(1).substr(std::min(cmd.arg(1).find_first_not_of('/'),
                                                  cmd.arg(1).size()));
}

void Server::setCopies(const Command& cmd) {
  int n = 0;
  if (cmd.argc() != 1 || !scanInt(cmd.arg(1), n) || n < 1 || n > config_.maxCopies) {
    sendERR("missing or invalid argument");
    return;
  }
  options_.copies = n;
}

void Server::setMedium(const Command& cmd) {
  if (cmd.argc() != 1) throw Exception("setMedium [CD-R | DVD+RW | DVD+R]");
  // Any word outside the table (CD-RW, say) is the CD path.
  const MediumKind* kind = Media::byWord(cmd.arg(1));
  if (kind != nullptr && kind->value != kMediumCD) BurnJob::checkDVDWriter(config_);
  options_.medium = kind != nullptr ? kind->value : kMediumCD;
}

void Server::setNotify(const Command& cmd) {
  if (cmd.argc() != 1 || (cmd.arg(1) != "on" && cmd.arg(1) != "off")) {
    sendERR("missing or invalid argument");
    return;
  }
  if (cmd.arg(1) == "on") {
    requireLogin();
    if (accountAddress().empty()) throw Exception("no usable e-mail address in the account");
  }
  notify_ = cmd.arg(1) == "on";
}

void Server::setProtocol(const Command& cmd) {
  int n = 0;
  if (cmd.argc() != 1 || !scanInt(cmd.arg(1), n)) throw Exception("invalid");
  options_.protocolVersion = n;
  if (n > 1) {
    showCdrecord_ = true;
    showMkisofs_ = true;
  }
}

void Server::setSpeed(const Command& cmd) {
  int n = 0;
  if (cmd.argc() != 1 || !scanInt(cmd.arg(1), n) || n < 1 || n > 50) {
    sendERR("missing or invalid argument");
    return;
  }
  options_.speed = std::min(n, config_.maxSpeed);
}

void Server::setVerify(const Command&) {
  if (!config_.verify) {
    sendERR("not supported");
    return;
  }
  options_.verify = true;
}

void Server::setVolumeID(const Command& cmd) {
  if (cmd.argc() != 1) throw Exception("setVolumeID <ID>");
  // Clients escape the ID twice, so it is decoded a second time; what that
  // gives ("%250a" is a line feed) is only ever a label.
  options_.volumeID = volumeLabel(decodeName(cmd.arg(1), options_.protocolVersion,
                                             !byteNames_ && config_.active(Items::useUTF8)));
}

// --- projects ---------------------------------------------------------------

void Server::saveProject(const Command& cmd) {
  requireArgs(cmd, 1);
  requireLogin();
  closeProjectFile();
  const std::string path = projectPath(cmd.arg(1));
  size_t slash = path.rfind('/');
  struct stat st;
  if (config_.maxProjectsPerUser > 0 && ::lstat(path.c_str(), &st) != 0) {
    // A new name: the account keeps a bounded number of projects (the
    // directories that names with a "/" make count as well).
    const int64_t kept = Store::countEntries(config_.homeDir + "/" + userPathComponent()) - 1;
    if (kept >= config_.maxProjectsPerUser) throw Exception("too many projects");
  }
  try {
    makeDirs(path.substr(0, slash));
  } catch (const Exception&) {
    // the open below reports it
  }
  projectFile_ = openFile(path, "we");
  if (!projectFile_) throw Exception("Cannot open " + path);
  Log::get().info("project " + path + " started");
}

void Server::loadProject(const Command& cmd) {
  requireArgs(cmd, 1);
  requireLogin();
  closeProjectFile();
  const std::string path = projectPath(cmd.arg(1));
  std::ifstream in(path);
  if (!in) throw Exception("Cannot open " + path);
  for (std::string line; std::getline(in, line);) toClient("HINT", line);
}

}  // namespace kelvane
