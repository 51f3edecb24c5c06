// ClientSession: what one client is and may do, whatever front end it came
// in by: who it is (declared, or logged in with an account), its burn
// options, its open session and uploads, its projects and whether its jobs
// mail it. Operations take typed values and give values back; a request the
// client may not make is thrown as a Refusal. No wire and no text
// formatting: the front end reads the command, calls the operation and
// renders the result. Lives on its connection's thread, which makes every
// change to it; other threads read only the user name for the status pages
// (userNameForStatus), which statusMutex_ guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/UniqueFile.h"
#include "client/BurnHost.h"
#include "client/BurnOptions.h"
#include "store/Receipt.h"
#include "store/SessionCdText.h"
#include "store/SessionInfo.h"

namespace kelvane {

class History;

class Accounts;
class ByteSource;
class Config;
class Engine;
class LoginGate;
class PamAuthenticator;
class Session;

class ClientSession {
 public:
  /// The objects a client works with; each outlives the ClientSession.
  struct Services {
    const Config& config;
    Accounts& accounts;
    Engine& engine;               // the store of sessions
    LoginGate& loginGate;         // failed log-ins per address, every front end
    const PamAuthenticator& pam;  // log-ins checked by the system's accounts
  };

  /// One stored project as listProjects finds it.
  struct ProjectRecord {
    std::string name;
    int files = 0;
    int tracks = 0;
    int kbytes = 0;
    long long mtime = 0;
  };

  /// Longest volume ID (the image tool refuses longer ones).
  static constexpr size_t kMaxVolumeID = 32;
  /// Longest project path.
  static constexpr size_t kMaxProjectPath = 1023;
  /// How long a login waits for the attempts under way from its address to
  /// be decided before it counts as one too many.
  static constexpr std::chrono::seconds kLoginDecisionWait{10};
  /// How long a PAM check may take when loginTimeout sets no limit.
  static constexpr std::chrono::seconds kPamCheckBound{180};

  /// The client of connection connectionId from peerName; its options start
  /// at the configured defaults.
  ClientSession(const Services& services, int connectionId, std::string peerName);
  /// Closes the session and removes a temporary one.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // --- who the client is ----------------------------------------------------
  int id() const { return id_; }
  time_t startTime() const { return startTime_; }
  time_t sessionStartTime() const { return sessionStartTime_; }
  /// The account once logged in; before, made from what the client declared.
  const std::string& userName() const { return user_; }
  const std::string& clientUserName() const { return clientUserName_; }
  const std::string& peerName() const { return peerName_; }
  bool isLoggedIn() const { return loginSecret_ != "unknown"; }
  /// True once logged in through PAM (the password is the site's).
  bool loggedInByPam() const { return loggedInByPam_; }
  /// The name the status pages show, safe to read from other threads.
  std::string userNameForStatus() const;
  /// The user name made safe as one directory entry under logDir/homeDir.
  std::string userPathComponent() const;
  /// Whose sessions the client sees: the account once logged in, else ":"
  /// and the name the client declared.
  std::string sessionOwner() const;
  /// The client as a burn job names it.
  BurnHost::Identity identity() const;
  /// The echo file of the client's next child process.
  std::string nextChildOutputFile();

