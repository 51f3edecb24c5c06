#include "client/ClientSession.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/LoginGate.h"
#include "base/Refusal.h"
#include "base/SharedMutex.h"
#include "base/TimeText.h"
#include "base/Utf8Text.h"
#include "base/Version.h"
#include "client/AccountNames.h"
#include "client/Accounts.h"
#include "client/BurnJob.h"
#include "client/Engine.h"
#include "client/History.h"
#include "client/PamAuthenticator.h"
#include "config/Config.h"
#include "engine/Media.h"
#include "process/Process.h"
#include "process/SendMail.h"
#include "store/ByteSource.h"
#include "store/EntryNames.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// True when the system's user database (local users, a directory through
// the name service) has an entry for name.
bool systemKnowsUser(const std::string& name) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

bool isAudioKind(const std::string& kind) { return kind == "wav" || kind == "mp3" || kind == "ogg"; }

}  // namespace

ClientSession::ClientSession(const Services& services, int connectionId, std::string peerName)
    : config_(services.config),
      accounts_(services.accounts),
      engine_(services.engine),
      loginGate_(services.loginGate),
      pam_(services.pam),
      id_(connectionId),
      peerName_(std::move(peerName)) {
  {
    // A status page's re-check may be rewriting the configuration.
    ReaderLock reading(config_.reloadMutex());
    options_.speed = config_.defaultSpeed;
    resetOptions();
  }
  startTime_ = time(nullptr);
  sessionStartTime_ = startTime_;
}

ClientSession::~ClientSession() {
  try {
    endSessions();
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  }
}

// --- who the client is --------------------------------------------------------

std::string ClientSession::userNameForStatus() const {
  MutexLock lock(statusMutex_);
  return statusUserName_;
}

std::string ClientSession::userPathComponent() const { return pathComponent(user_); }

std::string ClientSession::sessionOwner() const {
  // No account name holds ":" (the accounts file cannot), so a client
  // without a login never meets an account's sessions, whatever it calls
  // itself.
  return isLoggedIn() ? user_ : ":" + user_;
}

BurnHost::Identity ClientSession::identity() const {
  BurnHost::Identity identity;
  identity.connectionId = id_;
  identity.connectionStart = startTime_;
  identity.sessionStart = sessionStartTime_;
  identity.userName = user_;
  identity.clientUserName = isLoggedIn() ? user_ : clientUserName_;
  identity.peerName = peerName_;
  identity.holderName = userNameForStatus() + "@" + peerName_;
  identity.loggedIn = isLoggedIn();
  identity.notify = notify_;
  return identity;
}

std::string ClientSession::nextChildOutputFile() {
  return Process::outputFileName(config_.logDir, userPathComponent(), startTime_, ++childCounter_);
}

void ClientSession::declareSystem(const std::optional<std::string>& os,
                                  const std::optional<std::string>& version) {
  if (os) clientOS_ = *os;
  if (version) clientOSVersion_ = *version;
}

