// BurnJob: one burn, copy or blank job of a connection, from its command to
// the ejected disc: it waits for and holds the drives, owns the one ToolJob
// its tool steps share, the facts about the disc in the writer, the job's
// start times and its retry state, records the job in the history and mails
// its end when the client wants that. The medium option picks the writer
// path (cdrecord or growisofs) through the table of media. Made and run on
// the connection's thread (for the one command); it talks to the client
// only through its BurnHost.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/BurnHost.h"
#include "client/History.h"
#include "engine/DiscInfo.h"
#include "engine/DiscNames.h"
#include "engine/ToolJob.h"
#include "store/Receipt.h"

namespace kelvane {

class Accounts;
class ClientSession;
class Config;
struct DriveHolder;
class DriveStatusTable;
class Engine;
class ServiceQueue;
struct QueueJob;
class UserPlace;

class BurnJob {
 public:
  enum class Kind { kSession, kCopy, kBlank };

  /// The daemon's objects a job works with; each outlives the job.
  struct Services {
    const Config& config;
    Accounts& accounts;
    History& history;
    Engine& engine;  // the drive queues
    DriveStatusTable& writers;
    DriveStatusTable& readers;
  };

  /// line: the command line as the handler logs it (a blank job reads its
  /// mode from it). host must outlive the job.
  BurnJob(BurnHost& host, const Services& services, Kind kind, std::string line);
  ~BurnJob();
  BurnJob(const BurnJob&) = delete;
  BurnJob& operator=(const BurnJob&) = delete;

  /// The receipt of a data burn once a disc was written (also when the job
  /// then failed); none for other jobs.
  const std::optional<Receipt>& receipt() const { return receipt_; }

  /// Runs the job; on success the host has had the final reply. Throws
  /// Exception with the client's error text otherwise. Either way the end
  /// is mailed first when the client wants it.
  void run();
  /// Runs a job of kind for client after the checks every front end makes
  /// first: a burn needs the open session, which is closed after the job
  /// whatever its outcome ("multi" in line leaves the disc open, "offline"
  /// burns offline); a copy needs copy support and a reader; a copy or a
  /// blank makes the client one of the users (an API log-in counts once it
  /// works). Throws as run() does.
  static void runFor(BurnHost& host, const Services& services, ClientSession& client, UserPlace& place,
                     Kind kind, const std::string& line);

  /// Throws "<type> does not seem to be a DVD+RW writer" unless the first
  /// writer answered the inquiry at start (a medium other than a CD asks).
  static void checkDVDWriter(const Config& config);
  /// One line of the reservation text with its first "%d",
  /// "$reservedMinutes", "$writerNo" and "$writerType" filled in.
  static std::string reservationLine(std::string line, int minutes, int writerNo,
                                     const std::string& writerType);
  /// The e-mail address of the account userName for its job mail; empty
  /// when not logged in or the account has no usable one.
  static std::string accountAddress(Accounts& accounts, bool loggedIn, const std::string& userName);

 private:
  class DriveLease;

  /// Runs body; when it ends, successful or not, mails the user if they
  /// want it, then lets an exception go on.
  void withJobNotice(const std::function<void()>& body);
  bool notifiesJobEnd() const;

  void sessionJob();
  void copyJob();
  void blankJob();
  /// The options and settings of every step, taken once when the job starts.
  void setUpToolJob();
  /// The session's tracks for the steps that write them (looking them up
  /// finishes an audio track still being converted): once, when first needed.
  void loadTracks();
  void startBurn();
  /// Before a data burn takes a drive: the disc's names planned (and the
  /// user told which show differently), then the image tool's dry run.
  void prepareDataImage(const std::string& dataTrack, const std::string& kind);
  /// Runs one copy's write and records its outcome in the history; a
  /// failure is recorded with the disc as it then reads.
  void recordedWrite(const std::string& kind, const std::function<void()>& write);
  /// A history entry for the job on the reserved writer's disc.
  void recordJob(const std::string& kind, const std::string& status);
  /// The files of a data burn for its receipt, before the first disc.
  void startReceipt(const std::string& dataTrack);
  /// One written disc (or a failed write) in the receipt, if there is one.
  void addReceiptDisc(const std::string& result);
  JobRecord jobRecord(const std::string& kind, const std::string& status) const;
  /// The job's record among the running ones for as long as it is in scope.
  class RunningRecord {
   public:
    explicit RunningRecord(BurnJob& job) : job_(job) {}
    ~RunningRecord();
    RunningRecord(const RunningRecord&) = delete;
    RunningRecord& operator=(const RunningRecord&) = delete;
    void begin(const std::string& kind);

