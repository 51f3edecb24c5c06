// Config: the daemon's configuration. Takes every key with its type and
// default from the table of keys (ConfigKeys), reads the configuration file
// through it and answers lookups by key. Item keys are ConfigItem records
// (default, configured and active value), read through the typed names of
// Items; plain keys are the public fields below, named exactly as their keys.
// The object is written only at start-up and by the status page's re-check
// while a first error stands (protocol clients are refused meanwhile);
// everybody else only reads. A reload reads and checks a copy (the check
// runs tools that may take a minute) and puts it in place at once under
// reloadMutex(), held exclusively only for that assignment; the page server
// shares it while it builds a page and a protocol connection while it
// gathers its greeting (the one part of a connection that runs while an
// error stands), so neither reads the configuration half rewritten, and
// neither waits for the check.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/SharedMutex.h"
#include "config/ConfigItem.h"

namespace kelvane {

/// A lock of one configuration object: a copy of the configuration gets a
/// lock of its own, never the original's.
template <class Lock>
class OwnLock {
 public:
  OwnLock() = default;
  OwnLock(const OwnLock&) {}
  OwnLock& operator=(const OwnLock&) { return *this; }
  Lock& get() const { return lock_; }

 private:
  mutable Lock lock_;
};

/// A text fixed when its configuration is made (a path derived from the
/// configuration file's): a copy takes it along, an assignment from another
/// configuration leaves it as it is, since other threads read it without a
/// lock while a reload puts a checked copy in place.
class FixedText {
 public:
  FixedText() = default;
  explicit FixedText(std::string text) : text_(std::move(text)) {}
  FixedText(const FixedText&) = default;
  FixedText& operator=(const FixedText&) { return *this; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

struct WriterDevice {
  std::string device;            // "%d,%d,%d" SCSI address
  std::string type = "unknown";  // filled by the inquiry
  bool inquired = false;         // the drive answered the inquiry
  std::string rawDevice;         // e.g. "/dev/sr0"
  std::string imageFile;         // spoolDir + "/cdimage%d.iso"
};

struct ReaderDevice {
  std::string device;
  std::string type;
  std::string rawDevice;
};

class Config {
 public:
  static constexpr int kMaxDevices = 10;

  /// The daemon's configuration file: $KelvaneConfig, or
  /// "/etc/Kelvane/config".
  static std::string daemonConfigFile();

  /// A configuration read from configFile.
  /// Never throws: a failed read is kept as firstError().
  explicit Config(std::string configFile);

  // Paths fixed at construction.
  const std::string& configFile() const { return configFile_.str(); }
  const std::string& configDir() const { return configDir_.str(); }  // ends in "/" or is empty
  const std::string& accountsFile() const { return accountsFile_.str(); }
  const std::string& greetingFile() const { return greetingFile_.str(); }
  const std::string& waitForCDFile() const { return waitForCDFile_.str(); }

  // Item lookups. A missing name throws "<name> does not exist"; another type
  // throws "invalid item in <operation>".
  std::string getActiveValue(const std::string& name) const;
  bool getActiveBoolean(const std::string& name) const;
  int getActiveInt(const std::string& name) const;
  std::string getDefaultValue(const std::string& name) const;
  std::string getConfigValue(const std::string& name) const;
  /// True while nothing has established the item's value (see ConfigItem).
  bool isUnset(const std::string& name) const;

  // The same through the named keys of Items, typed by the key.
  bool active(ItemKey<bool> key) const { return getActiveBoolean(key.name); }
  int active(ItemKey<int> key) const { return getActiveInt(key.name); }
  std::string active(ItemKey<std::string> key) const { return getActiveValue(key.name); }
  std::string defaultValue(ItemKey<std::string> key) const { return getDefaultValue(key.name); }
  std::string configured(ItemKey<std::string> key) const { return getConfigValue(key.name); }
  template <typename T>
  bool isUnset(ItemKey<T> key) const {
    return isUnset(key.name);
  }
  template <typename T>
  ConfigItem& item(ItemKey<T> key) {
    return item(key.name);
  }
  /// Index of the item in the sorted table or -1; items by index.
  int findItem(const std::string& name) const;
  const std::vector<ConfigItem>& items() const { return items_; }
  ConfigItem& item(const std::string& name);  // throws "<name> does not exist"

  /// Re-reads the file; throws the first error found (also kept).
  void readFile();
  /// Applies one "key value" line of the file (see ConfigKeys); throws its
  /// error text.
  void setValue(int line, const std::string& key, const std::string& value);
  /// Re-reads the file and runs the whole machine check; never throws, the
  /// first failure is kept as firstError().
  void reload();

  /// Inserts a new item at its sorted place; an existing name throws
  /// "<name> already exists".
  void addItem(ConfigItem item);

  // The generated forms (see ConfigReport).
  /// The HTML report of the values in force ("/config.html").
  std::string configReport() const;
  /// Creates the configuration file with the plain form; throws
  /// "can't create configFile <path>".
  void writeConfigFile() const;
  /// Create (or truncate) the default greeting / reservation message file;
  /// throw "can't create <path>".
  void writeGreeting() const;
  void writeReservationMessage() const;

  /// Makes the private root copy of a tool under homeDir/bin (start-up, as
  /// root). Never throws for a missing tool; see ConfigCheck.
  void prepareTool(ItemKey<std::string> key, bool simulation);

  // The rules of the file syntax, shared with the session info file.
  /// Splits one line into key and value; both empty for a comment.
  static std::pair<std::string, std::string> splitLine(const std::string& line);
  /// "1"/"on"/"true", "0"/"off"/"false" between blanks; else throws
  /// "invalid boolean".
  static bool parseBoolean(const std::string& text);
  /// How a log-in is checked (the key authentication).
  enum class Authentication { kAccounts, kPam, kAccountsThenPam };
  /// "accounts", "pam" or "accounts,pam" (blanks around the words and the
  /// comma allowed); throws "invalid authentication" for anything else.
  static Authentication parseAuthentication(const std::string& text);
  static const char* authenticationText(Authentication authentication);
  /// Blanks, optional "-", digits to the end; else throws
  /// "invalid integer <text>".
  static int parseItemInteger(const std::string& text);
  /// strtol base 10 over the whole text, clamped to 32 bits; else throws
  /// "invalid integer value".
  static int parsePlainInteger(const std::string& text);
  /// "auto" or "%d,%d,%d" entries separated by ";": calls add with each
  /// normalised address in order, then throws "invalid value" at the first
  /// bad entry (the entries before it stay added).
  static void parseDeviceList(const std::string& value, const std::function<void(const std::string&)>& add);

  // User and group database. Unknown names throw "unknown user: %s" /
  // "unknown group: %s"; ids without an entry give their decimal digits.
  static uid_t userIdOf(const std::string& name);
  static gid_t groupIdOf(const std::string& name);
  static std::string userNameOf(uid_t id);
  static std::string groupNameOf(gid_t id);

  /// Held exclusively while reload() puts a checked configuration in
  /// place (a copy, never for the check itself), shared around the
  /// building of a web page (which therefore runs its own re-check before
  /// it takes it).
  SharedMutex& reloadMutex() const { return reloadMutex_.get(); }
  /// Held for the whole of one reload, so that two never overlap.
  std::mutex& reloadSerialMutex() const { return reloadSerial_.get(); }

  const std::optional<Exception>& firstError() const { return firstError_; }
  void setFirstError(Exception e) { firstError_ = std::move(e); }
  void clearFirstError() { firstError_.reset(); }

  // Plain keys, named exactly as their keys. Their defaults, what each is
  // for and how it is read and written are the rows of ConfigKeys.
  bool anonymousUse{};
  bool burnProof{};
  std::string cdrdaoArgs;
  std::string cdrecordArgs;
  bool copySupport{};
  std::string debug;
  std::string defaultFilesDir;
  int defaultSpeed{};
  bool ejectOnDone{};
  bool ejectOnReservation{};
  std::string eMailOnError;  // empty: no mail
  bool exportArchive{};
  std::string homeDir;
  bool imageOnTheFly{};
  bool laser{};
  std::string logDir;
  int logLevel{};
  int loginTimeout{};   // seconds; 0: no limit
  std::string logoURL;  // empty: none
  int maxCopies{};
  int maxKBytesPerProject{};  // 0: no limit
  int maxMBytesInSpoolDir{};
  int maxMBytesPerSession{};
  int maxOpenConnections{};
  int maxOpenSessions{};  // 0: "auto", computed by the check
  // Set by the check when "auto" gave the writers more sessions than the
  // spool holds at their full size: what to raise, for the status page.
  std::string spoolSizingNotice;
  int maxPendingConnectionsPerPeer{};  // 0: no cap
  int maxProjectsPerUser{};            // 0: no cap
  int maxSessionsPerUser{};            // 0: no cap
  int maxSpeed{};
  std::string mkisofsArgs;
  bool MP3decoding{};
  bool notifyOnJobEnd{};
  std::string organization;
  bool removeSessions{};
  int reservedMBytes{};
  bool showUsers{};
  std::string spoolDir;
  unsigned short statusPortNo{};   // 0: no status port
  std::string TLScertificateFile;  // both empty: no TLS on portNo
  std::string TLSkeyFile;
  bool TLSonly{};
  // Bounds on what peers may hold of the main port (see README, "Limits
  // against misuse"); 0: no cap.
  int maxKeptConnections{};
  int maxKeptConnectionsPerPeer{};
  int maxEventStreams{};
  int maxEventStreamsPerPeer{};
  int maxEventStreamsPerLogin{};
  int anonymousLoginIdle{};
  int maxTLSHandshakesPerMinute{};  // per address
  int reservedFileDescriptors{};
  std::string serverNames;     // empty: the machine's own names and addresses
  std::string trustedProxies;  // empty: none
  // Jobs from a folder (see README, "Jobs from a folder"); read at start.
  std::string hotFolder;  // empty: off
  int hotFolderSettleSeconds{};
  bool verify{};
  int waitForCD{};
  // How a log-in is checked (authentication): the accounts file, the
  // system's PAM stack through the helper at pamHelperPath under the
  // service pamService, or the file first and then PAM.
  Authentication authentication = Authentication::kAccounts;
  std::string pamService;
  std::string pamHelperPath;
  // Running the queue (README, "Administrators"); all empty or 0: none.
  std::string administrators;      // account names and @groups
  std::string jobPriorities;       // "name=level" and "@group=level" defaults
  int priorityPromotionSeconds{};  // waiting this long at a level moves a job up; 0: never
  int extraDiscsPerJob{};          // blanks a job of several copies may spend on failed ones
  int failuresToOutOfService{};    // failures in a row that take a writer out; 0: never

  // user and group, as names and ids.
  std::string userName;
  uid_t userId = 0;
  std::string groupName;
  gid_t groupId = 0;

  // Device tables, rebuilt on every read (configured or detected).
  std::vector<WriterDevice> writers;
  std::vector<ReaderDevice> readers;

  // Tool versions found by the check (About page).
  std::string cdrecordVersion = "cdrecord";
  std::string mkisofsVersion = "mkisofs";
  std::string mpg123Version;
  std::string ogg123Version;
  std::string soxVersion;
  std::string growisofsVersion;

 private:
  FixedText configFile_;
  FixedText configDir_;
  FixedText accountsFile_;
  FixedText greetingFile_;
  FixedText waitForCDFile_;
  std::vector<ConfigItem> items_;  // sorted by name, byte order
  std::optional<Exception> firstError_;
  OwnLock<SharedMutex> reloadMutex_;
  OwnLock<std::mutex> reloadSerial_;
};

}  // namespace kelvane
