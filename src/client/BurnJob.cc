#include "client/BurnJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "base/UniqueFd.h"
#include "base/UniqueFile.h"
#include "client/Accounts.h"
#include "client/Administration.h"
#include "client/ClientSession.h"
#include "client/Engine.h"
#include "client/History.h"
#include "client/JobNotifier.h"
#include "client/UserPlace.h"
#include "config/Config.h"
#include "engine/Cdrdao.h"
#include "engine/Cdrecord.h"
#include "engine/DriveStatus.h"
#include "engine/Growisofs.h"
#include "engine/Media.h"
#include "engine/Mkisofs.h"
#include "engine/ServiceQueue.h"
#include "engine/Verify.h"
#include "engine/WriterHealth.h"
#include "store/Session.h"

namespace kelvane {
namespace {

constexpr auto kMediumPoll = std::chrono::seconds(5);
// How often a job waiting for a drive looks again.
constexpr auto kServicePoll = std::chrono::milliseconds(1000);
// Longest line of the reservation text.
constexpr size_t kMaxLine = 1023;

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void replaceFirst(std::string* line, const std::string& placeholder, const std::string& value) {
  size_t pos = line->find(placeholder);
  if (pos != std::string::npos) line->replace(pos, placeholder.size(), value);
}

void logSuccess(int copy, int copies) {
  if (copies > 1)
    Log::get().info(strprintf("cdrecord success (copy %d)", copy));
  else
    Log::get().info("cdrecord success");
}

/// The blanking mode named on a "blank" command line; "help" (which makes
/// cdrecord list its modes and fail) when none is.
std::string blankMode(const std::string& line) {
  const std::string padded = line + " ";
  for (const char* mode : {"all", "fast", "session"})
    if (padded.find(std::string(" ") + mode + " ") != std::string::npos) return mode;
  return "help";
}

// The history keeps the image failure's short text; the client got the
// tool's reason with it.
std::string historyText(const std::string& message) {
  const std::string image = imageFailure("");
  return message.rfind(image + ":", 0) == 0 ? image : message;
}

const char* commandName(BurnJob::Kind kind) {
  switch (kind) {
    case BurnJob::Kind::kSession:
      return "burnSession";
    case BurnJob::Kind::kCopy:
      return "burnCopy";
    case BurnJob::Kind::kBlank:
      return "blank";
  }
  return "blank";
}

// Waiting in a drive queue as seen from the job's connection.
class JobWaiter : public ServiceWaiter {
 public:
  JobWaiter(BurnHost& host, int connectionId) : host_(host), connectionId_(connectionId) {}
  int connectionId() const override { return connectionId_; }
  void sendRank(int places) override { host_.reporter().report(QueueRank{places}); }
  bool burnsOffline() const override { return host_.options().burnOffline; }
  bool inputWithin(std::chrono::milliseconds timeout) override { return host_.inputWithin(timeout); }
  void pause(std::chrono::milliseconds interval) override { std::this_thread::sleep_for(interval); }

 private:
  BurnHost& host_;
  const int connectionId_;
};

}  // namespace

// A drive held for the job. Made, it has joined the drive's queue and
// claimed a drive (it throws as reserveWriter / reserveReader do, having
// left the queue). finish() ends a job that went well: the image emptied
// when asked, the drive set free, the queue left. Destroyed without
// finish(), it does a failed job's cleanup: the disc ejected (a writer's
// only when it holds one and ejectOnFailure says so), the image emptied
// when asked, then the same.
class BurnJob::DriveLease {
 public:
  enum class Drive { kWriter, kReader };
  struct Cleanup {
    bool ejectOnFailure = true;
    bool emptyImage = false;  // the writer's image file (clearImage)
  };

  DriveLease(BurnJob& job, Drive drive, Cleanup cleanup)
      : job_(job),
        drive_(drive),
        cleanup_(cleanup),
        queue_(drive == Drive::kWriter ? job.engine_.writerQueue() : job.engine_.readerQueue()) {
    try {
      queue_.join(job_.queueJob());
      if (drive_ == Drive::kWriter)
        job_.reserveWriter();
      else
        job_.reserveReader();
    } catch (...) {
      queue_.leave(job_.identity_.connectionId);
      throw;
    }
  }

  ~DriveLease() {
    if (ended_) return;
    // The job failed: the disc goes out so that the next user finds the
    // tray as expected. A failing eject changes nothing about the job's error.
    try {
      if (drive_ == Drive::kWriter) {
        if (job_.writer_ >= 0 && cleanup_.ejectOnFailure && !job_.noDisc(false)) job_.ejectWriter();
      } else if (cleanup_.ejectOnFailure) {
        job_.ejectReader();
      }
    } catch (...) {
    }
    end();
  }

