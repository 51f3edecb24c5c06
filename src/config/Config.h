// Config: the process-wide configuration. Knows every key with its type and
// default, reads the configuration file and answers lookups by key name.
// Item keys are ConfigItem records (default, configured and active value);
// plain keys are the public fields below, named exactly as their keys.
// There is no lock: the object is written only at start-up and by the status
// page's re-check while a first error stands (protocol clients are refused
// meanwhile); everybody else only reads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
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

  /// The process-wide configuration, built and read on first use from
  /// $KelvaneConfig (or "/etc/Kelvane/config").
  static Config& get();

  /// A configuration read from configFile (tests and the global instance).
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
  std::string logoURL;  // empty: none
  int maxCopies = 10;
  int maxMBytesInSpoolDir = 1600;
  int maxMBytesPerSession = 800;
  int maxOpenConnections = 10;
  int maxOpenSessions = 0;  // 0: "auto", computed by the check
  int maxSpeed = 8;
  std::string mkisofsArgs;
  bool MP3decoding = true;
  std::string organization = "unknown";
  bool removeSessions = false;
  int reservedMBytes = 10;
  bool showUsers = true;
  std::string spoolDir = "/var/spool/Kelvane";
  unsigned short statusPortNo = 0;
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
};

}  // namespace kelvane