  /// The client's system and its version, as far as given.
  void declareSystem(const std::optional<std::string>& os, const std::optional<std::string>& version);
  /// The client's user id ("noID": none) and user name, as far as given;
  /// the first declaration also makes the user name.
  void declareUser(const std::optional<std::string>& userId, const std::optional<std::string>& userName);
  /// Checks the account's password under the login gate, in the accounts
  /// file, through PAM or both (authentication); a PAM check takes at most
  /// loginTimeout seconds (kPamCheckBound without a limit), nor lasts past
  /// the connection's login deadline where it has one. admit runs once
  /// the password is right and before the client counts as logged in (it
  /// may refuse). False when the protocol version has no logins (nothing
  /// is checked).
  bool login(const std::string& name, const std::string& password, const std::function<void()>& admit);
  /// The end of the time the connection has for its login: a PAM check
  /// then ends by it at the latest.
  void setLoginDeadline(std::chrono::steady_clock::time_point deadline) { loginDeadline_ = deadline; }
  /// Logs the client in as account without a password. Only for the hot
  /// folder: a ticket there comes from whoever may write in the account's
  /// subdirectory, which the administrator gave to that account's people,
  /// so the file system's rights stand in for the password; no front end
  /// that reads a name from the network may call it. Refuses kUnknownUser
  /// when neither the accounts file nor, where site accounts log in, the
  /// system's user database has such an account.
  void loginFromHotFolder(const std::string& account);
  /// Refuses kNotLoggedIn unless logged in with an account.
  void requireLogin() const;
  /// Refuses kAnonymousUseNotPermitted for a request that needs a login
  /// (allowedBeforeLogin false) before one where anonymous use is off.
  void requireUse(bool allowedBeforeLogin) const;
  /// True while a login is needed for nearly everything.
  bool loginDue() const;
  /// Refuses kPasswordKeptBySystem after a PAM login.
  void changePassword(const std::string& password);
  /// Makes the account and mails its password to eMail; the account goes
  /// again when the mail does not. Refuses kRegistrationNotOffered when
  /// only PAM checks log-ins, and kNameInUse for a name the system knows
  /// when PAM checks them after the file (that line would come first).
  /// language ("de", "fr"; else English) and pageUrl (the burn page it was
  /// asked on; empty: none) word the mail.
  void newAccount(const std::string& name, const std::string& eMail, const std::string& language = "",
                  const std::string& pageUrl = "");
  /// The new account's mail: its subject and body in language.
  struct AccountMail {
    std::string subject;
    std::string body;
  };
  static AccountMail accountMail(const std::string& language, const std::string& name,
                                 const std::string& password, const std::string& pageUrl);
  /// The logged-in account's usable e-mail address; empty when none.
  std::string accountAddress() const;

  // --- burn options ---------------------------------------------------------
  BurnOptions& options() { return options_; }
  const BurnOptions& options() const { return options_; }
  /// Options back to their defaults (protocol version and volume ID kept).
  void resetOptions();
  /// 1 to 50, clamped to maxSpeed.
  void setSpeed(int speed);
  /// 1 to maxCopies.
  void setCopies(int copies);
  /// A medium word; any word outside the table of media is the CD path.
  void setMedium(const std::string& word);
  /// Cut to kMaxVolumeID, control characters as "_".
  void setVolumeID(const std::string& label);
  /// A boot image in the session (leading "/" dropped).
  void setBootImage(const std::string& name);
  /// Job mail on needs a login and a usable address.
  void setNotify(bool on);
  std::optional<bool> notify() const { return notify_; }
  /// Refuses kNotSupported where verifying is not configured.
  void setVerify();
  void setProtocol(int version) { options_.protocolVersion = version; }
  /// A volume ID from a client's text: cut to kMaxVolumeID, control
  /// characters (a line feed from an escape) as "_".
  static std::string volumeLabel(const std::string& text);

  // --- the open session -----------------------------------------------------
  /// wait(limit) waits for a place among the store's open sessions; true
  /// when the client gave up.
  using Wait = std::function<bool(int)>;
  /// Opens a session, new or stored; without a name or an account a
  /// temporary one. The options go back to their defaults and the volume ID
  /// becomes the name (or the time).
  void openSession(const std::optional<std::string>& name, bool isNew, const Wait& wait);
  Session* session() { return session_.get(); }
  /// Refuses kNoOpenSession.
  void requireSession() const;
  void closeSession();
  /// closeSession, and the temporary session is removed.
  void endSessions();
  SessionInfo getSessionInfo(const std::string& name) const;
  /// The client's stored session names (a client without an account has
  /// only its temporary one).
  std::vector<std::string> listSessions() const;
  /// Adds an announced upload size to bytesReceived (saturating).
  void countReceived(int64_t size);
  int64_t bytesReceived() const { return bytesReceived_; }
  /// Ends the client as its connection ends, whichever front end it came
  /// through: the connection's line goes to the "connects" history file,
  /// a temporary session is removed and a project file closed. Failures
  /// are logged; nothing is thrown.
  void end(History& history);

