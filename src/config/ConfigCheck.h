// ConfigCheck: checks that a freshly read configuration describes a machine
// on which the server can burn (user and group, directories, tools and their
// versions, drives) and fills in what it finds (tool paths, drive tables,
// versions, maxOpenSessions). A short-lived helper working on the Config it
// is given, on the caller's thread; the Config has no lock (see Config.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "config/ConfigItem.h"

namespace kelvane {

class Config;

class ConfigCheck {
 public:
  // Flags of resolveProgram.
  static constexpr unsigned kSuffix = 1;  // in simulation mode the "-dummy" tool
  static constexpr unsigned kCopy = 2;    // prefer the prepared copy in homeDir/bin
  static constexpr unsigned kRoot = 4;    // must be runnable as root

  explicit ConfigCheck(Config& config) : config_(config) {}

  /// How long a probed tool may stay silent before the check gives up on
  /// it (tests shorten it).
  static constexpr int kProbeSeconds = 60;
  static void setProbeSeconds(int seconds) { probeSeconds_.store(seconds); }

  /// Re-reads the file and runs the whole check; never throws, the first
  /// failure is kept as the configuration's first error.
  void reload();
  /// The check after a successful read; throws the first failure.
  void check();
  /// The encryption settings: both files or neither, TLSonly only with
  /// them, a key nobody else may read that belongs to the certificate (a
  /// key that only root may read was read at the start and is not looked
  /// at), a valid PEM chain. Throws with advice.
  void checkTLS() const;

  /// Makes the private root copy of a tool under homeDir/bin: a copy with
  /// the program's times, owned by root and the group, mode 4710, and bin
  /// mode 755. Runs as root in a directory of the daemon's user: bin must be
  /// a real directory that only root may change (made when missing), and
  /// nothing in it is followed. Does nothing for a tool that cannot be
  /// found; for a simulated tool ("-dummy") it only removes an old copy.
  void prepareTool(ItemKey<std::string> key, bool simulation);
  /// True for a program of the simulated drives (its name ends in "-dummy"):
  /// it needs no privileges and gets no set-user-id copy.
  static bool isSimulatedTool(const std::string& path);
  /// Resolves a program item to its path and stores it as the active value.
  std::string resolveProgram(ItemKey<std::string> key, unsigned flags);
  /// A name without "/" looked up along PATH; else (or not found) unchanged.
  static std::string findInPath(const std::string& name);
  /// Throws "Cannot find <path>." or "Cannot run <path> as root." (with
  /// advice) unless the daemon (its effective ids) may run path as root.
  void checkRunAsRoot(const std::string& path) const;
  /// The decision of checkRunAsRoot for a given file (nullptr: missing) and
  /// daemon ids.
  static void checkRunAsRoot(const std::string& path, const struct stat* file, uid_t daemonUid,
                             gid_t daemonGid, const std::string& groupName, const std::string& configFile);

  // The version probes; each runs the tool named by the item's active value.
  void probeMkisofs();
  void probeCdrecord();
  void probeGracetime();
  void probeMpg123();
  void probeOgg123();  // also refuses a "1.0rc" version
  void probeSox();
  void checkGrowisofs();

  /// The version text of a probe whose accepted line is lines[accepted]:
  /// its first two words, or, when it is a compatibility line for front
  /// ends, the name and version of the program that follows it.
  static std::string shownVersion(const std::vector<std::string>& lines, size_t accepted);
  // Version lines of the tools, old and today's forms.
  static std::optional<std::string> mpg123Version(const std::string& line);
  static std::optional<std::string> ogg123Version(const std::string& line);
  static std::optional<std::string> soxVersion(const std::string& line);
  /// Major and minor number of growisofs's first "--version" line.
  static std::optional<std::pair<int, int>> growisofsVersion(const std::string& line);

  /// What a scanned drive reports it can do: true when it can write some
  /// medium, false when it can only read, none when it does not answer.
  using WriterProbe =
      std::function<std::optional<bool>(const std::string& address, const std::string& rawDevice)>;