   private:
    BurnJob& job_;
    std::optional<History::RunningJob> record_;
  };

  // The drives.
  DriveHolder holder() const;
  /// Throws kJobCancelled when an administrator cancels the wait.
  int waitForService(ServiceQueue& queue, const std::function<int()>& limit);
  /// What the drive queues show of the job.
  QueueJob queueJob() const;
  void reserveWriter();
  void reserveReader();
  void releaseWriter();
  void releaseReader();
  /// Sends the reservation text and waits until a disc is in the writer.
  /// Offline: replies "OK burning offline" and goes on silently. Throws
  /// "reservation cancelled" / "reservation timeout".
  void waitForMedium();
  /// One copy of the job: runs write as a recordedWrite of kind. A failure of a job of several copies
  /// with extra discs left (extraDiscsPerJob) is told to the client, the
  /// disc ejected and named in the next reservation: returns false, the
  /// copy is to be written again. Else a failure is thrown, after an earlier
  /// disc of the job with the tally of good and failed discs added.
  bool writtenOrAgain(int copy, int copies, const std::string& kind, const std::function<void()>& write);
  /// Counts the disc in the writer's health: written, or failed as the
  /// step it failed in says (nothing for a failure before the write). True
  /// when the failure took the writer out of service.
  bool countDisc(const Exception* failure);
  bool countDisc(const Exception& failure);
  /// "N good discs, M failed".
  std::string tallyText() const;
  /// The final text: "cdrecord success", with the tally after a failed copy.
  std::string successText() const;
  /// A copy: asks for the master and waits (waitForCD minutes, as for a
  /// blank) until the reader holds a disc. Throws "reservation cancelled"
  /// on client input, and at the deadline a timeout naming the reader.
  void waitForMaster();
  bool noDisc(bool ejectIfAbsent);
  void readTOC();
  void readATIP();
  void ejectWriter();
  void ejectReader();
  void loadWriter();
  /// Empties the writer's image file (removeSessions on, image on the fly off).
  void clearImage();
  void showMediumInWriter(const std::string& medium);
  std::string writerRawDevice() const;

  // The tool steps.
  void run_mkisofs();
  /// Writes with cdrecord, retried once as a closing write when a
  /// multisession write has no room.
  void writeCD();
  void run_cdrecordCopy();
  void run_cdrdaoCopy();
  /// DVD+RW and the other rewritable kinds: blanked with growisofs; else
  /// with cdrecord.
  void run_cdrecordBlank(const std::string& mode);
  /// Formats if asked, then writes the session with growisofs.
  void writeDVD();
  /// Compares the written disc with its source.
  void verify();
  /// Runs a step that writes or copies a disc: the history's writing time
  /// counts from the start of its tool, whatever way it ends.
  void keepingWriteStart(const std::function<void()>& step);

  BurnHost& host_;
  const BurnHost::Identity identity_;
  const Config& config_;
  Accounts& accounts_;
  History& history_;
  Engine& engine_;
  DriveStatusTable& writers_;
  DriveStatusTable& readers_;
  const Kind kind_;
  const std::string line_;

  DiscInfo disc_;
  ToolJob job_;  // the one every step runs with
  bool tracksLoaded_ = false;
  int writer_ = -1;  // the reserved drives; -1: none
  int reader_ = -1;
  time_t burnStart_ = 0;
  time_t writeStart_ = 0;
  // The data track's names on the disc (made before the writer is reserved).
  std::unique_ptr<DiscNames> discNames_;
  bool blankDiscSeen_ = false;              // a failed DVD write found the disc blank
  History::RunningJob* running_ = nullptr;  // the job's running record, while it has one
  // The receipt of a data burn, and what reading back the current disc
  // found (set by verify(), taken by addReceiptDisc()).
  std::optional<Receipt> receipt_;
  std::string discVerification_;
  std::vector<std::string> discDiffers_;
  // The job's discs so far, for the final text; the extra blanks spent on
  // failed copies; the bad disc the next reservation names.
  // The step of the copy being written, for the writer's health.
  enum class Step { kPreparing, kWriting, kVerifying };
  Step step_ = Step::kPreparing;
  int goodDiscs_ = 0;
  int failedDiscs_ = 0;
  int extraDiscsUsed_ = 0;
  std::string badDisc_;
};

}  // namespace kelvane