  DriveLease(const DriveLease&) = delete;
  DriveLease& operator=(const DriveLease&) = delete;

  void finish() {
    if (!ended_) end();
  }

 private:
  void end() {
    ended_ = true;
    if (drive_ == Drive::kWriter) {
      // Emptied while still ours: once free, another job may fill it.
      if (cleanup_.emptyImage) job_.clearImage();
      job_.releaseWriter();
    } else {
      job_.releaseReader();
    }
    queue_.leave(job_.identity_.connectionId);
  }

  BurnJob& job_;
  const Drive drive_;
  const Cleanup cleanup_;
  ServiceQueue& queue_;
  bool ended_ = false;
};

BurnJob::BurnJob(BurnHost& host, const Services& services, Kind kind, std::string line)
    : host_(host),
      identity_(host.identity()),
      config_(services.config),
      accounts_(services.accounts),
      history_(services.history),
      engine_(services.engine),
      writers_(services.writers),
      readers_(services.readers),
      kind_(kind),
      line_(std::move(line)),
      // Without a reserved writer the first entry stands in; nothing that
      // runs then touches it.
      job_(host.reporter(), services.writers[0], disc_) {}

BurnJob::~BurnJob() = default;

void BurnJob::runFor(BurnHost& host, const Services& services, ClientSession& client, UserPlace& place,
                     Kind kind, const std::string& line) {
  switch (kind) {
    case Kind::kSession: {
      client.requireSession();
      BurnOptions& options = client.options();
      if (line.find("multi") != std::string::npos) options.closeCD = false;
      if (line.find("offline") != std::string::npos) options.burnOffline = true;
      break;
    }
    case Kind::kCopy:
      if (!services.config.copySupport || services.config.readers.empty()) throw Exception("not supported");
      place.require(services.config);
      break;
    case Kind::kBlank:
      place.require(services.config);
      break;
  }
  if (kind != Kind::kSession) return BurnJob(host, services, kind, line).run();
  // The last job's receipt is this one's, or none.
  client.setLastReceipt(std::nullopt);
  BurnJob job(host, services, kind, line);
  auto keepReceipt = [&] {
    if (!job.receipt() || job.receipt()->discs.empty()) return;
    Receipt receipt = *job.receipt();
    receipt.time = time(nullptr);
    services.history.recordReceipt(receipt);
    client.setLastReceipt(std::move(receipt));
  };
  try {
    job.run();
  } catch (...) {
    keepReceipt();
    client.closeSession();
    throw;
  }
  keepReceipt();
  client.closeSession();
}

void BurnJob::run() {
  withJobNotice([this] {
    setUpToolJob();
    switch (kind_) {
      case Kind::kSession:
        sessionJob();
        break;
      case Kind::kCopy:
        copyJob();
        break;
      case Kind::kBlank:
        blankJob();
        break;
    }
  });
}

void BurnJob::checkDVDWriter(const Config& config) {
  if (config.writers.empty()) throw Exception("unknown does not seem to be a DVD+RW writer");
  const WriterDevice& writer = config.writers.front();
  if (!writer.inquired) throw Exception(writer.type + " does not seem to be a DVD+RW writer");
}

std::string BurnJob::reservationLine(std::string line, int minutes, int writerNo,
                                     const std::string& writerType) {
  // The type text comes from the drive: filled in last, so that nothing in
  // it is taken for a placeholder.
  replaceFirst(&line, "%d", std::to_string(minutes));
  replaceFirst(&line, "$reservedMinutes", std::to_string(minutes));
  replaceFirst(&line, "$writerNo", std::to_string(writerNo));
  replaceFirst(&line, "$writerType", writerType);
  return line;
}

// ---- Job notification ----

std::string BurnJob::accountAddress(Accounts& accounts, bool loggedIn, const std::string& userName) {
  if (!loggedIn) return "";
  try {
    std::string address = accounts.getByID(userName).eMail;
    return JobNotifier::usableAddress(address) ? address : "";
  } catch (const Exception& e) {
    Log::get().log(1, "notification: " + e.message());
    return "";
  }
}

bool BurnJob::notifiesJobEnd() const {
  return identity_.loggedIn && identity_.notify.value_or(config_.notifyOnJobEnd);
}

void BurnJob::withJobNotice(const std::function<void()>& body) {
  JobNotifier::Job notice;
  notice.command = commandName(kind_);
  // Only a session burn is about the open session; copies and blanks are not.
  if (kind_ == Kind::kSession && host_.session()) notice.session = host_.session()->name();
  notice.started = time(nullptr);
  auto mail = [&](bool succeeded, const std::string& result) {
    if (!notifiesJobEnd()) return;
    const std::string address = accountAddress(accounts_, identity_.loggedIn, identity_.userName);
    if (address.empty()) return;
    notice.user = identity_.userName;
    notice.succeeded = succeeded;
    notice.result = result;
    notice.ended = time(nullptr);
    if (JobNotifier::send(address, JobNotifier::subject(notice), JobNotifier::body(notice)))
      Log::get().info("job notification sent to " + address);
  };
  try {
    body();
  } catch (const Exception& e) {
    mail(false, e.message());
    throw;
  }
  mail(true, "cdrecord success");
}

// ---- The jobs ----

void BurnJob::setUpToolJob() {
  const BurnOptions& options = host_.options();
  job_.configure(config_);
  job_.write.speed = options.speed;
  job_.write.overburn = options.overburn;
  job_.write.simulate = options.laserOff;
  job_.write.closeCD = options.closeCD;
  job_.write.dao = options.DAO;
  job_.image.bootImage = options.bootImage.value_or("");
  job_.image.hfs = options.HFS;
  job_.image.joliet = options.joliet;
  job_.image.rockRidge = options.rockRidge;
  job_.image.volumeID = options.volumeID.value_or("");
  job_.image.isCDR = options.medium == BurnOptions::kMediumCD;
  job_.image.blankTOC = options.blankTOC;
  job_.image.hideContents = options.hideContents;
  job_.image.userName = identity_.userName;
  job_.image.burnStart = burnStart_;
}

void BurnJob::loadTracks() {
  if (tracksLoaded_) return;
  Session* session = host_.session();
  if (!session) return;
  tracksLoaded_ = true;
  std::optional<std::string> track = session->firstTrack();
  if (!track) return;
  job_.write.dataSession = isDirectory(*track);
  job_.image.dataTrack = *track;
  if (discNames_ && job_.write.dataSession) {
    // The names planned for the disc: the tool starts in their mirror.
    job_.image.dataTrack = discNames_->root();
    job_.image.hideList = discNames_->hideList();
    job_.image.hideJolietList = discNames_->hideJolietList();
  }
  if (!job_.write.dataSession) {
    for (; track; track = session->nextTrack()) job_.write.tracks.push_back(*track);
    // cdrecord reads the text from files beside links to the tracks (CdTextFiles).
    job_.write.cdText = session->cdText();
    job_.write.cdTextDir = session->directory() + "/Kelvane.inf";
  }
}

void BurnJob::startBurn() {
  burnStart_ = time(nullptr);
  job_.image.burnStart = burnStart_;
}

void BurnJob::recordJob(const std::string& kind, const std::string& status) {
  // A failure while the daemon stops is the shutdown's doing (its tools are
  // ended): the running record says so at the next start instead.
  if (status != "OK" && history_.stopping()) return;
  history_.recordJob(jobRecord(kind, status), time(nullptr));
  if (running_) running_->recorded(status == "OK");
}

JobRecord BurnJob::jobRecord(const std::string& kind, const std::string& status) const {
  JobRecord job;
  job.connectionStart = identity_.connectionStart;
  job.userName = identity_.userName;
  job.clientUserName = identity_.clientUserName;
  job.peerName = identity_.peerName;
  job.sessionStart = identity_.sessionStart;
  job.burnStart = burnStart_;
  job.writeStart = writeStart_;
  job.blocksTotal = disc_.blocksTotal;
  job.blocksCurrent = disc_.blocksCurrent;
  job.blocksRemaining = disc_.blocksRemaining;
  job.sectorSize = disc_.sectorSize;
  job.manufacturerIndex = disc_.manufacturerIndex;
  job.erasable = disc_.erasable;
  job.writeSpeed = disc_.writeSpeed;
  job.kind = kind;
  job.status = status;
  return job;
}

void BurnJob::RunningRecord::begin(const std::string& kind) {
  record_.emplace(job_.history_, job_.jobRecord(kind, ""));
  job_.running_ = &*record_;
}

BurnJob::RunningRecord::~RunningRecord() { job_.running_ = nullptr; }

void BurnJob::recordedWrite(const std::string& kind, const std::function<void()>& write) {
  discVerification_ = host_.options().verify ? ReceiptDisc::kSkipped : ReceiptDisc::kOff;
  discDiffers_.clear();
  if (running_) running_->writingBegun(time(nullptr));
  try {
    write();
  } catch (const Exception& e) {
    try {
      readTOC();
    } catch (const Exception&) {
    }
    recordJob(kind, historyText(e.message()));
    addReceiptDisc(e.message());
    throw;
  }
  recordJob(kind, "OK");
  addReceiptDisc("OK");
}

void BurnJob::startReceipt(const std::string& dataTrack) {
  const Session* session = host_.session();
  const std::string& dir = session->directory();
  const std::string key = dataTrack.size() > dir.size() ? dataTrack.substr(dir.size() + 1) : dataTrack;
  receipt_ = Receipt::forDataTrack(dataTrack, key, session->sums());
  receipt_->volumeID = host_.options().volumeID.value_or("");
  receipt_->user = identity_.userName;
  receipt_->medium = Media::byValue(host_.options().medium).word;
}

void BurnJob::addReceiptDisc(const std::string& result) {
  if (!receipt_) return;
  if (writer_ >= 0 && static_cast<size_t>(writer_) < config_.writers.size()) {
    const WriterDevice& writer = config_.writers[static_cast<size_t>(writer_)];
    receipt_->driveNumber = writer_ + 1;
    receipt_->driveAddress = writer.device;
    receipt_->driveType = writer.type;
  }
  ReceiptDisc disc;
  disc.copy = static_cast<int>(receipt_->discs.size()) + 1;
  disc.time = time(nullptr);
  disc.result = result;
  disc.verification = discVerification_;
  disc.differs = discDiffers_;
  receipt_->discs.push_back(std::move(disc));
}

void BurnJob::prepareDataImage(const std::string& dataTrack, const std::string& kind) {
  discNames_ = std::make_unique<DiscNames>(dataTrack, host_.session()->directory() + "/Kelvane.names",
                                           host_.options().joliet);
  for (const DiscNames::Change& change : discNames_->changes()) {
    const std::string text =
        DiscNames::describe(change, [this](const std::string& n) { return host_.shownName(n); });
    host_.hint(text);
    Log::get().info(text);
  }
  loadTracks();
  try {
    dryRun_mkisofs(job_);
  } catch (const Exception& e) {
    recordJob(kind, historyText(e.message()));
    throw;
  }
}

void BurnJob::sessionJob() {
  BurnOptions& options = host_.options();
  std::optional<std::string> first = host_.session()->firstTrack();
  if (!first) throw Refusal(Refusal::Code::kEmptySession);
  startBurn();
  const bool dataJob = isDirectory(*first);
  const std::string kind = dataJob ? "S" : "I";
  RunningRecord running(*this);
  running.begin(kind);
  // The names' mirror goes with the burn, before its end is mailed.
  struct ForgetNames {
    std::unique_ptr<DiscNames>& names;
    ~ForgetNames() { names.reset(); }
  } forget{discNames_};
  if (dataJob) {
    prepareDataImage(*first, kind);
    startReceipt(*first);
  }
  DriveLease writer(*this, DriveLease::Drive::kWriter, {config_.ejectOnDone, true});
  writeStart_ = time(nullptr);

  for (int copy = 1; copy <= options.copies; ++copy) {
    waitForMedium();
    const bool written = writtenOrAgain(copy, options.copies, kind, [&] {
      if (options.warnIfNotEmpty) {
        readTOC();
        if (!disc_.blank && !options.blankTOC) throw Refusal(Refusal::Code::kMediumNotEmpty);
      }
      if (Media::byValue(options.medium).growisofs) {
        step_ = Step::kWriting;
        writeDVD();
      } else {
        if (options.blankTOC) {
          job_.reporter.stage(JobStage::kBlankingTOC);
          try {
            run_cdrecordBlank("fast");
          } catch (const Exception&) {
            // A disc not known to be erasable may still take the write.
            if (disc_.erasable) throw;
          }
        }
        if (dataJob) {
          job_.reporter.stage(JobStage::kMakingImage);
          run_mkisofs();
          job_.reporter.stage(JobStage::kImageReady);
        }
        job_.reporter.stage(JobStage::kCdrecordStarted);
        step_ = Step::kWriting;
        writeCD();
      }
      if (options.verify) verify();
    });
    if (!written) {
      --copy;  // the same copy on the next blank
      continue;
    }
    if (config_.ejectOnDone) ejectWriter();
    logSuccess(copy, options.copies);
  }
  host_.succeeded(successText());
  writer.finish();
}

void BurnJob::copyJob() {
  const BurnOptions& options = host_.options();
  startBurn();
  RunningRecord running(*this);
  running.begin("C");
  DriveLease reader(*this, DriveLease::Drive::kReader, {});
  ejectReader();
  DriveLease writer(*this, DriveLease::Drive::kWriter, {});
  writeStart_ = time(nullptr);
  waitForMaster();

  for (int copy = 1; copy <= options.copies; ++copy) {
    waitForMedium();
    const bool written = writtenOrAgain(copy, options.copies, "C", [&] {
      if (options.blankTOC) {
        job_.reporter.stage(JobStage::kBlankingTOC);
        run_cdrecordBlank("fast");
      }
      job_.reporter.stage(JobStage::kCdrecordStarted);
      readers_[reader_].state = kDriveReading;
      step_ = Step::kWriting;
      if (config_.active(Items::cdrdao))
        run_cdrdaoCopy();
      else
        run_cdrecordCopy();
      if (options.verify && disc_.firstTrackIsData) verify();
    });
    if (!written) {
      --copy;
      continue;
    }
    ejectWriter();
    logSuccess(copy, options.copies);
  }
  ejectReader();
  host_.succeeded(successText());
  writer.finish();
  reader.finish();
}

bool BurnJob::countDisc(const Exception* failure) {
  if (writer_ < 0) return false;
  WriterHealth::Outcome outcome = WriterHealth::Outcome::kWritten;
  if (failure) {
    // Only what went wrong on the drive counts against it: not the image,
    // not a disc refused before the write.
    if (step_ == Step::kWriting)
      outcome = WriterHealth::Outcome::kWriteError;
    else if (step_ == Step::kVerifying)
      outcome = WriterHealth::Outcome::kVerifyFailure;
    else
      return false;
  }
  return engine_.writerHealth().record(writer_, outcome, config_.failuresToOutOfService);
}

bool BurnJob::countDisc(const Exception& failure) { return countDisc(&failure); }

bool BurnJob::writtenOrAgain(int copy, int copies, const std::string& kind,
                             const std::function<void()>& write) {
  step_ = Step::kPreparing;
  try {
    recordedWrite(kind, write);
  } catch (const Refusal&) {
    throw;  // not the disc's fault (one that is not empty, say): nothing to write again
  } catch (const Exception& e) {
    const bool tookOut = countDisc(e);
    const bool again = !tookOut && copies > 1 && extraDiscsUsed_ < config_.extraDiscsPerJob;
    const bool earlierDiscs = goodDiscs_ + failedDiscs_ > 0;
    if (!again && !earlierDiscs && !tookOut) throw;
    ++failedDiscs_;
    if (!again) {
      std::string notes = earlierDiscs ? tallyText() : "";
      if (tookOut)
        notes +=
            (notes.empty() ? "" : "; ") + strprintf("the CD-writer No. %d is out of service", writer_ + 1);
      throw Exception(e.message() + " (" + notes + ")");
    }
    ++extraDiscsUsed_;
    host_.info(strprintf("Copy %d of %d failed: %s", copy, copies, e.message().c_str()));
    host_.info(strprintf("Copy %d is written again on the next blank.", copy));
    Log::get().info(strprintf("copy %d of %d failed (%s): written again", copy, copies, e.message().c_str()));
    // The bad disc comes out whatever ejectOnDone says, so that it is not
    // taken for a good one; the next reservation names it.
    try {
      ejectWriter();
    } catch (const Exception&) {
    }
    badDisc_ = strprintf("The disc ejected from the CD-writer No. %d is bad (copy %d: %s).", writer_ + 1,
                         copy, e.message().c_str());
    return false;
  }
  countDisc(nullptr);
  ++goodDiscs_;
  return true;
}

std::string BurnJob::tallyText() const {
  return strprintf("%d good %s, %d failed", goodDiscs_, goodDiscs_ == 1 ? "disc" : "discs", failedDiscs_);
}

std::string BurnJob::successText() const {
  return failedDiscs_ == 0 ? "cdrecord success" : "cdrecord success: " + tallyText();
}

void BurnJob::blankJob() {
  DriveLease writer(*this, DriveLease::Drive::kWriter, {config_.ejectOnDone, false});
  const std::string mode = blankMode(line_);
  waitForMedium();
  readATIP();
  readTOC();
  job_.reporter.stage(JobStage::kCdrecordStarted);
  run_cdrecordBlank(mode);
  writers_[writer_].percent = 100;
  try {
    readTOC();
  } catch (const Exception&) {
  }
  if (config_.ejectOnDone) ejectWriter();
  Log::get().info("cdrecord success");
  host_.succeeded("cdrecord success");
  writer.finish();
}

// ---- The drives ----

DriveHolder BurnJob::holder() const {
  return {identity_.connectionId, identity_.holderName, Media::byValue(host_.options().medium).word};
}

int BurnJob::waitForService(ServiceQueue& queue, const std::function<int()>& limit) {
  JobWaiter waiter(host_, identity_.connectionId);
  const int result = kelvane::waitForService(waiter, queue, limit, kServicePoll);
  if (result == kServiceCancelled) throw Refusal(Refusal::Code::kJobCancelled);
  return result;
}

QueueJob BurnJob::queueJob() const {
  QueueJob job;
  job.connection = identity_.connectionId;
  job.owner = identity_.userName;
  job.shown = identity_.holderName;
  job.kind = commandName(kind_);
  if (kind_ == Kind::kSession && host_.session()) job.kbytes = host_.session()->sizeInKBytes();
  job.priority = Administration::jobPriority(config_, identity_, host_.options());
  return job;
}

void BurnJob::reserveWriter() {
  const int writers = static_cast<int>(std::min<size_t>(config_.writers.size(), DriveStatusTable::kEntries));
  if (writers == 0) throw Exception("no CD writer configured");
  // As many connections at the queue's front take a writer as there are
  // writers in service; one taken out meanwhile sends the job back to wait.
  int writer = -1;
  for (;;) {
    const int serving = writers_.inService(writers);
    // Without an administrator nobody returns a writer that its failures
    // took out of service: the job is refused. With one, it waits (its
    // place shown) until a writer is back.
    if (serving == 0 && config_.administrators.empty()) throw Refusal(Refusal::Code::kNoWriterInService);
    if (waitForService(engine_.writerQueue(), [&] { return writers_.inService(writers) - 1; }) != 0)
      throw Exception("waiting for writer cancelled");
    writer = writers_.claimFree(writers, holder());
    if (writer >= 0) break;
    if (serving > 0 && writers_.inService(writers) >= serving) throw Exception("no free CD writer");
  }
  writer_ = writer;
  const WriterDevice& device = config_.writers.at(static_cast<size_t>(writer_));
  job_.useWriter(writers_[writer_]);
  job_.write.device = device.device;
  job_.write.imageFile = device.imageFile;
  job_.image.imageFile = device.imageFile;
  job_.image.writerDevice = device.device;
  job_.image.writerRawDevice = device.rawDevice;
}

void BurnJob::reserveReader() {
  const int readers = static_cast<int>(std::min<size_t>(config_.readers.size(), DriveStatusTable::kEntries));
  if (readers == 0) throw Refusal(Refusal::Code::kNotSupported);
  if (waitForService(engine_.readerQueue(), [readers] { return readers - 1; }) != 0)
    throw Exception("waiting for reader cancelled");
  int reader = readers_.claimFree(readers, holder());
  if (reader < 0) throw Exception("no free CD-ROM drive");
  reader_ = reader;
}

void BurnJob::releaseWriter() {
  if (writer_ < 0) return;
  writers_.release(writer_);
  writer_ = -1;
  // The entry is another job's now.
  job_.useWriter(writers_[0]);
  job_.write.device.clear();
  job_.write.imageFile.clear();
  job_.image.imageFile.clear();
  job_.image.writerDevice.clear();
  job_.image.writerRawDevice.clear();
}

void BurnJob::releaseReader() {
  if (reader_ < 0) return;
  readers_.release(reader_);
  reader_ = -1;
}

void BurnJob::showMediumInWriter(const std::string& medium) {
  if (writer_ >= 0) writers_.setMedium(writer_, medium);
}

std::string BurnJob::writerRawDevice() const {
  if (writer_ < 0) throw Exception("no CD writer reserved");
  return config_.writers.at(static_cast<size_t>(writer_)).rawDevice;
}

void BurnJob::waitForMedium() {
  if (config_.ejectOnReservation) ejectWriter();
  if (!badDisc_.empty()) host_.info(badDisc_);
  badDisc_.clear();

  const WriterDevice& device = config_.writers.at(static_cast<size_t>(writer_));
  host_.reserved(writer_ + 1, device.type, config_.waitForCD,
                 time(nullptr) + static_cast<time_t>(config_.waitForCD) * 60);
  if (UniqueFile text = openFile(config_.waitForCDFile(), "re")) {
    char piece[kMaxLine + 1];
    while (fgets(piece, sizeof piece, text.get())) {
      piece[strcspn(piece, "\n")] = '\0';
      host_.info(reservationLine(piece, config_.waitForCD, writer_ + 1, device.type));
    }
  } else {
    host_.info("Please insert a CD-R(W)!");
  }

  const bool offline = host_.options().burnOffline;
  if (offline)
    host_.goOffline("burning offline");
  else
    job_.reporter.stage(JobStage::kWriterReserved);

  DriveStatus& status = writers_[writer_];
  const time_t deadline = time(nullptr) + static_cast<time_t>(config_.waitForCD) * 60;
  status.deadline = deadline;
  status.state = kDriveReserved;
  Log::get().log(2, "writer reserved - waiting for CD");

  bool cancelled = false, timedOut = false;
  while (noDisc(true)) {
    if (cancelled || timedOut) break;
    if (offline)
      std::this_thread::sleep_for(kMediumPoll);
    else
      cancelled = host_.inputWithin(kMediumPoll);
    timedOut = time(nullptr) > deadline;
  }
  if (cancelled || timedOut) {
    loadWriter();
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  job_.reporter.stage(JobStage::kDiscDetected);
  disc_.reset();
}

void BurnJob::waitForMaster() {
  const ReaderDevice& device = config_.readers.at(static_cast<size_t>(reader_));
  host_.info(strprintf("Please insert the master CD into the CD-ROM drive No. %d!", reader_ + 1));
  host_.info(strprintf("The CD-ROM drive No. %d waits %d minutes for it.", reader_ + 1, config_.waitForCD));

  DriveStatus& status = readers_[reader_];
  const time_t deadline = time(nullptr) + static_cast<time_t>(config_.waitForCD) * 60;
  status.deadline = deadline;
  status.state = kDriveReserved;
  Log::get().log(2, "reader reserved - waiting for the master CD");

  // As for the writer's blank: an empty tray is opened again, so the user
  // sees where the master goes, and any line from the client ends the wait.
  bool cancelled = false, timedOut = false;
  while (kelvane::noDiscIn(job_, device.device, true)) {
    if (cancelled || timedOut) break;
    cancelled = host_.inputWithin(kMediumPoll);
    timedOut = time(nullptr) > deadline;
  }
  status.deadline = 0;
  if (cancelled) throw Exception("reservation cancelled");
  if (timedOut)
    throw Exception(strprintf("reservation timeout: no master CD in the CD-ROM drive No. %d (%s)",
                              reader_ + 1, device.device.c_str()));
}

bool BurnJob::noDisc(bool ejectIfAbsent) { return kelvane::noDisc(job_, ejectIfAbsent); }

void BurnJob::readTOC() { kelvane::readTOC(job_); }

void BurnJob::readATIP() { kelvane::readATIP(job_); }

void BurnJob::ejectWriter() { ejectDrive(job_, job_.write.device); }

void BurnJob::loadWriter() { loadDrive(job_, job_.write.device); }

void BurnJob::ejectReader() {
  if (reader_ < 0) return;
  ejectDrive(job_, config_.readers.at(static_cast<size_t>(reader_)).device);
}

void BurnJob::clearImage() {
  if (writer_ < 0 || !config_.removeSessions || config_.imageOnTheFly) return;
  const std::string& image = config_.writers.at(static_cast<size_t>(writer_)).imageFile;
  if (image.empty()) return;
  // Emptied, not removed: the store keeps the file as the writer's reserve.
  UniqueFd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// ---- The tool steps ----

void BurnJob::keepingWriteStart(const std::function<void()>& step) {
  job_.writeStart = 0;
  struct Keep {
    const ToolJob& job;
    time_t& writeStart;
    ~Keep() {
      if (job.writeStart != 0) writeStart = job.writeStart;
    }
  } keep{job_, writeStart_};
  step();
}

void BurnJob::run_mkisofs() {
  loadTracks();
  kelvane::run_mkisofs(job_);
}

void BurnJob::writeCD() {
  loadTracks();
  // A retry as a closing write leaves the disc closed: the option follows.
  struct FollowCloseCD {
    const ToolJob& job;
    BurnOptions& options;
    ~FollowCloseCD() { options.closeCD = job.write.closeCD; }
  } follow{job_, host_.options()};
  keepingWriteStart([this] { kelvane::writeCD(job_); });
}

void BurnJob::run_cdrecordCopy() {
  keepingWriteStart([this] {
    kelvane::run_cdrecordCopy(job_, config_.readers.at(static_cast<size_t>(reader_)).rawDevice);
  });
}

void BurnJob::run_cdrdaoCopy() {
  loadTracks();
  kelvane::run_cdrdaoCopy(job_, CdrdaoSettings::fromConfig(config_),
                          config_.readers.at(static_cast<size_t>(reader_)).device);
}

void BurnJob::run_cdrecordBlank(const std::string& mode) {
  const MediumKind& medium = Media::byValue(host_.options().medium);
  if (!medium.growisofs || !medium.erasable) {
    kelvane::run_cdrecordBlank(job_, mode);
    return;
  }
  // cdrecord lists its modes for "help" and fails; growisofs would write an
  // empty file system instead, so anything else is refused here.
  if (mode != "all" && mode != "fast" && mode != "session")
    throw Exception(std::string("blank: use all, fast or session for a ") + medium.word);
  loadTracks();
  run_growisofsBlank(job_, DVDSettings::fromConfig(config_), writerRawDevice(), mode,
                     host_.options().laserOff, config_.homeDir, medium.blocks);
}

void BurnJob::writeDVD() {
  const BurnOptions& options = host_.options();
  Session* session = host_.session();
  std::optional<std::string> track = session ? session->firstTrack() : std::nullopt;
  if (!track) throw Refusal(Refusal::Code::kEmptySession);
  loadTracks();
  DVDWrite write;
  write.rawDevice = writerRawDevice();
  write.track = *track;
  write.dataTrack = isDirectory(*track);
  if (write.dataTrack) write.track = job_.image.dataTrack;  // the planned names' mirror
  write.blankTOC = options.blankTOC;
  write.format = options.format;
  write.dvdVideo = options.DVDVideo;
  write.simulate = options.laserOff;
  write.blankDiscSeen = blankDiscSeen_;
  // The drive knows which disc it holds: its kind gives the capacity and
  // whether the disc can be closed, whatever the client chose.
  readATIP();
  const MediumKind* reported = Media::byReport(disc_.mediumType);
  if (reported && reported->blocks == 0) reported = nullptr;  // a CD: growisofs will refuse it
  const MediumKind& medium = reported ? *reported : Media::byValue(options.medium);
  if (reported) {
    job_.reporter.text(std::string("medium ") + reported->word);
    showMediumInWriter(reported->word);
  }
  write.blocks = medium.blocks;
  write.closeDisc = medium.sequential && options.closeCD;
  try {
    kelvane::writeDVD(job_, DVDSettings::fromConfig(config_), write);
  } catch (...) {
    blankDiscSeen_ = write.blankDiscSeen;
    throw;
  }
  blankDiscSeen_ = write.blankDiscSeen;
}

void BurnJob::verify() {
  loadTracks();
  VerifySource source;
  source.simulate = host_.options().laserOff;
  source.writerRawDevice = config_.writers.at(static_cast<size_t>(writer_)).rawDevice;
  Session* session = host_.session();
  if (reader_ >= 0) {
    // A copy is compared with its master, even while a session is open.
    source.readerRawDevice = config_.readers.at(static_cast<size_t>(reader_)).rawDevice;
  } else if (session) {
    source.sessionOpen = true;
    source.firstTrack = session->firstTrack().value_or("");
    // A data track is compared under the names it has on the disc.
    if (discNames_) source.firstTrack = discNames_->verifyRoot();
  }
  step_ = Step::kVerifying;
  const VerifySettings settings = VerifySettings::fromConfig(config_);
  if (!receipt_ || reader_ >= 0 || !Verify::wanted(settings, source))
    return kelvane::verify(job_, settings, source);
  // A data disc is read back against the checksums taken at upload too, not
  // only against the spool's bytes: a file changed in the spool since, or
  // in the export directory since it was linked, shows here.
  DiscDigests digests;
  try {
    kelvane::verify(job_, settings, source, &digests);
  } catch (const Exception&) {
    discDiffers_ = receipt_->differing(digests.sha256);
    discVerification_ = ReceiptDisc::kFailed;
    if (digests.volumeID) receipt_->volumeID = *digests.volumeID;
    throw;
  }
  if (digests.volumeID) receipt_->volumeID = *digests.volumeID;
  discDiffers_ = receipt_->differing(digests.sha256);
  discVerification_ = discDiffers_.empty() ? ReceiptDisc::kPassed : ReceiptDisc::kFailed;
  for (const std::string& path : discDiffers_)
    job_.reporter.toolLine("KLVverify", "error: " + path + ": differs from its checksum");
  if (!discDiffers_.empty()) throw Exception(strprintf("%zu verify errors", discDiffers_.size()));
}

}  // namespace kelvane