  /// Runs "cdrecord -scanbus" and fills the drive tables (applyScanbus),
  /// asking each drive what it can write (probeWriter).
  void detectDevices();
  /// Fills the drive tables from scanbus output lines and cdrecord's result.
  /// A drive is a writer when probe says so; the model rule decides only
  /// where the probe has no answer (or there is no probe).
  void applyScanbus(const std::vector<std::string>& lines, int result, const WriterProbe& probe = nullptr);
  /// True for a scanbus model field that names a CD writer.
  static bool isWriterModel(const std::string& model);
  /// Asks the drive: cdrecord's capability listing ("dev=... -prcap"),
  /// else (not in simulation) the kernel's table of CD-ROM capabilities.
  std::optional<bool> probeWriter(const std::string& address, const std::string& rawDevice);
  /// Whether cdrecord's capability listing names a medium the drive writes;
  /// none when the output holds no capability line.
  static std::optional<bool> writerFromCapabilities(const std::vector<std::string>& lines);
  /// Whether the kernel's CD-ROM table gives the drive driveName ("sr0")
  /// any "Can write" capability; none when the drive is not in it.
  static std::optional<bool> writerFromKernelTable(const std::string& table, const std::string& driveName);
  /// Where the kernel keeps that table (tests point it elsewhere).
  void setKernelTablePath(std::string path) { kernelTable_ = std::move(path); }
  /// The raw device of SCSI CD-ROM number n: "/dev/scd<n>" when it exists,
  /// else "/dev/sr<n>" (today's kernels name only the latter).
  static std::string rawDevicePath(int n);
  /// Asks writer n for its type text ("cdrecord dev=... -inq").
  void inquireWriter(int n);
  /// Every writer's raw device must exist and be readable and writable.
  void checkRawDevices();
  /// The access rights of a daemon that does not run as root.
  void checkAccessRights();

  /// The "auto" session count: returns {session size, sessions} for spool
  /// size spoolMB and session size sessionMB: as many sessions as the spool
  /// holds at that size, and at least one per writer and one more to upload
  /// into while they burn. Throws when the sizes leave no session of at
  /// least 1 MB.
  static std::pair<int, int> autoSessions(int spoolMB, int sessionMB, bool imageOnTheFly, int writers = 0);
  /// The spool that holds a session of sessionMB for each of writers and
  /// one more (and, without images on the fly, each writer's image).
  /// The sessions the spool holds at their full size.
  static std::pair<int, int> spoolSessions(int spoolMB, int sessionMB, bool imageOnTheFly);
  static int spoolNeeded(int sessionMB, bool imageOnTheFly, int writers);
  /// Empty when the spool holds the "auto" sessions at their full size;
  /// else what to raise, in words for the status page and the log.
  static std::string spoolSizingNotice(int spoolMB, int sessionMB, bool imageOnTheFly, int writers);

  /// path (links followed) grants read and write to the user if it owns it,
  /// else to the group if that owns it, else to others; directories walked
  /// to depth levels.
  static bool isReadWritable(const std::string& path, uid_t user, gid_t group, int depth);
  /// path (links not followed) and everything below it belong to user.
  static bool isOwnedTree(const std::string& path, uid_t user);

 private:
  /// homeDir/bin opened without following it, made (mode 755) when missing;
  /// none (logged) when it is not a directory that only root may change.
  static UniqueFd openRootBinDir(const std::string& homeDir);
  struct ToolOutput {
    std::vector<std::string> lines;
    int result = -1;
  };
  /// Runs a tool with merged output, reading every line without a time-out.
  static ToolOutput runTool(const std::string& program, const std::vector<std::string>& args);
  std::string audioAdvice(const char* pathItem, const char* install) const;

  Config& config_;
  std::string kernelTable_ = "/proc/sys/dev/cdrom/info";
  static inline std::atomic<int> probeSeconds_{kProbeSeconds};
};

}  // namespace kelvane