void ClientSession::declareUser(const std::optional<std::string>& userId,
                                const std::optional<std::string>& userName) {
  if (userId && *userId != "noID") clientUserId_ = *userId;
  if (userName) {
    clientUserName_ = *userName;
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

bool ClientSession::login(const std::string& name, const std::string& password,
                          const std::function<void()>& admit) {
  if (options_.protocolVersion <= 2) return false;
  // Under way before the password is looked at, so that attempts side by
  // side (over every front end, from one address) share one limit; one
  // that might pass it waits a moment for the others to be decided.
  const auto now = std::chrono::steady_clock::now();
  if (!loginGate_.attempt(peerName_, now, kLoginDecisionWait)) throw Refusal(Refusal::Code::kLoginThrottled);
  struct Decided {
    LoginGate& gate;
    const std::string& peer;
    std::chrono::steady_clock::time_point now;
    bool failed = true;
    ~Decided() { gate.finished(peer, failed, now); }
  } decided{loginGate_, peerName_, now};
  CheckedLogin checked = checkLogin(name, password);
  decided.failed = false;
  admit();
  user_ = std::move(checked.user);
  loginSecret_ = std::move(checked.secret);
  loggedInByPam_ = checked.byPam;
  MutexLock lock(statusMutex_);
  statusUserName_ = user_;
  return true;
}

ClientSession::CheckedLogin ClientSession::checkLogin(const std::string& name,
                                                      const std::string& password) const {
  using How = Config::Authentication;
  How how;
  int timeout;
  {
    ReaderLock reading(config_.reloadMutex());
    how = config_.authentication;
    timeout = config_.loginTimeout;
  }
  std::optional<Refusal> fileRefusal;
  if (how != How::kPam) {
    try {
      // The name as the accounts file holds it (the lookup matched that),
      // not as typed: it owns the sessions and goes into the history files.
      return {Accounts::field(name), accounts_.check(name, password), false};
    } catch (const Refusal& r) {
      if (how == How::kAccounts) throw;
      fileRefusal = r;
    } catch (const Exception& e) {
      // Without an accounts file the site's accounts still log in.
      if (how == How::kAccounts) throw;
      Log::get().log(1, "accounts file: " + e.message() + " - checking the log-in through PAM");
    }
  }
  // A PAM account's name becomes a directory under homeDir and logDir and
  // text in the history files, just as a registered one: the same rules.
  if (const char* refusal = accountNameRefusal(name)) {
    if (fileRefusal) throw *fileRefusal;
    throw Refusal(Refusal::Code::kInvalidAccountName, refusal);
  }
  auto deadline = std::chrono::steady_clock::now() +
                  (timeout > 0 ? std::chrono::seconds(timeout) : std::chrono::seconds(kPamCheckBound));
  // A check under way when the connection's time is up would hold it past
  // its bound.
  if (loginDeadline_ && !isLoggedIn()) deadline = std::min(deadline, *loginDeadline_);
  const PamAuthenticator::Result result = pam_.check(name, password, peerName_, deadline);
  if (result.outcome == PamAuthenticator::Outcome::kAccepted) {
    // A module may answer with the name as the directory spells it.
    if (accountNameRefusal(result.user) || result.user.find_first_of(":\n") != std::string::npos) {
      Log::get().log(1, "PAM log-in of " + Accounts::field(name) + " refused: the name " +
                            Accounts::field(result.user) + " cannot be a user here");
      throw Refusal(Refusal::Code::kAccountNotPermitted);
    }
    Log::get().log(2, "PAM log-in of " + result.user + " accepted");
    return {result.user, "pam", true};
  }
  // A check that cannot run or never ends is the administrator's to mend.
  const bool broken = result.outcome == PamAuthenticator::Outcome::kUnavailable ||
                      result.outcome == PamAuthenticator::Outcome::kTimedOut;
  Log::get().log(broken ? 1 : 2, "PAM log-in of " + Accounts::field(name) + " refused: " + result.text);
  // A name the file knows whose password was wrong stays that, unless PAM
  // knew the name too and said why it refused.
  if (fileRefusal && result.outcome == PamAuthenticator::Outcome::kUnknownUser) throw *fileRefusal;
  throw PamAuthenticator::refusalOf(result.outcome);
}

void ClientSession::loginFromHotFolder(const std::string& account) {
  std::string hash = accounts_.getByID(account).hash;
  if (hash.empty()) {
    // A site account (PAM) has no line in the accounts file: the system's
    // user database knows it.
    Config::Authentication how;
    {
      ReaderLock reading(config_.reloadMutex());
      how = config_.authentication;
    }
    if (how == Config::Authentication::kAccounts || accountNameRefusal(account) || !getpwnam(account.c_str()))
      throw Refusal(Refusal::Code::kUnknownUser);
    hash = "pam";
  }
  user_ = Accounts::field(account);
  loginSecret_ = hash;
  MutexLock lock(statusMutex_);
  statusUserName_ = user_;
}

void ClientSession::requireLogin() const {
  if (!isLoggedIn()) throw Refusal(Refusal::Code::kNotLoggedIn);
}

bool ClientSession::loginDue() const { return !isLoggedIn() && !config_.anonymousUse; }

void ClientSession::requireUse(bool allowedBeforeLogin) const {
  if (loginDue() && !allowedBeforeLogin) throw Refusal(Refusal::Code::kAnonymousUseNotPermitted);
}

void ClientSession::changePassword(const std::string& password) {
  requireLogin();
  if (loggedInByPam_) throw Refusal(Refusal::Code::kPasswordKeptBySystem);
  accounts_.changePassword(user_, Accounts::hashPassword(password));
}

ClientSession::AccountMail ClientSession::accountMail(const std::string& language, const std::string& name,
                                                      const std::string& password,
                                                      const std::string& pageUrl) {
  // The mail in the pages' three languages, with the page to log in on.
  struct Words {
    const char* language;
    const char* subject;
    const char* ready;
    const char* user;
    const char* password;
    const char* page;
    const char* change;
  };
  static const Words kWords[] = {
      {"en", "account", "Your account for burning discs is ready.", "User", "Password",
       "Burn a disc here:", "Keep this password; the page lets you log in with it."},
      {"de", "Konto", "Ihr Konto zum Brennen von Discs ist eingerichtet.", "Benutzer", "Passwort",
       "Hier brennen Sie eine Disc:",
       "Bewahren Sie das Passwort auf; damit melden Sie sich auf der Seite an."},
      {"fr", "compte", "Votre compte pour graver des disques est prêt.", "Utilisateur", "Mot de passe",
       "Gravez un disque ici :", "Gardez ce mot de passe ; il vous permet de vous connecter sur la page."},
  };
  const Words* w = &kWords[0];
  for (const Words& words : kWords)
    if (language == words.language) w = &words;
  AccountMail mail;
  mail.subject = std::string(kProductName) + " " + w->subject;
  // Without a language (a protocol client) the body is the one line it
  // always was.
  if (language.empty()) {
    mail.body = "User: " + name + ", Password: " + password + "\n";
    return mail;
  }
  mail.body = std::string(w->ready) + "\n\n" + w->user + ": " + name + ", " + w->password + ": " + password +
              "\n\n" + w->change + "\n";
  if (!pageUrl.empty()) mail.body += std::string(w->page) + " " + pageUrl + "\n";
  return mail;
}

void ClientSession::newAccount(const std::string& name, const std::string& eMail, const std::string& language,
                               const std::string& pageUrl) {
  Config::Authentication how;
  {
    ReaderLock reading(config_.reloadMutex());
    how = config_.authentication;
  }
  if (how == Config::Authentication::kPam) throw Refusal(Refusal::Code::kRegistrationNotOffered);
  if (const char* refusal = accountNameRefusal(name))
    throw Refusal(Refusal::Code::kInvalidAccountName, refusal);
  // The address becomes the mail program's recipient argument.
  if (!isUsableEMailAddress(eMail)) throw Refusal(Refusal::Code::kInvalidEMailAddress);
  // The file is asked first: a line for a site user's name, registered by
  // anybody with an address, would log in as that user and own the user's
  // sessions. The system's user database (local, directory) names them.
  if (how == Config::Authentication::kAccountsThenPam && systemKnowsUser(name))
    throw Refusal(Refusal::Code::kNameInUse);
  // Anybody may ask without logging in, and each request that gets this
  // far mails somebody.
  if (!accounts_.allowRegistration(peerName_)) throw Refusal(Refusal::Code::kAccountRequestsThrottled);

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

  accounts_.add(name, Accounts::hashPassword(password), eMail);
  const AccountMail mail = accountMail(language, name, password, pageUrl);
  if (sendMail(eMail, mail.subject, mail.body)) return;
  accounts_.remove(name);
  throw Refusal::mailFailed(eMail);
}

std::string ClientSession::accountAddress() const {
  return BurnJob::accountAddress(accounts_, isLoggedIn(), user_);
}

// --- burn options -------------------------------------------------------------

void ClientSession::resetOptions() {
  BurnOptions defaults;
  defaults.protocolVersion = options_.protocolVersion;
  defaults.volumeID = options_.volumeID;
  const bool first = options_.protocolVersion == 1;
  defaults.closeCD = first;
  defaults.joliet = first;
  defaults.rockRidge = first;
  defaults.speed = config_.defaultSpeed;
  options_ = std::move(defaults);
}

void ClientSession::setSpeed(int speed) {
  if (speed < 1 || speed > 50) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  options_.speed = std::min(speed, config_.maxSpeed);
}

void ClientSession::setCopies(int copies) {
  if (copies < 1 || copies > config_.maxCopies) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  options_.copies = copies;
}

void ClientSession::setMedium(const std::string& word) {
  const MediumKind* kind = Media::byWord(word);
  if (kind != nullptr && kind->value != BurnOptions::kMediumCD) BurnJob::checkDVDWriter(config_);
  options_.medium = kind != nullptr ? kind->value : BurnOptions::kMediumCD;
}

void ClientSession::setVolumeID(const std::string& label) { options_.volumeID = volumeLabel(label); }

void ClientSession::setBootImage(const std::string& name) {
  checkName(name);
  options_.bootImage = name.substr(std::min(name.find_first_not_of('/'), name.size()));
}

void ClientSession::setNotify(bool on) {
  if (on) {
    requireLogin();
    if (accountAddress().empty()) throw Refusal(Refusal::Code::kNoUsableEMailAddress);
  }
  notify_ = on;
}

void ClientSession::setVerify() {
  if (!config_.verify) throw Refusal(Refusal::Code::kNotSupported);
  options_.verify = true;
}

std::string ClientSession::volumeLabel(const std::string& text) {
  // Cut between characters: half a character is no UTF-8, and the image
  // tool, told the names are UTF-8, would refuse it.
  std::string label = cutUTF8(text, kMaxVolumeID);
  for (char& c : label)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '_';
  return label;
}

// --- the open session ---------------------------------------------------------

void ClientSession::openSession(const std::optional<std::string>& name, bool isNew, const Wait& wait) {
  const std::string owner = sessionOwner();
  // Without an account the session is the client's own, whatever name was
  // asked for: a temporary one, named for this connection of this run.
  const bool temporary = !name || !isLoggedIn();
  session_.reset();
  Store& store = engine_.store();
  session_ = temporary ? store.createTemporarySession(id_, wait, owner, isNew)
                       : store.createSession(id_, wait, owner, storedSessionName(owner, *name, isNew), isNew);
  if (temporarySessionId_ && *temporarySessionId_ != session_->name()) removeTemporarySession();
  if (temporary) temporarySessionId_ = session_->name();
  std::string label = name ? *name : labelTimeText(time(nullptr));
  resetOptions();
  // Cut as setVolumeID cuts: the image tool refuses a longer volume ID, and
  // with it the whole burn.
  options_.volumeID = volumeLabel(label);
  sessionStartTime_ = time(nullptr);
}

std::string ClientSession::storedSessionName(const std::string& owner, const std::string& name,
                                             bool isNew) const {
  // Sessions stored before names were kept as UTF-8 hold their name's
  // Latin-1 bytes: such a session is still found under its name.
  if (isNew) return name;
  Store& store = engine_.store();
  std::optional<std::string> latin1 = utf8ToLatin1(name);
  if (latin1 && *latin1 != name && !store.hasSession(owner, name) && store.hasSession(owner, *latin1))
    return *latin1;
  return name;
}

void ClientSession::removeTemporarySession() {
  std::string dirName = *temporarySessionId_;
  temporarySessionId_.reset();
  try {
    engine_.store().removeSession(dirName);
  } catch (const Exception& e) {
    Log::get().info("removing the temporary session " + dirName + ": " + e.message());
  }
}

void ClientSession::requireSession() const {
  if (!session_) throw Refusal(Refusal::Code::kNoOpenSession);
}

void ClientSession::closeSession() { session_.reset(); }

void ClientSession::endSessions() {
  session_.reset();
  if (temporarySessionId_) removeTemporarySession();
}

SessionInfo ClientSession::getSessionInfo(const std::string& name) const {
  return engine_.store().getSessionInfo(sessionOwner(), storedSessionName(sessionOwner(), name, false));
}

std::vector<std::string> ClientSession::listSessions() const {
  if (!isLoggedIn()) {
    // A client without an account has no sessions but its temporary one;
    // the others of its owner name are other clients'.
    const std::string prefix = sessionDirPrefix(sessionOwner());
    if (temporarySessionId_ && temporarySessionId_->compare(0, prefix.size(), prefix) == 0)
      return {temporarySessionId_->substr(prefix.size())};
    return {};
  }
  return engine_.store().listSessions(sessionOwner(), 100);
}

void ClientSession::countReceived(int64_t size) {
  bytesReceived_ = size > INT64_MAX - bytesReceived_ ? INT64_MAX : bytesReceived_ + size;
}

void ClientSession::putFile(ByteSource& source, const std::string& name, int64_t size, int mode,
                            time_t mtime) {
  try {
    requireSession();
    checkName(name);
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  // From here the session skips whatever it refuses.
  session_->putFile(source, name, size, mode, mtime);
}

void ClientSession::putFileStart(const std::string& name) {
  requireSession();
  checkName(name);
  session_->putFileStart(name);
}

void ClientSession::putFileContinue(ByteSource& source, int64_t size) {
  if (!session_) {
    skipInput(source, size);
    requireSession();
  }
  session_->putFileContinue(source, size);
}

void ClientSession::putFileEnd(int mode, time_t mtime) {
  requireSession();
  session_->putFileEnd(mode, mtime);
}

void ClientSession::putTrack(ByteSource& source, const std::string& kind, int64_t size, bool whole) {
  try {
    requireSession();
    if (isAudioKind(kind) && !config_.active(Items::audioCDSupport))
      throw Refusal(Refusal::Code::kNoAudioCDSupport);
    if (kind != "continue") session_->createTrack(kind, false);
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  try {
    session_->storeTrackData(source, size);
  } catch (const Refusal& r) {
    // A track sent whole that is no audio leaves nothing behind.
    if (whole && r.code() == Refusal::Code::kNotAudio) session_->dropRefusedTrack();
    throw;
  }
  if (whole && (kind == "image" || kind == "iso")) session_->refuseUnlessDiscImage();
}

void ClientSession::setCdText(SessionCdText::Field field, int track, const std::string& text) {
  requireSession();
  const bool trackField =
      field == SessionCdText::Field::kTrackTitle || field == SessionCdText::Field::kTrackPerformer;
  if (trackField && (track < 1 || track > SessionCdText::kMaxTrack))
    throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  session_->setCdText(field, trackField ? track : 0, text);
}

void ClientSession::mkdir(const std::string& name, int mode, time_t mtime) {
  requireSession();
  checkName(name);
  session_->mkdir(name, mode, mtime);
}

void ClientSession::remove(const std::string& name) {
  requireSession();
  checkName(name);
  session_->remove(name);
}

void ClientSession::linkFile(const std::string& source, const std::string& name) {
  requireSession();
  checkName(source);
  checkName(name);
  std::string path = joinPath(config_.active(Items::exportDir), source);
  if (!exists(path)) {
    path = joinPath(config_.defaultValue(Items::exportDir), source);
    if (!exists(path)) throw Exception("File " + source + " does not exist on the server");
  }
  session_->linkFile(path, name);
}

void ClientSession::linkTrack(const std::string& source, const std::string& kind) {
  requireSession();
  checkName(source);
  std::string path = joinPath(config_.active(Items::exportDir), source);
  if (!exists(path)) throw Exception("Track " + source + " does not exist on the server");
  session_->linkTrack(path, kind);
}

// --- projects -----------------------------------------------------------------

std::vector<ClientSession::ProjectRecord> ClientSession::listProjects() const {
  // Projects are an account's: only saveProject makes them, and it needs a
  // login. Without one the user name is a default that an account may bear
  // ("unknown"), and every client without a login would list its projects.
  requireLogin();
  std::string path = config_.homeDir + "/" + userPathComponent();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw Exception("Cannot open the directory " + path);
  Store& store = engine_.store();
  std::vector<ProjectRecord> records;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    SessionInfo info = store.getSessionInfo(sessionOwner(), name);
    struct stat st;
    long long mtime = ::stat((path + "/" + name).c_str(), &st) == 0 ? st.st_mtime : 0;
    records.push_back({name, info.files, info.tracks, info.sizeInKBytes, mtime});
  }
  return records;
}

std::string ClientSession::projectPath(const std::string& name) const {
  checkName(name);
  return truncated(config_.homeDir + "/" + userPathComponent() + "/" + name, kMaxProjectPath);
}

void ClientSession::saveProject(const std::string& name) {
  requireLogin();
  closeProject();
  const std::string path = projectPath(name);
  size_t slash = path.rfind('/');
  struct stat st;
  if (config_.maxProjectsPerUser > 0 && ::lstat(path.c_str(), &st) != 0) {
    // A new name: the account keeps a bounded number of projects (the
    // directories that names with a "/" make count as well).
    const int64_t kept = Store::countEntries(config_.homeDir + "/" + userPathComponent()) - 1;
    if (kept >= config_.maxProjectsPerUser) throw Refusal(Refusal::Code::kTooManyProjects);
  }
  makeDirs(path.substr(0, slash));  // a failure: the open below reports it
  projectFile_ = openFile(path, "we");
  if (!projectFile_) throw Exception("Cannot open " + path);
  Log::get().info("project " + path + " started");
}

void ClientSession::recordProjectLine(const std::string& line) {
  std::string text = line + "\n";
  // A project is a list of commands; one without an end would fill the
  // home directory.
  const long size = ftell(projectFile_.get());
  const int64_t limit = static_cast<int64_t>(config_.maxKBytesPerProject) * 1024;
  if (limit > 0 && (size < 0 || size + static_cast<int64_t>(text.size()) > limit)) {
    closeProject();
    throw Refusal(Refusal::Code::kProjectTooLarge);
  }
  fwrite(text.data(), 1, text.size(), projectFile_.get());
  fflush(projectFile_.get());
}

void ClientSession::end(History& history) {
  try {
    history.recordConnection(startTime_, user_, time(nullptr), bytesReceived_);
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  }
  try {
    endSessions();
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  }
  closeProject();
}

void ClientSession::loadProject(const std::string& name,
                                const std::function<void(const std::string&)>& line) {
  requireLogin();
  closeProject();
  const std::string path = projectPath(name);
  std::ifstream in(path);
  if (!in) throw Exception("Cannot open " + path);
  for (std::string text; std::getline(in, text);) line(text);
}

}  // namespace kelvane
