// The burn commands of the protocol handler: the session, copy and blank
// jobs from the command to the ejected disc, their history entries and the
// cleanup after failures; and the connection's history line.
#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "engine/DiscNames.h"
#include "engine/DriveStatus.h"
#include "engine/Mkisofs.h"
#include "engine/ToolJob.h"
#include "engine/Media.h"
#include "engine/ServiceQueue.h"
#include "client/Engine.h"
#include "client/History.h"
#include "server/ArgumentCodec.h"
#include "server/ClientReporter.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

}  // namespace

void Server::burnSession(const Command& cmd) {
  requireSession();
  if (cmd.line.find("multi") != std::string::npos) options_.closeCD = false;
  if (cmd.line.find("offline") != std::string::npos) options_.burnOffline = true;
  if (cmd.argc() == 1 && cmd.arg(1) == "--reserveWriterOffline") {
    sendOK("reserving and burning offline");
    setSilent();
    options_.burnOffline = true;
  }
  // The session is closed after the job, whatever its outcome.
  try {
    withJobNotice("burnSession", [this] { sessionJob(); });
  } catch (...) {
    session_.reset();
    throw;
  }
  session_.reset();
}

void Server::burnCopy(const Command&) {
  if (!config_.copySupport || config_.readers.empty()) throw Exception("not supported");
  requireSlot();  // a job makes an API log-in one of the users
  withJobNotice("burnCopy", [this] { copyJob(); });
}

void Server::blank(const Command& cmd) {
  requireSlot();
  withJobNotice("blank", [&] { blankJob(cmd.line); });
}

void Server::recordJob(const std::string& kind, const std::string& status) {
  JobRecord job;
  job.connectionStart = startTime_;
  job.userName = user_;
  job.clientUserName = isLoggedIn() ? user_ : clientUserName_;
  job.peerName = peerName_;
  job.sessionStart = sessionStartTime_;
  job.burnStart = burnStart_;
  job.writeStart = writeStart_;
  job.blocksTotal = discInfo_.blocksTotal;
  job.blocksCurrent = discInfo_.blocksCurrent;
  job.blocksRemaining = discInfo_.blocksRemaining;
  job.sectorSize = discInfo_.sectorSize;
  job.manufacturerIndex = discInfo_.manufacturerIndex;
  job.erasable = discInfo_.erasable;
  job.writeSpeed = discInfo_.writeSpeed;
  job.kind = kind;
  job.status = status;
  history_.recordJob(job, time(nullptr));
}

Server::DriveLease::DriveLease(Server& server, Drive drive, Cleanup cleanup)
    : server_(server),
      drive_(drive),
      cleanup_(cleanup),
      queue_(drive == Drive::kWriter ? server.engine_.writerQueue()
                                     : server.engine_.readerQueue()) {
  try {
    queue_.join(server_.id_);
    if (drive_ == Drive::kWriter)
      server_.reserveWriter();
    else
      server_.reserveReader();
  } catch (...) {
    queue_.leave(server_.id_);
    throw;
  }
}

Server::DriveLease::~DriveLease() {
  if (ended_) return;
  // The job failed: the disc goes out so that the next user finds the tray
  // as expected. A failing eject changes nothing about the job's error.
  try {
    if (drive_ == Drive::kWriter) {
      if (server_.writer_ >= 0 && cleanup_.ejectOnFailure && !server_.noDisc(false))
        server_.ejectWriter();
    } else if (cleanup_.ejectOnFailure) {
      server_.ejectReader();
    }
  } catch (...) {
  }
  end();
}

void Server::DriveLease::finish() {
  if (!ended_) end();
}

void Server::DriveLease::end() {
  ended_ = true;
  if (drive_ == Drive::kWriter) {
    // Emptied while still ours: once free, another job may fill it.
    if (cleanup_.emptyImage) server_.clearImage();
    server_.releaseWriter();
  } else {
    server_.releaseReader();
  }
  queue_.leave(server_.id_);
}

