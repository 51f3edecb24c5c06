// The burn commands of the protocol handler: the session, copy and blank
// jobs from the command to the ejected disc, their history entries and the
// cleanup after failures; and the connection's history line.
#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "engine/Media.h"
#include "engine/ServiceQueue.h"
#include "server/Engine.h"
#include "server/History.h"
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
  withJobNotice("burnCopy", [this] { copyJob(); });
}

void Server::blank(const Command& cmd) {
  withJobNotice("blank", [&] { blankJob(cmd.line); });
}

void Server::recordJob(const std::string& kind, const std::string& status) {
  JobRecord job;
  job.connectionStart = startTime_;
  job.userName = user_;
  job.clientUserName = clientUserName_;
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
  History::get().recordJob(job, time(nullptr));
}

void Server::sessionJob() {
  std::optional<std::string> first = session_->firstTrack();
  if (!first) throw Exception("empty session");
  burnStart_ = time(nullptr);
  ServiceQueue& queue = Engine::get().writerQueue();
  bool writerReserved = false;
  try {
    queue.join(id_);
    reserveWriter();
    writerReserved = true;
    writeStart_ = time(nullptr);
    const bool dataJob = isDirectory(*first);
    const std::string kind = dataJob ? "S" : "I";

    for (int copy = 1; copy <= options_.copies; ++copy) {
      waitForMedium();
      try {
        if (options_.warnIfNotEmpty) {
          readTOC();
          if (!discInfo_.blank && !options_.blankTOC) throw Exception("medium is not empty");
        }
        if (Media::byValue(options_.medium).growisofs) {
          writeDVD();
        } else {
          if (options_.blankTOC) {
            toClient("HINT", "blanking TOC");
            try {
              run_cdrecordBlank("fast");
            } catch (const Exception&) {
              // A disc not known to be erasable may still take the write.
              if (discInfo_.erasable) throw;
            }
          }
          if (dataJob) {
            toClient("HINT", "making image");
            run_mkisofs();
            toClient("HINT", "image ready");
          }
          toClient("HINT", "cdrecord started");
          writeCD();
        }
        if (options_.verify) verify();
        recordJob(kind, "OK");
      } catch (const Exception& e) {
        try {
          readTOC();
        } catch (const Exception&) {
        }
        recordJob(kind, e.message());
        throw;
      }
      if (config_.ejectOnDone) ejectWriter();
      logSuccess(copy, options_.copies);
    }
    sendOK("cdrecord success");
    // Emptied while still ours: once free, another job may fill it.
    clearImage();
    releaseWriter();
    queue.leave(id_);
  } catch (...) {
    if (writerReserved && writer_ >= 0) {
      try {
        if (!noDisc(false) && config_.ejectOnDone) ejectWriter();
      } catch (const Exception&) {
      }
      clearImage();
      releaseWriter();
    }
    queue.leave(id_);
    throw;
  }
}

void Server::copyJob() {
  ServiceQueue& readerQueue = Engine::get().readerQueue();
  ServiceQueue& writerQueue = Engine::get().writerQueue();
  bool writerReserved = false, readerReserved = false;
  burnStart_ = time(nullptr);
  try {
    readerQueue.join(id_);
    reserveReader();
    readerReserved = true;
    ejectReader();
    writerQueue.join(id_);
    reserveWriter();
    writerReserved = true;
    writeStart_ = time(nullptr);
    toClient("INFO", "Please insert the master CD into the CD-ROM drive No. %d!", reader_ + 1);

    for (int copy = 1; copy <= options_.copies; ++copy) {
      waitForMedium();
      try {
        if (options_.blankTOC) {
          toClient("HINT", "blanking TOC");
          run_cdrecordBlank("fast");
        }
        toClient("HINT", "cdrecord started");
        DriveStatusTable::readers()[reader_].state = kDriveReading;
        if (config_.getActiveBoolean("cdrdao"))
          run_cdrdaoCopy();
        else
          run_cdrecordCopy();
        if (options_.verify && discInfo_.firstTrackIsData) verify();
        recordJob("C", "OK");
      } catch (const Exception& e) {
        try {
          readTOC();
        } catch (const Exception&) {
        }
        recordJob("C", e.message());
        throw;
      }
      ejectWriter();
      logSuccess(copy, options_.copies);
    }
    ejectReader();
    sendOK("cdrecord success");
    releaseWriter();
    writerQueue.leave(id_);
    releaseReader();
    readerQueue.leave(id_);
  } catch (...) {
    if (writerReserved && writer_ >= 0) {
      try {
        if (!noDisc(false)) ejectWriter();
      } catch (const Exception&) {
      }
      releaseWriter();
    }
    if (readerReserved && reader_ >= 0) {
      try {
        ejectReader();
      } catch (const Exception&) {
      }
      releaseReader();
    }
    writerQueue.leave(id_);
    readerQueue.leave(id_);
    throw;
  }
}

void Server::blankJob(const std::string& line) {
  ServiceQueue& queue = Engine::get().writerQueue();
  bool writerReserved = false;
  try {
    queue.join(id_);
    reserveWriter();
    writerReserved = true;
    const std::string mode = blankMode(line);
    waitForMedium();
    readATIP();
    readTOC();
    toClient("HINT", "cdrecord started");
    run_cdrecordBlank(mode);
    DriveStatusTable::writers()[writer_].percent = 100;
    try {
      readTOC();
    } catch (const Exception&) {
    }
    if (config_.ejectOnDone) ejectWriter();
    Log::get().info("cdrecord success");
    sendOK("cdrecord success");
    releaseWriter();
    queue.leave(id_);
  } catch (...) {
    if (writerReserved && writer_ >= 0) {
      try {
        if (!noDisc(false) && config_.ejectOnDone) ejectWriter();
      } catch (const Exception&) {
      }
      releaseWriter();
    }
    queue.leave(id_);
    throw;
  }
}

void Server::recordConnection() {
  History::get().recordConnection(startTime_, user_, time(nullptr), bytesReceived_);
}

}  // namespace kelvane