  // Uploads: a refused one skips its size bytes of source first.
  void putFile(ByteSource& source, const std::string& name, int64_t size, int mode, time_t mtime);
  void putFileStart(const std::string& name);
  void putFileContinue(ByteSource& source, int64_t size);
  void putFileEnd(int mode, time_t mtime);
  /// kind "continue" adds to the current track. whole: the upload is the
  /// entire track (the job API's), so an image is judged by its contents
  /// and refused when it is none; the line protocol may send an image in
  /// pieces and keeps every image as sent.
  void putTrack(ByteSource& source, const std::string& kind, int64_t size, bool whole = false);
  void mkdir(const std::string& name, int mode, time_t mtime);
  void remove(const std::string& name);
  /// source is a path in the export directory.
  void linkFile(const std::string& source, const std::string& name);
  void linkTrack(const std::string& source, const std::string& kind);
  /// One field of the open session's CD-TEXT (empty text takes it back);
  /// track 1..99 for a track's field, else kMissingOrInvalidArgument.
  void setCdText(SessionCdText::Field field, int track, const std::string& text);

  /// The receipt of the client's last data burn (BurnJob::runFor keeps it);
  /// none before one or after a burn that wrote no data disc.
  const std::optional<Receipt>& lastReceipt() const { return lastReceipt_; }
  void setLastReceipt(std::optional<Receipt> receipt) { lastReceipt_ = std::move(receipt); }

  // --- projects (an account's: each needs a login) --------------------------
  std::vector<ProjectRecord> listProjects() const;
  /// Starts recording the project name (the front end records its lines).
  void saveProject(const std::string& name);
  bool recordsProject() const { return static_cast<bool>(projectFile_); }
  /// Adds one recorded line; kProjectTooLarge past maxKBytesPerProject
  /// (the recording ends).
  void recordProjectLine(const std::string& line);
  void closeProject() { projectFile_.reset(); }
  /// Ends a recording and gives each line of the stored project to line.
  void loadProject(const std::string& name, const std::function<void(const std::string&)>& line);

 private:
  /// The project file path "<homeDir>/<user>/<name>" (name checked).
  std::string projectPath(const std::string& name) const;
  /// The name owner's stored session goes by: name, or for a session that
  /// is not new, the Latin-1 form of name under which an older session was
  /// stored.
  std::string storedSessionName(const std::string& owner, const std::string& name, bool isNew) const;
  void removeTemporarySession();
  struct CheckedLogin {
    std::string user;    // the name the account goes by
    std::string secret;  // the stored hash; "pam" for a PAM login
    bool byPam = false;
  };
  /// The account name and password checked as authentication says;
  /// throws the refusal.
  CheckedLogin checkLogin(const std::string& name, const std::string& password) const;

  const Config& config_;
  Accounts& accounts_;
  Engine& engine_;
  LoginGate& loginGate_;
  const PamAuthenticator& pam_;
  int id_ = 0;
  time_t startTime_ = 0;
  time_t sessionStartTime_ = 0;
  int64_t bytesReceived_ = 0;  // saturates; never wraps
  int childCounter_ = 0;       // child processes started for the client
  std::string peerName_;
  std::string clientOS_ = "unknown";
  std::string clientOSVersion_ = "unknown";
  std::string clientUserId_ = "unknown";
  std::string clientUserName_ = "unknown";
  std::string user_ = "unknown";
  std::string loginSecret_ = "unknown";  // the stored hash once logged in
  bool loggedInByPam_ = false;
  std::optional<std::chrono::steady_clock::time_point> loginDeadline_;
  BurnOptions options_;
  std::optional<bool> notify_;  // set by setNotify; unset: notifyOnJobEnd
  std::unique_ptr<Session> session_;
  std::optional<std::string> temporarySessionId_;
  UniqueFile projectFile_;  // open for writing while a project is recorded
  std::optional<Receipt> lastReceipt_;

  mutable Mutex statusMutex_;
  std::string statusUserName_ GUARDED_BY(statusMutex_) = "unknown";
};

}  // namespace kelvane