void Server::recordedWrite(const std::string& kind, const std::function<void()>& write) {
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

void Server::prepareDataImage(const std::string& dataTrack, const std::string& kind) {
  discNames_ = std::make_unique<DiscNames>(dataTrack, session_->directory() + "/Kelvane.names",
                                           options_.joliet);
  for (const DiscNames::Change& change : discNames_->changes()) {
    const std::string text =
        byteNames_ ? DiscNames::describe(change, [](const std::string& n) { return n; })
                   : DiscNames::describe(change, [](const std::string& n) { return escapeName(n); });
    toClient("HINT", "%s", text.c_str());
    Log::get().info(text);
  }
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  try {
    dryRun_mkisofs(job);
  } catch (const Exception& e) {
    recordJob(kind, historyText(e.message()));
    throw;
  }
}

void Server::sessionJob() {
  std::optional<std::string> first = session_->firstTrack();
  if (!first) throw Exception("empty session");
  burnStart_ = time(nullptr);
  const bool dataJob = isDirectory(*first);
  const std::string kind = dataJob ? "S" : "I";
  struct ForgetNames {
    std::unique_ptr<DiscNames>& names;
    ~ForgetNames() { names.reset(); }
  } forget{discNames_};
  if (dataJob) prepareDataImage(*first, kind);
  DriveLease writer(*this, DriveLease::Drive::kWriter, {config_.ejectOnDone, true});
  writeStart_ = time(nullptr);

  for (int copy = 1; copy <= options_.copies; ++copy) {
    waitForMedium();
    recordedWrite(kind, [&] {
      if (options_.warnIfNotEmpty) {
        readTOC();
        if (!discInfo_.blank && !options_.blankTOC) throw Exception("medium is not empty");
      }
      if (Media::byValue(options_.medium).growisofs) {
        writeDVD();
      } else {
        if (options_.blankTOC) {
          report(JobStage::kBlankingTOC);
          try {
            run_cdrecordBlank("fast");
          } catch (const Exception&) {
            // A disc not known to be erasable may still take the write.
            if (discInfo_.erasable) throw;
          }
        }
        if (dataJob) {
          report(JobStage::kMakingImage);
          run_mkisofs();
          report(JobStage::kImageReady);
        }
        report(JobStage::kCdrecordStarted);
        writeCD();
      }
      if (options_.verify) verify();
    });
    if (config_.ejectOnDone) ejectWriter();
    logSuccess(copy, options_.copies);
  }
  sendOK("cdrecord success");
  writer.finish();
}

void Server::copyJob() {
  burnStart_ = time(nullptr);
  DriveLease reader(*this, DriveLease::Drive::kReader, {});
  ejectReader();
  DriveLease writer(*this, DriveLease::Drive::kWriter, {});
  writeStart_ = time(nullptr);
  toClient("INFO", "Please insert the master CD into the CD-ROM drive No. %d!", reader_ + 1);

  for (int copy = 1; copy <= options_.copies; ++copy) {
    waitForMedium();
    recordedWrite("C", [&] {
      if (options_.blankTOC) {
        report(JobStage::kBlankingTOC);
        run_cdrecordBlank("fast");
      }
      report(JobStage::kCdrecordStarted);
      readers_[reader_].state = kDriveReading;
      if (config_.active(Items::cdrdao))
        run_cdrdaoCopy();
      else
        run_cdrecordCopy();
      if (options_.verify && discInfo_.firstTrackIsData) verify();
    });
    ejectWriter();
    logSuccess(copy, options_.copies);
  }
  ejectReader();
  sendOK("cdrecord success");
  writer.finish();
  reader.finish();
}

void Server::blankJob(const std::string& line) {
  DriveLease writer(*this, DriveLease::Drive::kWriter, {config_.ejectOnDone, false});
  const std::string mode = blankMode(line);
  waitForMedium();
  readATIP();
  readTOC();
  report(JobStage::kCdrecordStarted);
  run_cdrecordBlank(mode);
  writers_[writer_].percent = 100;
  try {
    readTOC();
  } catch (const Exception&) {
  }
  if (config_.ejectOnDone) ejectWriter();
  Log::get().info("cdrecord success");
  sendOK("cdrecord success");
  writer.finish();
}

void Server::recordConnection() {
  history_.recordConnection(startTime_, user_, time(nullptr), bytesReceived_);
}

}  // namespace kelvane
