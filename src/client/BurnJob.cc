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
      queue_.join(job_.identity_.connectionId);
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
  try {
    BurnJob(host, services, kind, line).run();
  } catch (...) {
    client.closeSession();
    throw;
  }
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
  if (running_) running_->writingBegun(time(nullptr));
  try {
    write();
  } catch (const Exception& e) {
    try {
      readTOC();
    } catch (const Exception&) {
    }
    recordJob(kind, historyText(e.message()));
    throw;
  }
  recordJob(kind, "OK");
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
  if (dataJob) prepareDataImage(*first, kind);
  DriveLease writer(*this, DriveLease::Drive::kWriter, {config_.ejectOnDone, true});
  writeStart_ = time(nullptr);

  for (int copy = 1; copy <= options.copies; ++copy) {
    waitForMedium();
    recordedWrite(kind, [&] {
      if (options.warnIfNotEmpty) {
        readTOC();
        if (!disc_.blank && !options.blankTOC) throw Refusal(Refusal::Code::kMediumNotEmpty);
      }
      if (Media::byValue(options.medium).growisofs) {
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
        writeCD();
      }
      if (options.verify) verify();
    });
    if (config_.ejectOnDone) ejectWriter();
    logSuccess(copy, options.copies);
  }
  host_.succeeded("cdrecord success");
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
  host_.info(strprintf("Please insert the master CD into the CD-ROM drive No. %d!", reader_ + 1));

  for (int copy = 1; copy <= options.copies; ++copy) {
    waitForMedium();
    recordedWrite("C", [&] {
      if (options.blankTOC) {
        job_.reporter.stage(JobStage::kBlankingTOC);
        run_cdrecordBlank("fast");
      }
      job_.reporter.stage(JobStage::kCdrecordStarted);
      readers_[reader_].state = kDriveReading;
      if (config_.active(Items::cdrdao))
        run_cdrdaoCopy();
      else
        run_cdrecordCopy();
      if (options.verify && disc_.firstTrackIsData) verify();
    });
    ejectWriter();
    logSuccess(copy, options.copies);
  }
  ejectReader();
  host_.succeeded("cdrecord success");
  writer.finish();
  reader.finish();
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

int BurnJob::waitForService(ServiceQueue& queue, int limit) {
  JobWaiter waiter(host_, identity_.connectionId);
  return kelvane::waitForService(waiter, queue, limit, kServicePoll);
}

void BurnJob::reserveWriter() {
  const int writers = static_cast<int>(std::min<size_t>(config_.writers.size(), DriveStatusTable::kEntries));
  if (writers == 0) throw Exception("no CD writer configured");
  if (waitForService(engine_.writerQueue(), writers - 1) != 0)
    throw Exception("waiting for writer cancelled");
  int writer = writers_.claimFree(writers, holder());
  if (writer < 0) throw Exception("no free CD writer");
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
  if (waitForService(engine_.readerQueue(), readers - 1) != 0)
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
  kelvane::verify(job_, VerifySettings::fromConfig(config_), source);
}

}  // namespace kelvane
