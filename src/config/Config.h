// Config: the process-wide configuration. Knows every key with its type and
// default, reads the configuration file and answers lookups by key name.
// Item keys are ConfigItem records (default, configured and active value);
// plain keys are the public fields below, named exactly as their keys.
// The object is written only at start-up and by the status page's re-check
// while a first error stands (protocol clients are refused meanwhile);
// everybody else only reads. reloadMutex() is held exclusively by every
// reload and shared by the page server while it builds a page and by a
// protocol connection while it gathers its greeting (the one part of a
// connection that runs while an error stands), so neither reads the
// configuration half rewritten.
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
#include "config/ConfigItem.h"

namespace kelvane {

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
  const std::string& configFile() const { return configFile_; }
  const std::string& configDir() const { return configDir_; }  // ends in "/" or is empty
  const std::string& accountsFile() const { return accountsFile_; }
  const std::string& greetingFile() const { return greetingFile_; }
  const std::string& waitForCDFile() const { return waitForCDFile_; }

  // Item lookups. A missing name throws "<name> does not exist"; another type
  // throws "invalid item in <operation>".
  std::string getActiveValue(const std::string& name) const;
  bool getActiveBoolean(const std::string& name) const;
  int getActiveInt(const std::string& name) const;
  std::string getDefaultValue(const std::string& name) const;
  std::string getConfigValue(const std::string& name) const;
  /// True while nothing has established the item's value (see ConfigItem).
  bool isUnset(const std::string& name) const;
  /// Index of the item in the sorted table or -1; items by index.
  int findItem(const std::string& name) const;
  const std::vector<ConfigItem>& items() const { return items_; }
  ConfigItem& item(const std::string& name);  // throws "<name> does not exist"

  /// Re-reads the file; throws the first error found (also kept).
  void readFile();
  /// Applies one "key value" line of the file; throws its error text.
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
  void prepareTool(const std::string& itemName, bool simulation);

  // The rules of the file syntax, shared with the session info file.
  /// Splits one line into key and value; both empty for a comment.
  static std::pair<std::string, std::string> splitLine(const std::string& line);
  /// "1"/"on"/"true", "0"/"off"/"false" between blanks; else throws
  /// "invalid boolean".
  static bool parseBoolean(const std::string& text);
  /// Blanks, optional "-", digits to the end; else throws
  /// "invalid integer <text>".
  static int parseItemInteger(const std::string& text);
  /// strtol base 10 over the whole text, clamped to 32 bits; else throws
  /// "invalid integer value".
  static int parsePlainInteger(const std::string& text);
  /// "auto" or "%d,%d,%d" entries separated by ";": calls add with each
  /// normalised address in order, then throws "invalid value" at the first
  /// bad entry (the entries before it stay added).
  static void parseDeviceList(const std::string& value,
                              const std::function<void(const std::string&)>& add);

  // User and group database. Unknown names throw "unknown user: %s" /
  // "unknown group: %s"; ids without an entry give their decimal digits.
  static uid_t userIdOf(const std::string& name);
  static gid_t groupIdOf(const std::string& name);
  static std::string userNameOf(uid_t id);
  static std::string groupNameOf(gid_t id);

  /// Held exclusively by reload(), shared around the building of a web
  /// page (which therefore runs its own re-check before it takes it).
  std::shared_mutex& reloadMutex() const { return reloadMutex_; }

  const std::optional<Exception>& firstError() const { return firstError_; }
  void setFirstError(Exception e) { firstError_ = std::move(e); }
  void clearFirstError() { firstError_.reset(); }

  // Plain keys.
  bool anonymousUse = true;
  bool burnProof = false;
  std::string cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
  std::string cdrecordArgs;
  bool copySupport = true;
  std::string debug;
  std::string defaultFilesDir = "/etc/Kelvane/default_files";
  int defaultSpeed = 4;
  bool ejectOnDone = true;
  bool ejectOnReservation = true;
  std::string eMailOnError;  // empty: no mail
  bool exportArchive = true;
  std::string homeDir = "/home/Kelvane";
  bool imageOnTheFly = true;
  bool laser = true;
  std::string logDir = "/var/log/Kelvane";
  int logLevel = 1;
  int loginTimeout = 180;  // seconds a client without anonymous use has to log in; 0: no limit
  std::string logoURL;  // empty: none
  int maxCopies = 10;
  int maxMBytesInSpoolDir = 1600;
  int maxMBytesPerSession = 800;
  int maxOpenConnections = 10;
  int maxOpenSessions = 0;  // 0: "auto", computed by the check
  int maxPendingConnectionsPerPeer = 32;  // not yet past first byte / request / login; 0: no cap
  int maxSpeed = 8;
  std::string mkisofsArgs;
  bool MP3decoding = true;
  bool notifyOnJobEnd = false;  // mail every account user when a job ends
  std::string organization = "unknown";
  bool removeSessions = false;
  int reservedMBytes = 10;
  bool showUsers = true;
  std::string spoolDir = "/var/spool/Kelvane";
  unsigned short statusPortNo = 0;
  // Encryption on portNo: the PEM certificate chain and private key (both
  // empty: no TLS), and whether plain connections are refused.
  std::string TLScertificateFile;
  std::string TLSkeyFile;
  bool TLSonly = false;
  bool verify = true;
  int waitForCD = 10;

  // user and group, as names and ids.
  std::string userName = "cdwriter";
  uid_t userId = 0;
  std::string groupName = "cdwriter";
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
  std::string configFile_;
  std::string configDir_;
  std::string accountsFile_;
  std::string greetingFile_;
  std::string waitForCDFile_;
  std::vector<ConfigItem> items_;  // sorted by name, byte order
  std::optional<Exception> firstError_;
  mutable std::shared_mutex reloadMutex_;
};

}  // namespace kelvane
